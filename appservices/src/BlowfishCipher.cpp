/*
 * Blowfish block cipher used here for decryption. SetKey resets the P-array and S-boxes from the
 * initial tables and mixes the key into them. EncryptBlock and DecryptBlock then run the 16-round
 * Feistel network with those tables, and Decrypt applies DecryptBlock to a buffer in 8-byte
 * blocks. Key state lives in the object, so SetKey must succeed before Decrypt gives meaningful
 * output, and one key applies to every later call on that object.
 */
#include "appservices/BlowfishCipher.h"

#include <cstring>
#include <utility>

#include "BlowfishConstants.h"

namespace {

// The 32-bit halves of each block are read and written least significant byte first.
uint32_t LoadLE(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLE(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

BlowfishCipher* BlowfishCipher::GetInstance() {
  // Created on first call and never deleted.
  static BlowfishCipher* instance = new BlowfishCipher();
  return instance;
}

BlowfishCipher::BlowfishCipher() {
  // The tables stay zero until SetKey fills them.
  std::memset(m_P, 0, sizeof(m_P));
  std::memset(m_S, 0, sizeof(m_S));
}

uint32_t BlowfishCipher::F(uint32_t x) const {
  // x is split into four bytes, and the most significant byte indexes S-box 0.
  const uint8_t a = uint8_t(x >> 24), b = uint8_t(x >> 16), c = uint8_t(x >> 8), d = uint8_t(x);
  return ((m_S[0][a] + m_S[1][b]) ^ m_S[2][c]) + m_S[3][d];
}

bool BlowfishCipher::SetKey(const unsigned char* key, size_t length) {
  // A null or empty key is refused before the tables are touched, so an earlier key stays in
  // force.
  if (key == nullptr || length == 0) return false;
  std::memcpy(m_P, kBlowfishInitP, sizeof(m_P));
  std::memcpy(m_S, kBlowfishInitS, sizeof(m_S));
  size_t k = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      // The key bytes are taken cyclically, most significant first. With a 3-byte key "abc", P[0]
      // gets the bytes a b c a and P[1] gets b c a b.
      word = (word << 8) | key[k];
      k = (k + 1) % length;
    }
    m_P[i] ^= word;
  }
  // An all-zero block is encrypted over and over with the tables as they change. Each result
  // replaces the next P pair and then the next S-box pair: 9 + 4 × 128 = 521 encryptions in all.
  uint32_t left = 0, right = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptBlock(left, right);
    m_P[i] = left;
    m_P[i + 1] = right;
  }
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 256; i += 2) {
      EncryptBlock(left, right);
      m_S[s][i] = left;
      m_S[s][i + 1] = right;
    }
  }
  return true;
}

void BlowfishCipher::EncryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; ++i) {
    l ^= m_P[i];
    r ^= F(l);
    std::swap(l, r);
  }
  // This swap undoes the swap made by the last round.
  std::swap(l, r);
  r ^= m_P[16];
  l ^= m_P[17];
  left = l;
  right = r;
}

void BlowfishCipher::DecryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  // The subkeys are applied in reverse order, P[17] down to P[2] and then P[1] and P[0], which
  // inverts EncryptBlock.
  for (int i = 17; i > 1; --i) {
    l ^= m_P[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= m_P[1];
  l ^= m_P[0];
  left = l;
  right = r;
}

void BlowfishCipher::Decrypt(unsigned char* out, const unsigned char* in, size_t length) const {
  if (length == 0) return;
  // Decryption works in place in out, so in and out may be the same buffer or may overlap.
  if (out != in) std::memmove(out, in, length);
  // Only whole blocks are decrypted. For a length of 20, two blocks are processed and the last 4
  // bytes stay as copied.
  for (size_t off = 0; off + 8 <= length; off += 8) {
    uint32_t left = LoadLE(out + off), right = LoadLE(out + off + 4);
    DecryptBlock(left, right);
    StoreLE(out + off, left);
    StoreLE(out + off + 4, right);
  }
}
