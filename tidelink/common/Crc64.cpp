/*
 * Builds the 256-entry most-significant-bit-first ECMA-182 table at compile time, then runs the
 * right-shifting byte update over it.
 */
#include "common/Crc64.h"

#include <array>

namespace tidelink {
namespace {

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    // The index starts in the top byte; each shift that drops a set top bit XORs in the
    // polynomial.
    uint64_t v = i << 56;
    for (int bit = 0; bit < 8; ++bit) {
      v = (v & 0x8000000000000000ULL) ? (v << 1) ^ kCrc64EcmaPolynomial : (v << 1);
    }
    table[i] = v;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

}  // namespace

uint64_t Crc64EcmaTableEntry(uint8_t index) { return kTable[index]; }

uint64_t Crc64Ecma(uint64_t initial, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t crc = initial;
  for (size_t i = 0; i < count; ++i) {
    crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF];
  }
  return crc;
}

}  // namespace tidelink
