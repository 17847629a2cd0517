// The adapter firmware's side of the seed/key handshake: the key that the
// host must send for a seed, computed here with the emulator's own CRC-64 and
// OpenSSL's RIPEMD-160, over the derivation constants that the host's key
// calculator shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/Wire.h"

namespace tlemu {

// 64-bit checksum of the handshake text: crc = initial; per byte b:
// crc = (crc >> 8) ^ T[(crc ^ b) & 0xFF], where T is the ECMA-182 table in its
// most-significant-bit-first form (T[1] = 0x42F0E1EBA9EA3693); no final
// inversion.
uint64_t EmuTextCrc64(uint64_t initial, const uint8_t* data, size_t size);

// RIPEMD-160 digest (20 bytes) through OpenSSL's EVP interface.
std::array<uint8_t, 20> EmuRipemd160(const uint8_t* data, size_t size);

// The 16-byte block that the handshake text fixes: bytes 0..7 the text's
// CRC-64 as two little-endian words (low word first), bytes 8..15 the two
// fixed words; an empty text keeps the default block.
std::array<uint8_t, 16> EmuKeyBlock(const std::string& handshakeText);

// Key for a seed: the first `length` bytes (at most 20) of RIPEMD-160 over
// the block followed by the `length` seed bytes.
Bytes EmuDeriveKey(const std::string& handshakeText, const uint8_t* seed, size_t length);

// Hexadecimal text of bytes, upper-case, no separators.
std::string HexText(const uint8_t* data, size_t size);
// Reads pairs of hexadecimal digits; false when the text is not an even
// number of hexadecimal digits.
bool ParseHexText(const std::string& text, Bytes& out);

}  // namespace tlemu
