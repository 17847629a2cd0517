// Text cipher: key derivation, stored format, round trips and key rules.
// Expected cipher texts are built here from Mbed TLS AES and base64 directly.
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Cipher.h"
#include "test_support.h"

namespace {

// No registry store unless a test writes one.
const bool kNoStore = [] {
  // The path carries the process id so concurrent test runs never share it, and no test here
  // writes to it; setting it before any test runs means Cipher finds no stored settings unless a
  // test writes a store of its own.
  std::string path = "/tmp/tl_cipher_test_absent_" + std::to_string(getpid()) + ".reg";
  setenv("TIDELINK_REGISTRY", path.c_str(), 1);
  return true;
}();

// Called first with a null buffer, mbedtls_base64_encode only reports the size it needs into n,
// terminator included; the second call fills the buffer and leaves n as the count of characters
// without the terminator, which is the length returned.
std::string B64(const std::string& bytes) {
  size_t n = 0;
  mbedtls_base64_encode(nullptr, 0, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::vector<unsigned char> out(n + 1);
  mbedtls_base64_encode(out.data(), out.size(), &n, reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size());
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

// Decoded bytes are at most three quarters of the text, so text.size()+4 always fits; a decoder
// error returns "<invalid>" so a comparison fails visibly instead of matching an empty result.
std::string UnB64(const std::string& text) {
  size_t n = 0;
  std::vector<unsigned char> out(text.size() + 4);
  if (mbedtls_base64_decode(out.data(), out.size(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) != 0)
    return "<invalid>";
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

// ECB over whole 16-byte blocks with the key length picking the AES size (16, 24 or 32 bytes give
// 128, 192 or 256 bits); bytes past the last whole block are left as zero in the output.
std::string Aes(const std::string& key, const std::string& bytes, bool encrypt) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (encrypt)
    mbedtls_aes_setkey_enc(&ctx, k, unsigned(key.size() * 8));
  else
    mbedtls_aes_setkey_dec(&ctx, k, unsigned(key.size() * 8));
  std::string out(bytes.size(), '\0');
  for (size_t i = 0; i + 16 <= bytes.size(); i += 16) {
    mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                          reinterpret_cast<const unsigned char*>(bytes.data() + i),
                          reinterpret_cast<unsigned char*>(&out[i]));
  }
  mbedtls_aes_free(&ctx);
  return out;
}

// The stored format built from its description: 16-byte blocks, a partial
// last block ended by a zero byte and zero filler.
std::string Reference(const std::string& plain, const std::string& key) {
  std::string padded = plain;
  // Only a partial last block is filled: 17 bytes become (17/16+1)*16 = 32, while 16 bytes stay
  // 16; an empty text gives an empty string rather than encoding nothing.
  if (padded.size() % 16 != 0) padded.resize((padded.size() / 16 + 1) * 16, '\0');
  return padded.empty() ? std::string() : B64(Aes(key, padded, true));
}

Cipher* cipher() { return Cipher::GetInstance(); }

TEST(Cipher, DerivedKeyTextIsCrc32AndComplement) {
  // Table CRC-32 of "abc" without final inversion is 0xCADBBE3D.
  EXPECT_EQ(Cipher::DeriveKeyText("abc"), "CADBBE3D352441C2");
  EXPECT_EQ(Cipher::DeriveKeyText(""), "FFFFFFFF00000000");
}

TEST(Cipher, EncryptMatchesStoredFormat) {
  // The lengths sit on either side of the 16 and 32 block edges, so both the padded and the
  // exact-block paths are compared with Reference.
  for (size_t len : {1u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    std::string plain;
    for (size_t i = 0; i < len; ++i) plain += char('A' + i % 26);
    EXPECT_EQ(cipher()->Encrypt(plain, "DEVICE-01", true), Reference(plain, Cipher::DeriveKeyText("DEVICE-01")))
        << "length " << len;
  }
}

TEST(Cipher, RoundTripsUnderDerivedKey) {
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u, 1000u}) {
    std::string plain;
    for (size_t i = 0; i < len; ++i) plain += char('a' + (i * 7) % 26);
    std::string enc = cipher()->Encrypt(plain, "AA:BB:CC:DD:EE:FF", true);
    EXPECT_EQ(cipher()->Decrypt(enc, "AA:BB:CC:DD:EE:FF", true), plain) << "length " << len;
  }
}

// Released at the library's unload, created again when it is loaded again.
TEST(Cipher, ReleasedInstanceIsCreatedAgain) {
  const std::string enc = Cipher::GetInstance()->Encrypt("again", "AA:BB", true);
  // After the release, the new instance must still decrypt text made by the old one, so the
  // derived key depends only on the key text given.
  Cipher::ReleaseInstance();
  Cipher* again = Cipher::GetInstance();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Decrypt(enc, "AA:BB", true), "again");
  EXPECT_EQ(Cipher::GetInstance(), again);
}

TEST(Cipher, CipherTextLengths) {
  EXPECT_EQ(cipher()->Encrypt("", "k", true), "");
  std::string e16 = cipher()->Encrypt(std::string(16, 'x'), "k", true);
  // 16 bytes form one block with no padding; base64 of 16 bytes is 24 characters ending "=="
  // because 16 mod 3 is 1, while 17 bytes pad to 32 and give 44 characters with one '=' since 32
  // mod 3 is 2.
  EXPECT_EQ(e16.size(), 24u);
  EXPECT_EQ(e16.substr(22), "==");
  EXPECT_EQ(UnB64(e16).size(), 16u);
  std::string e17 = cipher()->Encrypt(std::string(17, 'x'), "k", true);
  EXPECT_EQ(e17.size(), 44u);
  EXPECT_EQ(e17.back(), '=');
  EXPECT_NE(e17[42], '=');
  EXPECT_EQ(UnB64(e17).size(), 32u);
}

TEST(Cipher, DecryptOfBadOrShortInput) {
  const std::string key = Cipher::DeriveKeyText("pass");
  std::string good = cipher()->Encrypt("hello world", "pass", true);
  EXPECT_EQ(cipher()->Decrypt("", "pass", true), "");
  // Decoding stops at the line break or blank, so 8 characters give 6 bytes, short of a block, and
  // nothing is decrypted; "ab$d" and a leading non-base64 byte fall short in the same way.
  EXPECT_EQ(cipher()->Decrypt(good.substr(0, 8) + "\n" + good.substr(8), "pass", true), "");
  EXPECT_EQ(cipher()->Decrypt(good.substr(0, 8) + " " + good.substr(8), "pass", true), "");
  EXPECT_EQ(cipher()->Decrypt("ab$d", "pass", true), "");
  EXPECT_EQ(cipher()->Decrypt(std::string("\xC3\xA9", 2) + good, "pass", true), "");
  // 20 decoded bytes: only the first complete block is decrypted.
  std::string block = Aes(key, std::string("0123456789ABCDE\0", 16), true);
  // The block holds 15 characters and a zero byte: the 4 trailing bytes are ignored and the zero
  // ends the text.
  EXPECT_EQ(cipher()->Decrypt(B64(block + "wxyz"), "pass", true), "0123456789ABCDE");
  // Missing padding is supplied.
  std::string noPad = good;
  while (!noPad.empty() && noPad.back() == '=') noPad.pop_back();
  EXPECT_EQ(cipher()->Decrypt(noPad, "pass", true), "hello world");
}

TEST(Cipher, ZeroByteInsidePlainTextEndsItsBlock) {
  // Bytes 0 to 15 form block 1 and "pqrst" form block 2; each block is cut at its first zero, so
  // "defghijklmno" is lost and the result is "abcpqrst".
  std::string plain("abc\0defghijklmnopqrst", 21);  // block 1 holds the zero
  std::string enc = cipher()->Encrypt(plain, "pass", true);
  EXPECT_EQ(cipher()->Decrypt(enc, "pass", true), "abcpqrst");
}

TEST(Cipher, GivenKeysUseOneRuleForBothDirections) {
  const std::string plain = "settings value of some length";
  struct Case {
    std::string key;
    std::string aesKey;  // empty: refused
  };
  // Keys shorter than 16 are filled with '0' characters to 16; lengths 16, 24 and 32 are used as
  // they are; empty keys and lengths between (17, 20, 33) are refused, so both Encrypt and Decrypt
  // return "".
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},
      {"short", "short00000000000"},
      {"0123456789abcdef01234567", "0123456789abcdef01234567"},                  // AES-192
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},  // AES-256
      {"", ""},
      {"0123456789abcdefX", ""},
      {"0123456789abcdef0123", ""},
      {"0123456789abcdef0123456789abcdef0", ""},
  };
  for (const auto& c : cases) {
    std::string enc = cipher()->Encrypt(plain, c.key, false);
    if (c.aesKey.empty()) {
      EXPECT_EQ(enc, "") << "key length " << c.key.size();
      EXPECT_EQ(cipher()->Decrypt(Reference(plain, "0123456789abcdef"), c.key, false), "")
          << "key length " << c.key.size();
    } else {
      EXPECT_EQ(enc, Reference(plain, c.aesKey)) << "key length " << c.key.size();
      EXPECT_EQ(cipher()->Decrypt(enc, c.key, false), plain) << "key length " << c.key.size();
    }
  }
}

