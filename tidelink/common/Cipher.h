// Text cipher of the settings values: AES in ECB mode over text in 16-byte
// blocks, the cipher bytes carried as base64.
//
// Stored format: the text's bytes in 16-byte blocks; a last block shorter
// than 16 bytes holds the remaining bytes, one zero byte and zero filler (a
// text whose length is a multiple of 16 gets no extra block). Each block is
// encrypted on its own (ECB, no IV) and the blocks are written as standard
// base64 with '=' padding.
//
// Key rule: with the derive flag set (every use in the system) the key text
// is "%08X%08X" of the table CRC-32 of the passphrase (initial value all
// ones, no final inversion) and of its complement, used as an AES-128 key.
// With the flag clear the given key text is used for encryption and
// decryption alike: 1 to 16 characters are padded with '0' to 16
// (AES-128), 24 characters give AES-192 and 32 characters AES-256; any other
// length (the empty text included) is refused and yields an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Cipher {
 public:
  // The process-wide object, created on first use (thread-safely).
  static Cipher* GetInstance();
  // Frees the process-wide object; only for the library's unload, when no
  // thread of the library runs any more. The next GetInstance creates a new
  // one (the library may be loaded again in the same process).
  static void ReleaseInstance();

  Cipher();
  virtual ~Cipher();

  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Sets the current key: exactly 16 characters unchanged, a longer text its
  // first 16 characters, a shorter (or empty) one the default key.
  void SetKey(const std::string& key);
  // The current key text.
  std::string GetKey() const;
  // The default key: the setting "CipherDefaultKey" of the library's
  // registry key when it holds exactly 16 characters, else the built-in
  // default.
  static std::string DefaultKey();

  // base64 cipher text of plain under the key rule above; empty for an
  // empty plain text or a refused key.
  std::string Encrypt(const std::string& plain, const std::string& keyText, bool derive);
  // Plain text of a base64 cipher text. Each complete 16-byte block is
  // decrypted and kept up to its first zero byte; bytes after the last
  // complete block are ignored; every zero byte is removed. Invalid base64
  // or a refused key yields an empty text.
  std::string Decrypt(const std::string& cipherText, const std::string& keyText, bool derive);

  // The same as Encrypt, the last partial block handled inside the loop.
  std::string EncryptText(const std::string& plain, const std::string& keyText, bool derive);

  // Raw forms under the current key (AES-128): cipher bytes of the text in
  // the stored block format, and plain bytes of cipher bytes (each complete
  // block cut at its first zero byte).
  std::string EncryptBytes(const std::string& plain);
  std::string DecryptBytes(const std::string& cipherBytes);

  // One 16-byte block (a shorter block is zero-filled; more than 16 bytes
  // are refused). With derive set the key text is derived with the
  // standard CRC-32 (with final inversion), so that its halves appear in
  // the other order; with derive clear the given key rule applies.
  std::string EncryptBlock(const std::string& block, const std::string& keyText, bool derive);
  std::string DecryptBlock(const std::string& block, const std::string& keyText, bool derive);

  // "%08X%08X" of the table CRC-32 of the passphrase and its complement.
  static std::string DeriveKeyText(const std::string& passphrase);

  // base64 of the cipher bytes (Boost base64 iterators, '=' padding).
  static std::string ToBase64(const std::string& bytes);
  // base64 to bytes: '=' appended to a multiple of four characters, every
  // '=' counted and decoded as 'A', that many bytes removed from the end.
  // Any character outside the alphabet fails the whole text (no bytes).
  static std::string FromBase64(const std::string& text);

 private:
  std::string m_strKey;
};
