/*
 * Checksum helpers behind the CrcUtil singleton. Two reflected tables, a CRC-16 over 0x8940 and a
 * CRC-32 over 0xEDB88320, drive the table checksums. A bit-by-bit CRC-32 inverts its result and a
 * masked CRC-16 runs over 0xA001. The CRC-64 is forwarded to Crc64Ecma and base64 to the shared
 * Base64 functions; hex parsing and a byte sum complete the set. Null data returns the starting
 * value without reading.
 */
#include "common/CrcUtil.h"

#include <array>
#include <cstring>

#include "common/Base64.h"
#include "common/Crc64.h"

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0x8940 : (v >> 1);
    table[i] = uint16_t(v);
  }
  return table;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : (v >> 1);
    table[i] = v;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

// Returns -1 for any non-hex character, including the terminator; callers treat that as failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A function-local static is initialized once, thread-safely, and lives until the process ends.
CrcUtil* CrcUtil::GetInstance() {
  static CrcUtil instance;
  return &instance;
}

uint16_t CrcUtil::Crc16(uint32_t length, const void* bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint16_t crc = 0;
  if (p == nullptr) return crc;
  for (uint32_t i = 0; i < length; ++i) {
    uint16_t t = uint16_t(crc ^ p[i]);
    crc = uint16_t((t >> 8) ^ kCrc16Table[t & 0xFF]);
  }
  return crc;
}

uint16_t CrcUtil::MaskedCrc16(const void* bytes, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0;
  if (p == nullptr) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Even-index bytes are masked with 0xA5, odd ones with 0x5A, then inverted; a 0xFF at index 0
    // enters the shift loop as 0x5A.
    uint32_t v = uint32_t(p[i] & ((i & 1) ? 0x5A : 0xA5)) ^ 0xFF;
    for (int bit = 0; bit < 8; ++bit) {
      crc = ((crc ^ v) & 1) ? (crc >> 1) ^ 0xA001 : (crc >> 1);
      v >>= 1;
    }
  }
  return uint16_t(crc & 0xFFFF);
}

// Table form without final inversion: Crc32(Crc32(a), b) equals the Crc32 of a followed by b.
uint32_t CrcUtil::Crc32(const void* bytes, size_t length) { return Crc32(0xFFFFFFFFu, bytes, length); }

uint32_t CrcUtil::Crc32(uint32_t crc, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (p == nullptr) return crc;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ p[i]) & 0xFF];
  return crc;
}

uint32_t CrcUtil::Crc32Bitwise(uint32_t length, const void* bytes) {
  return Crc32Bitwise(0xFFFFFFFFu, length, bytes);
}

uint32_t CrcUtil::Crc32Bitwise(uint32_t start, uint32_t length, const void* bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = start;
  if (p != nullptr) {
    for (uint32_t i = 0; i < length; ++i) {
      uint32_t data = p[i];
      for (int bit = 0; bit < 8; ++bit) {
        crc = ((crc ^ data) & 1) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
        data >>= 1;
      }
    }
  }
  // The final inversion makes this the complement of the table Crc32 of the same bytes.
  return ~crc;
}

uint64_t CrcUtil::Crc64(const void* bytes, size_t count) { return Crc64(0, bytes, count); }

uint64_t CrcUtil::Crc64(uint64_t initial, const void* bytes, size_t count) {
  if (bytes == nullptr) return initial;
  return tidelink::Crc64Ecma(initial, bytes, count);
}

bool CrcUtil::HexToInt(const char* text, uint8_t count, uint32_t& out) {
  out = 0;
  // Zero digits succeed with value 0.
  if (count == 0) return true;
  if (text == nullptr) return false;
  for (uint8_t i = 0; i < count; ++i) {
    if (text[i] == '\0') return false;
    // Each digit shifts in 4 bits; with more than 8 digits the high digits wrap out of the 32-bit
    // value.
    out *= 16;
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    out += uint32_t(d);
  }
  return true;
}

int CrcUtil::HexToBytes(uint8_t count, const char* text, uint8_t* out) {
  if (count == 0 || text == nullptr || out == nullptr) return 0;
  size_t n = 0;
  // Two digits per byte, e.g. "A1B" with count 3 gives 0xA1 and then 0x0B from the lone last
  // digit.
  for (uint32_t pos = 0; pos < count; pos += 2) {
    int high = HexDigit(text[pos]);
    if (high < 0) return 0;  // a non-hex character, or the text ended early
    if (pos + 1 >= count || text[pos + 1] == '\0') {
      // The last digit of the text stands alone as the byte's value.
      out[n++] = uint8_t(high);
      break;
    }
    int low = HexDigit(text[pos + 1]);
    if (low < 0) return 0;
    out[n++] = uint8_t((high << 4) | low);
  }
  // Returns 1 on success and 0 on any bad digit; the number of bytes written is not reported.
  return 1;
}

uint32_t CrcUtil::Sum32(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  if (p == nullptr) return sum;
  // The sum wraps modulo 2^32.
  for (size_t i = 0; i < length; ++i) sum += p[i];
  return sum;
}

uint32_t CrcUtil::Crc32TableEntry(uint8_t index) { return kCrc32Table[index]; }

uint16_t CrcUtil::MaskedCrc16OfHexText(const char* text) {
  if (text == nullptr) return 0;
  // Reading at most 129 characters detects a text over 128 without scanning further.
  size_t len = strnlen(text, 129);
  if (len > 128) return 0;
  uint8_t buffer[64] = {0};
  if (HexToBytes(uint8_t(len), text, buffer) == 0) return 0;
  // Only len / 2 bytes are checked, so the lone-digit byte of an odd-length text is left out:
  // "A1B" checks one byte, 0xA1.
  return MaskedCrc16(buffer, uint32_t(len / 2));
}

std::string CrcUtil::base64_encode(const unsigned char* bytes, size_t length) {
  return ::base64_encode(bytes, length);
}

std::string CrcUtil::base64_encode(const std::vector<uint8_t>& bytes) {
  return ::base64_encode(bytes.data(), bytes.size());
}

std::string CrcUtil::base64_decode(const std::string& text) { return ::base64_decode(text); }