TEST(Cipher, SetKeyAndRawFormsUnderCurrentKey) {
  Cipher own;
  // SetKey keeps the first 16 characters of a longer key and falls back to the default for a
  // shorter or empty one.
  EXPECT_EQ(own.GetKey(), "qwzrtkvmxplnhjsy");
  own.SetKey("0123456789abcdef");
  EXPECT_EQ(own.GetKey(), "0123456789abcdef");
  own.SetKey("0123456789abcdefWXYZ");
  EXPECT_EQ(own.GetKey(), "0123456789abcdef");
  own.SetKey("0123456789abcde");
  EXPECT_EQ(own.GetKey(), "qwzrtkvmxplnhjsy");
  own.SetKey("");
  EXPECT_EQ(own.GetKey(), "qwzrtkvmxplnhjsy");

  own.SetKey("0123456789abcdef");
  // The raw forms skip base64: the 17 bytes come back as 32 cipher bytes whose base64 equals the
  // stored format.
  std::string raw = own.EncryptBytes("seventeen bytes!!");
  EXPECT_EQ(B64(raw), Reference("seventeen bytes!!", "0123456789abcdef"));
  EXPECT_EQ(own.DecryptBytes(raw), "seventeen bytes!!");
}

TEST(Cipher, SecondEncryptFormGivesTheSameText) {
  for (size_t len : {0u, 1u, 16u, 17u, 40u}) {
    std::string plain(len, 'q');
    // Lengths 0, 16 and 17 cover the empty, exact-block and padded cases of both forms.
    EXPECT_EQ(cipher()->EncryptText(plain, "pp", true), cipher()->Encrypt(plain, "pp", true));
  }
}

