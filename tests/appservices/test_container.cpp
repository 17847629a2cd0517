// Blowfish with its byte order, CRC-64 key texts and the encrypted
// container, checked against OpenSSL's Blowfish and an encoder of the test's
// own (no code shared with the reader).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appservices/AppConfig.h"
#include "appservices/BlowfishCipher.h"
#include "appservices/BlowfishFile.h"
#include "appservices_test_support.h"
#include "common/BoostFileUtils.h"
#include "common/CrcUtil.h"

namespace {

using apptest::RefCrc32;

// Standard (big-endian halves) Blowfish of OpenSSL with each 4-byte group
// reversed before and after: the container's convention.
std::string RefEncrypt(const std::string& key, const std::string& plain) {
  BF_KEY bf;
  BF_set_key(&bf, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  std::string out = plain;
  for (size_t off = 0; off + 8 <= out.size(); off += 8) {
    unsigned char block[8], enc[8];
    // The index maps i = 0..7 to 3,2,1,0,7,6,5,4, reversing each 4-byte group; bytes past the last
    // whole block are never touched, so a 13-byte input keeps bytes 8..12 as given.
    for (int i = 0; i < 8; ++i) block[i] = (unsigned char)out[off + size_t((i / 4) * 4 + 3 - i % 4)];
    BF_ecb_encrypt(block, enc, &bf, BF_ENCRYPT);
    for (int i = 0; i < 8; ++i) out[off + size_t((i / 4) * 4 + 3 - i % 4)] = char(enc[i]);
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  // Four output characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 17 bytes give 4*6+1 = 25; the returned length n leaves the NUL out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

std::string MakeContainer(const std::string& key, const std::string& payload) {
  const uint32_t crc = RefCrc32(payload);
  std::string p;
  // The checksum goes first, least significant byte first: 0x11223344 is stored as 44 33 22 11,
  // then the payload, and the whole is encrypted and base64-encoded.
  for (int i = 0; i < 4; ++i) p += char((crc >> (8 * i)) & 0xFF);
  p += payload;
  return Base64(RefEncrypt(key, p));
}

TEST(Crc64, CheckValuesAndKeyText) {
  CrcUtil* crc = CrcUtil::GetInstance();
  EXPECT_EQ(crc->Crc64("abc", 3), 0x6C065769A1B6A38FULL);
  EXPECT_EQ(crc->Crc64("123456789", 9), 0x733F076B5E63C481ULL);
  // Empty input gives zero here, so no initial or final inversion shows on an empty string.
  EXPECT_EQ(crc->Crc64("", 0), 0u);
  // The key text is the CRC-64 in decimal: 0x6C065769A1B6A38F is 7784005117152764815.
  EXPECT_EQ(appconfig::ContainerKeyText("abc"), "7784005117152764815");
  EXPECT_EQ(appconfig::ContainerKeyText("123456789"), "8304364395620975745");
  EXPECT_EQ(appconfig::CatalogKeyText("abc"), "7784005117152764815");
}

TEST(Blowfish, StandardVectorsThroughTheByteOrder) {
  // Eric Young's vectors (big-endian halves): key, plain, cipher.
  struct V {
    // Bytes are listed big-endian, so be() below turns each half into the word the block call
    // expects.
    uint8_t key[8], plain[8], cipher[8];
  } vectors[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A}},
  };
  for (const V& v : vectors) {
    BlowfishCipher bf;
    ASSERT_TRUE(bf.SetKey(v.key, 8));
    auto be = [](const uint8_t* p) {
      return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    uint32_t l = be(v.plain), r = be(v.plain + 4);
    bf.EncryptBlock(l, r);
    EXPECT_EQ(l, be(v.cipher));
    EXPECT_EQ(r, be(v.cipher + 4));
    bf.DecryptBlock(l, r);
    EXPECT_EQ(l, be(v.plain));
    EXPECT_EQ(r, be(v.plain + 4));

    // Buffer form: halves are little-endian, so the bytes are reversed per group.
    unsigned char in[8], out[8];
    // The cipher bytes are fed with each group reversed, and the output is compared against the
    // plain bytes in the same reversed order.
    for (int i = 0; i < 8; ++i) in[i] = v.cipher[(i / 4) * 4 + 3 - i % 4];
    bf.Decrypt(out, in, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], v.plain[(i / 4) * 4 + 3 - i % 4]);
  }
  BlowfishCipher empty;
  // A key of zero length is refused by SetKey.
  EXPECT_FALSE(empty.SetKey(reinterpret_cast<const unsigned char*>(""), 0));
}

TEST(Blowfish, DecryptMatchesOpenSslForRandomKeysAndLengths) {
  // A fixed seed makes every round, and any failing one, repeat on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    // Keys run from 1 to 56 bytes; data from 0 to 69 bytes, so empty inputs, whole blocks and
    // partial tails all occur.
    std::string key(1 + rng() % 56, '\0'), data(rng() % 70, '\0');
    for (char& c : key) c = char(rng());
    for (char& c : data) c = char(rng());
    const std::string enc = RefEncrypt(key, data);
    BlowfishCipher bf;
    ASSERT_TRUE(bf.SetKey(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    // The extra 0xEE byte is a sentinel that shows whether Decrypt writes beyond the given length.
    std::vector<unsigned char> out(data.size() + 1, 0xEE);
    bf.Decrypt(out.data(), reinterpret_cast<const unsigned char*>(enc.data()), enc.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), data.size()), data);
    EXPECT_EQ(out[data.size()], 0xEE);  // nothing written past the length
    std::string inplace = enc;
    // Same pointer for input and output: decryption must work in place.
    bf.Decrypt(reinterpret_cast<unsigned char*>(&inplace[0]), reinterpret_cast<unsigned char*>(&inplace[0]), inplace.size());
    EXPECT_EQ(inplace, data);
    // The last length % 8 bytes are copied as they are, whatever they hold.
    const size_t full = data.size() / 8 * 8;
    std::string noisy = enc;
    // XOR with 0x5A changes only the tail; with 13 bytes, full is 8 and bytes 8..12 are flipped,
    // yet come out flipped, unchanged by the cipher.
    for (size_t i = full; i < noisy.size(); ++i) noisy[i] = char(noisy[i] ^ 0x5A);
    std::string out2(noisy.size(), '\0');
    bf.Decrypt(reinterpret_cast<unsigned char*>(&out2[0]), reinterpret_cast<const unsigned char*>(noisy.data()),
               noisy.size());
    EXPECT_EQ(out2.substr(0, full), data.substr(0, full));
    EXPECT_EQ(out2.substr(full), noisy.substr(full));
  }
}

class ContainerTest : public ::testing::Test {
 protected:
  // Every call rewrites the same c.dfu, so each check sees only its own text.
  bool Read(const std::string& fileText, const std::string& key, std::string& payload) {
    apptest::WriteFile(dir.file("c.dfu"), fileText);
    return appservices::ReadBlowfishFile(dir.file("c.dfu"), key, payload);
  }
  apptest::TempDir dir;
  // The key text of "abc", the same value that ContainerKeyText gives in the CRC-64 test.
  const std::string key = "7784005117152764815";
};

TEST_F(ContainerTest, DecodesAndChecksPayloads) {
  // With the 4-byte checksum in front, these give 4, 5, 8, 16, 17, 104 and 4100 bytes: no whole
  // block, exactly one or two blocks, and tails of 1 to 5 bytes.
  for (size_t n : {0u, 1u, 4u, 12u, 13u, 100u, 4096u}) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = char('a' + i % 26);
    // A non-empty start value shows that the result replaces it, also for the empty payload.
    std::string out = "untouched";
    ASSERT_TRUE(Read(MakeContainer(key, payload), key, out)) << n;
    EXPECT_EQ(out, payload) << n;
  }
}

