// Constants of the seed-to-key derivation, shared by everything that must
// compute the same key (the key calculator and the adapter side).
//
// Derivation (for reference; each side has its own implementation):
//   block (16 bytes) = kDefaultBlock until a first call with a non-empty
//   text fixes it to:
//     bytes 0..7   TextCrc64(text) as a little-endian 64-bit number
//                  (low 32-bit word first, each word little-endian)
//     bytes 8..11  kFixedWord1, little-endian
//     bytes 12..15 kFixedWord2, little-endian
//   TextCrc64: crc = kTextCrc64Initial; for each text byte b:
//     crc = (crc >> 8) ^ T[(crc ^ b) & 0xFF], T the most-significant-bit-first
//     table of kCrc64Polynomial (T[1] == kCrc64Polynomial); no final inversion.
//   key[0..length) = RIPEMD-160(block || seed[0..length))[0..length),
//   1 <= length <= kMaxKeyLength.
#pragma once

#include <cstdint>

namespace gatecalc {

constexpr uint8_t kDefaultBlock[16] = {0x08, 0xBA, 0x36, 0xD6, 0xB9, 0x3F, 0x37, 0xD5,
                                       0x0B, 0x0A, 0x2B, 0x49, 0x3D, 0x82, 0x39, 0xA7};
constexpr uint32_t kFixedWord1 = 0xC1E0C925u;
constexpr uint32_t kFixedWord2 = 0x0E194C17u;
constexpr uint64_t kTextCrc64Initial = 0x558A4E6523234337ull;
constexpr uint64_t kCrc64Polynomial = 0x42F0E1EBA9EA3693ull;

// Digest size: the longest key GetKey produces.
constexpr uint32_t kMaxKeyLength = 20;
// Key length of the adapter handshake.
constexpr uint32_t kHandshakeKeyLength = 8;

// The handshake text of the shipped parts when none is set up: the
// library's built-in text (registry value HandshakeText missing) and the
// adapter emulator's default.
constexpr char kDefaultHandshakeText[] = "7d3f0c52-91ae-4b6e-8c27-e5a04f19b6d3";

// GetKey results.
constexpr int kGetKeyOk = 0;
constexpr int kGetKeyInvalidArgument = 1;

}  // namespace gatecalc
