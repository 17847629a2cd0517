// Fixtures of the device tool tests, written independently of the tool:
// the CRC-64 key texts, the encrypted container (OpenSSL's Blowfish with the
// container's byte order), the settings cipher read back with OpenSSL AES,
// and a firmware catalogue.
#pragma once

// OpenSSL 3 keeps Blowfish as a deprecated low-level API; it serves here as
// an independent reference.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/TestSupport.h"

namespace fdtest {

// CRC-64 of the firmware keys: ECMA-182 table (most significant bit first),
// updated from the right, initial value 0, no final XOR.
inline uint64_t RefCrc64(const std::string& text) {
  static uint64_t table[256];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 256; ++i) {
      uint64_t v = uint64_t(i) << 56;
      for (int b = 0; b < 8; ++b) v = (v & 0x8000000000000000ULL) ? (v << 1) ^ 0x42F0E1EBA9EA3693ULL : v << 1;
      table[i] = v;
    }
    made = true;
  }
  uint64_t crc = 0;
  for (unsigned char c : text) crc = (crc >> 8) ^ table[(crc ^ c) & 0xFF];
  return crc;
}

inline std::string KeyText(const std::string& text) { return std::to_string(RefCrc64(text)); }

inline std::string Base64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

inline std::string Unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size() + 4);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return "";
  size_t len = size_t(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// The encrypted container: base64 of Blowfish (4-byte groups reversed around
// standard Blowfish) over the CRC-32 (little-endian) and the payload.
inline std::string MakeContainer(const std::string& key, const std::string& payload) {
  const uint32_t crc = testsupport::RefCrc32(payload);
  std::string p;
  for (int i = 0; i < 4; ++i) p += char((crc >> (8 * i)) & 0xFF);
  p += payload;
  BF_KEY bf;
  BF_set_key(&bf, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  for (size_t off = 0; off + 8 <= p.size(); off += 8) {
    unsigned char block[8], enc[8];
    for (int i = 0; i < 8; ++i) block[i] = (unsigned char)p[off + size_t((i / 4) * 4 + 3 - i % 4)];
    BF_ecb_encrypt(block, enc, &bf, BF_ENCRYPT);
    for (int i = 0; i < 8; ++i) p[off + size_t((i / 4) * 4 + 3 - i % 4)] = char(enc[i]);
  }
  return Base64(p);
}

// Plain text of a settings cipher text: AES-128-ECB under the key text
// "%08X%08X" of the CRC-32 (no final inversion) of the passphrase and its
// complement; each block kept up to its first zero byte.
inline std::string SettingDecrypt(const std::string& cipherText, const std::string& passphrase) {
  const uint32_t crc = testsupport::RefCrc32(passphrase);
  char key[17];
  snprintf(key, sizeof(key), "%08X%08X", crc, ~crc);
  const std::string bytes = Unbase64(cipherText);
  std::string out;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (size_t off = 0; off + 16 <= bytes.size(); off += 16) {
    unsigned char block[32];
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, block, &n, reinterpret_cast<const unsigned char*>(bytes.data() + off), 16);
    size_t len = 0;
    while (len < 16 && block[len] != 0) ++len;
    out.append(reinterpret_cast<char*>(block), len);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One catalogue entry as JSON members.
struct CatalogEntry {
  std::string clsid, uuid, folder, version, file, appType = "Embedded";
};

inline std::string CatalogJson(const std::vector<CatalogEntry>& entries) {
  std::string json = "{\"Firmware\":{";
  for (size_t i = 0; i < entries.size(); ++i) {
    const CatalogEntry& e = entries[i];
    if (i) json += ",";
    json += "\"e" + std::to_string(i) + "\":{\"APP_UUID\":\"" + e.uuid + "\",\"Localfolder\":\"" + e.folder +
            "\",\"Remotefolder\":\"fw\",\"FwVersionInfo\":\"" + e.version +
            "\",\"ReleaseNote\":\"note\",\"FileType\":\"bin\",\"RemotefileName\":\"" + e.file +
            "\",\"LocalfileName\":\"" + e.file + "\",\"FileCRC\":\"0\",\"AppType\":\"" + e.appType +
            "\",\"CLSID\":\"" + e.clsid + "\"}";
  }
  return json + "}}";
}

}  // namespace fdtest
