// Blowfish block cipher of the encrypted firmware files.
//
// Everything is standard Blowfish except the byte order of the block halves:
// the first four bytes of a block form the left half and the last four the
// right half, each read and written as a LITTLE-endian 32-bit number. The
// server side that makes the files uses the same convention.
#pragma once

#include <cstddef>
#include <cstdint>

class BlowfishCipher {
 public:
  // A process-wide context (created once; never freed). Code that may run on
  // several threads keys a context of its own instead.
  static BlowfishCipher* GetInstance();

  // Zero-filled; SetKey must be called before use.
  BlowfishCipher();

  // Standard key schedule. An empty key is refused (false, context untouched).
  bool SetKey(const unsigned char* key, size_t length);

  // Copies in to out (when they differ), then decrypts every complete 8-byte
  // block of out in place; the last length % 8 bytes stay as copied.
  void Decrypt(unsigned char* out, const unsigned char* in, size_t length) const;

  // One 64-bit block, halves in and out.
  void EncryptBlock(uint32_t& left, uint32_t& right) const;
  void DecryptBlock(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t F(uint32_t x) const;

  uint32_t m_P[18];
  uint32_t m_S[4][256];
};