TEST_F(ContainerTest, PartialBlockStaysInClear) {
  // P is the checksum and 13 bytes, 17 in all: the file holds two encrypted
  // blocks followed by the last byte as it is (appended here by hand).
  const std::string payload13 = "0123456789abZ";
  const uint32_t crc = RefCrc32(payload13);
  std::string p;
  for (int i = 0; i < 4; ++i) p += char((crc >> (8 * i)) & 0xFF);
  p += payload13;
  std::string out;
  ASSERT_TRUE(Read(Base64(RefEncrypt(key, p.substr(0, 16)) + p.substr(16)), key, out));
  EXPECT_EQ(out, payload13);
  // Zero payload: the file is just the checksum of nothing (all ones), in clear.
  out = "untouched";
  ASSERT_TRUE(Read(Base64(std::string("\xFF\xFF\xFF\xFF", 4)), key, out));
  EXPECT_EQ(out, "");
}

TEST_F(ContainerTest, RefusesWrongKeysDamageShortInputsAndLineBreaks) {
  const std::string payload = "{\"catalogue\": true, \"entries\": 12345, \"note\": \"long enough for two base64 lines\"}";
  const std::string file = MakeContainer(key, payload);
  std::string out = "untouched";
  // A key differing in one digit still decrypts, but the checksum no longer matches.
  EXPECT_FALSE(Read(file, "7784005117152764816", out));  // one digit differs
  EXPECT_FALSE(Read(file, "", out));                     // empty key refused
  std::string damaged = file;
  // Swapping one base64 character changes a decoded byte in the first block, which the checksum
  // catches.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Read(damaged, key, out));
  EXPECT_FALSE(Read("", key, out));
  // Inputs that decode to fewer bytes than the 4-byte checksum are refused.
  EXPECT_FALSE(Read("QUJD", key, out));  // 3 decoded bytes: shorter than the checksum
  EXPECT_FALSE(Read("QQ==", key, out));  // 1 byte
  std::string wrapped = file.substr(0, 76) + "\n" + file.substr(76);
  ASSERT_GT(file.size(), 76u);
  // A line break inside the base64 text is refused, not skipped.
  EXPECT_FALSE(Read(wrapped, key, out));
  // None of the failed reads changed the output string.
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(appservices::ReadBlowfishFile(dir.file("missing"), key, out));
}

