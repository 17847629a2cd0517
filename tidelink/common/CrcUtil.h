// Checksums, hexadecimal text parsing and base64 of the pass-thru library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CrcUtil {
 public:
  // The process-wide object (stateless; created once, thread-safely).
  static CrcUtil* GetInstance();

  // CRC-16 of the device message payload: reflected polynomial 0x8940,
  // initial value 0, no final XOR ("123456789" gives 0x53CC).
  uint16_t Crc16(uint32_t length, const void* bytes);

  // Masked CRC-16 of the filter and periodic-message identifiers
  // ("123456789" gives 0x0AB0).
  uint16_t MaskedCrc16(const void* bytes, uint32_t length);

  // Table CRC-32 (polynomial 0xEDB88320) from 0xFFFFFFFF, no final
  // inversion ("123456789" gives 0x340BC6D9).
  uint32_t Crc32(const void* bytes, size_t length);
  // The same, continuing from a given value.
  uint32_t Crc32(uint32_t crc, const void* bytes, size_t length);

  // Bitwise standard CRC-32 from 0xFFFFFFFF, complemented at the end
  // ("123456789" gives 0xCBF43926).
  uint32_t Crc32Bitwise(uint32_t length, const void* bytes);
  // The same from a given start value (the MQTT topics use 0xDEADBEEF).
  uint32_t Crc32Bitwise(uint32_t start, uint32_t length, const void* bytes);

  // 64-bit ECMA-182 checksum of the firmware key texts, from 0 or from a
  // given initial value.
  uint64_t Crc64(const void* bytes, size_t count);
  uint64_t Crc64(uint64_t initial, const void* bytes, size_t count);

  // Reads count hexadecimal digits: true when all were digits. A NUL or any
  // other character ends with false, out keeping the value read so far
  // multiplied by 16. A count of 0 gives true and 0.
  bool HexToInt(const char* text, uint8_t count, uint32_t& out);

  // Converts count hexadecimal digits, two per byte, into out (at least
  // (count + 1) / 2 bytes). Never reads beyond count characters or the
  // text's terminating NUL; a NUL as the second digit of a pair leaves the
  // first digit alone as the byte ("ABC", 3 gives AB 0C). Returns 1, or 0
  // for a count of 0, a non-hexadecimal character or a text that ends
  // before a pair begins.
  int HexToBytes(uint8_t count, const char* text, uint8_t* out);

  // 32-bit sum of the bytes.
  uint32_t Sum32(const void* bytes, size_t length);
  // Entry of the CRC-32 table.
  uint32_t Crc32TableEntry(uint8_t index);
  // Masked CRC-16 of the bytes of a hexadecimal text of at most 128
  // characters; 0 when the text is longer or does not convert.
  uint16_t MaskedCrc16OfHexText(const char* text);

  // base64 of the vendor ioctl texts (the same as the free functions).
  std::string base64_encode(const unsigned char* bytes, size_t length);
  std::string base64_encode(const std::vector<uint8_t>& bytes);
  std::string base64_decode(const std::string& text);

 private:
  CrcUtil() = default;
};
