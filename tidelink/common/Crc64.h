// 64-bit checksum over the ECMA-182 polynomial, as the key derivation and
// the firmware key texts use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tidelink {

// ECMA-182 polynomial.
constexpr uint64_t kCrc64EcmaPolynomial = 0x42F0E1EBA9EA3693ULL;

// Entry i of the most-significant-bit-first table (entry 1 is the polynomial).
uint64_t Crc64EcmaTableEntry(uint8_t index);

// crc = initial; for each byte b: crc = (crc >> 8) ^ T[(crc ^ b) & 0xFF];
// no final inversion. The right-shifting step over the left-shifting table
// is no standard CRC-64 variant: stored keys depend on exactly this form.
uint64_t Crc64Ecma(uint64_t initial, const void* bytes, size_t count);

}  // namespace tidelink