TEST_F(ContainerTest, FileCrc32) {
  apptest::WriteFile(dir.file("f.bin"), "123456789");
  EXPECT_EQ(CBoostFileUtils::GetInstance()->FileCrc32(dir.file("f.bin")), 0x340BC6D9u);
  apptest::WriteFile(dir.file("e.bin"), "");
  // An empty file and a missing one both give 0, so a zero result does not tell them apart.
  EXPECT_EQ(CBoostFileUtils::GetInstance()->FileCrc32(dir.file("e.bin")), 0u);
  EXPECT_EQ(CBoostFileUtils::GetInstance()->FileCrc32(dir.file("missing")), 0u);
}

}  // namespace

namespace {

TEST_F(ContainerTest, ConcurrentReadsWithDifferentKeysDoNotInterfere) {
  // Two different texts give two different keys, so the threads run different key schedules at
  // once.
  const std::string keyA = appconfig::ContainerKeyText("image-a"), keyB = appconfig::ContainerKeyText("image-b");
  std::string payloadA(5000, 'a'), payloadB(7000, 'b');
  apptest::WriteFile(dir.file("a.dfu"), MakeContainer(keyA, payloadA));
  apptest::WriteFile(dir.file("b.dfu"), MakeContainer(keyB, payloadB));
  // Atomic because both threads may increment it at the same time.
  std::atomic<int> failures{0};
  auto worker = [&](const std::string& file, const std::string& k, const std::string& expect) {
    for (int i = 0; i < 40; ++i) {
      std::string out;
      if (!appservices::ReadBlowfishFile(file, k, out) || out != expect) ++failures;
    }
  };
  // std::thread copies its arguments, so each worker holds its own strings while the other runs.
  std::thread t1(worker, dir.file("a.dfu"), keyA, payloadA);
  std::thread t2(worker, dir.file("b.dfu"), keyB, payloadB);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
