// The firmware's key check for the seed/key handshake: its own CRC-64 of the
// handshake text and RIPEMD-160 from OpenSSL, over the shared derivation
// constants.
#include "emulator/adapter_keycalc.h"
#include "emulator/adapter.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "gatecalc/key_constants.h"

namespace tlemu {

namespace {

// Most-significant-bit-first table of the ECMA-182 polynomial.
const uint64_t* Crc64Table() {
  // The table is filled exactly once, even when several threads call this at the same time,
  // because of call_once.
  static uint64_t table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i) {
      // Byte i is placed in the top eight bits, then shifted left eight times, XOR-ing in the
      // polynomial whenever the top bit falls out.
      uint64_t v = static_cast<uint64_t>(i) << 56;
      for (int b = 0; b < 8; ++b)
        v = (v & 0x8000000000000000ull) ? (v << 1) ^ gatecalc::kCrc64Polynomial : (v << 1);
      table[i] = v;
    }
  });
  return table;
}

}  // namespace

const char* DefaultHandshakeText() { return gatecalc::kDefaultHandshakeText; }

uint64_t EmuTextCrc64(uint64_t initial, const uint8_t* data, size_t size) {
  const uint64_t* t = Crc64Table();
  uint64_t crc = initial;
  // Each byte shifts the CRC right by 8 and indexes the table with the low byte. There is no final
  // inversion, so the result depends only on initial and data.
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ t[(crc ^ data[i]) & 0xFF];
  return crc;
}

// If any OpenSSL step fails, or the digest length is not 20, the result is 20 zero bytes. The
// context is freed on both paths.
std::array<uint8_t, 20> EmuRipemd160(const uint8_t* data, size_t size) {
  std::array<uint8_t, 20> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  const EVP_MD* md = EVP_ripemd160();
  if (ctx && md && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data, size) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 &&
      len == out.size()) {
    EVP_MD_CTX_free(ctx);
    return out;
  }
  EVP_MD_CTX_free(ctx);
  out.fill(0);
  return out;
}

// An empty text gives the fixed default block. Otherwise the block is four 32-bit words written
// little-endian: CRC low half, CRC high half, then the two fixed words.
std::array<uint8_t, 16> EmuKeyBlock(const std::string& handshakeText) {
  std::array<uint8_t, 16> block{};
  if (handshakeText.empty()) {
    std::memcpy(block.data(), gatecalc::kDefaultBlock, 16);
    return block;
  }
  const uint64_t crc = EmuTextCrc64(gatecalc::kTextCrc64Initial,
                                    reinterpret_cast<const uint8_t*>(handshakeText.data()),
                                    handshakeText.size());
  const uint32_t words[4] = {static_cast<uint32_t>(crc), static_cast<uint32_t>(crc >> 32),
                             gatecalc::kFixedWord1, gatecalc::kFixedWord2};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) block[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  return block;
}

// The key is the first length bytes of RIPEMD-160 over the 16-byte block followed by the seed. A
// 4-byte seed hashes 20 bytes and yields a 4-byte key. A length of 0 or above 20 yields an empty
// key.
Bytes EmuDeriveKey(const std::string& handshakeText, const uint8_t* seed, size_t length) {
  if (length == 0 || length > 20) return {};
  const std::array<uint8_t, 16> block = EmuKeyBlock(handshakeText);
  Bytes input(block.begin(), block.end());
  input.insert(input.end(), seed, seed + length);
  const std::array<uint8_t, 20> digest = EmuRipemd160(input.data(), input.size());
  return Bytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(length));
}

// Upper-case hex, two characters per byte, with no separators.
std::string HexText(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// Accepts both upper- and lower-case digits. An odd length or any non-hex character returns false
// and leaves out empty.
bool ParseHexText(const std::string& text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace tlemu