TEST(Cipher, SingleBlockFormsDeriveWithStandardCrc32) {
  // Standard CRC-32 of "abc" is 0x352441C2: the halves swap places.
  std::string enc = cipher()->EncryptBlock("block", "abc", true);
  EXPECT_EQ(enc, Aes("352441C2CADBBE3D", std::string("block\0\0\0\0\0\0\0\0\0\0\0", 16), true));
  EXPECT_EQ(cipher()->DecryptBlock(enc, "abc", true), std::string("block\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(cipher()->EncryptBlock(std::string(17, 'x'), "abc", true), "");
}

TEST(Cipher, DefaultKeyIsASetting) {
  testsupport::TempDir dir;
  testsupport::WriteRegistry(dir.file("store.reg"), std::string(testsupport::kLibraryKeyLine) +
                                                        "\n\"CipherDefaultKey\"=\"ABCDEFGHIJKLMNOP\"\n");
  Cipher configured;
  // A 16-character stored key is taken as the default, while the 8-character "tooshort" below
  // falls back to the built-in one.
  EXPECT_EQ(configured.GetKey(), "ABCDEFGHIJKLMNOP");
  testsupport::WriteRegistry(dir.file("store.reg"), std::string(testsupport::kLibraryKeyLine) +
                                                        "\n\"CipherDefaultKey\"=\"tooshort\"\n");
  Cipher fallback;
  EXPECT_EQ(fallback.GetKey(), "qwzrtkvmxplnhjsy");
  // The environment is pointed back at the unwritten path so that Cipher objects made by later
  // tests do not read this test's store.
  std::string absent = "/tmp/tl_cipher_test_absent_" + std::to_string(getpid()) + ".reg";
  setenv("TIDELINK_REGISTRY", absent.c_str(), 1);
}

}  // namespace
