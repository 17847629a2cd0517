/*
 * Implements the settings text cipher. KeyFor picks the key: derived from a table CRC-32 of the
 * passphrase, or taken from the given text through GivenKey. AesEcb wraps one mbedtls AES context,
 * keyed once per call, and EncryptRaw and DecryptRaw apply the zero-terminated 16-byte block
 * format that Encrypt, Decrypt and the byte forms share. Base64 runs through Boost's archive
 * iterators with explicit '=' handling. The process-wide object, created under a mutex after an
 * atomic check, holds only the current key, set at construction from the registry setting or the
 * built-in default. The single-block forms derive their key with the bitwise CRC-32 instead.
 */
#include "common/Cipher.h"

#include <mbedtls/aes.h>

#include <algorithm>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <atomic>
#include <mutex>

#include "common/CrcUtil.h"
#include "common/Registry.h"

namespace {

const char kBuiltInKey[] = "qwzrtkvmxplnhjsy";
const char kLibraryKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
// AES block size; every loop below steps by it, and a cipher text is always a whole number of
// blocks.
constexpr size_t kBlock = 16;

// Key bytes for a given key text; false when the length is not supported.
bool GivenKey(const std::string& text, std::string& key) {
  if (text.empty()) return false;
  // Short key texts are padded on the right, e.g. "abc" becomes "abc" followed by thirteen '0'
  // characters, an AES-128 key; lengths 17 to 23 and 25 to 31 fall through to the refusal.
  if (text.size() <= 16) {
    key = text;
    key.resize(16, '0');
    return true;
  }
  if (text.size() == 24 || text.size() == 32) {
    key = text;
    return true;
  }
  return false;
}

bool KeyFor(const std::string& keyText, bool derive, std::string& key) {
  // The derived path never refuses, so even an empty passphrase yields a 16-character key text.
  if (derive) {
    key = Cipher::DeriveKeyText(keyText);
    return true;
  }
  return GivenKey(keyText, key);
}

// One AES context per call, keyed once for the whole text.
class AesEcb {
 public:
  AesEcb(const std::string& key, bool encrypt) : m_encrypt(encrypt) {
    mbedtls_aes_init(&m_ctx);
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
    // The key length sets the AES size: 16 bytes give 128 bits, 24 give 192 and 32 give 256. The
    // mbedtls setkey calls reject other sizes, which leaves m_ok false.
    unsigned bits = unsigned(key.size() * 8);
    int rc = encrypt ? mbedtls_aes_setkey_enc(&m_ctx, k, bits) : mbedtls_aes_setkey_dec(&m_ctx, k, bits);
    // Every caller checks ok() before calling Block, so a rejected key gives an empty result
    // instead of cipher bytes under an unset context.
    m_ok = (rc == 0);
  }
  ~AesEcb() { mbedtls_aes_free(&m_ctx); }
  AesEcb(const AesEcb&) = delete;
  AesEcb& operator=(const AesEcb&) = delete;

  bool ok() const { return m_ok; }
  bool Block(const unsigned char in[kBlock], unsigned char out[kBlock]) {
    return mbedtls_aes_crypt_ecb(&m_ctx, m_encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out) == 0;
  }

 private:
  mbedtls_aes_context m_ctx;
  bool m_encrypt;
  bool m_ok = false;
};

// Cipher bytes of the text in the stored block format.
std::string EncryptRaw(const std::string& plain, const std::string& key) {
  std::string out;
  if (plain.empty()) return out;
  AesEcb aes(key, true);
  if (!aes.ok()) return out;
  unsigned char in[kBlock];
  unsigned char enc[kBlock];
  size_t pos = 0;
  // Full blocks are copied unchanged; pos never passes plain.size(), so the subtraction cannot
  // wrap.
  while (plain.size() - pos >= kBlock) {
    memcpy(in, plain.data() + pos, kBlock);
    // A failing block discards everything built so far, so the caller never sees a partial cipher
    // text.
    if (!aes.Block(in, enc)) return std::string();
    out.append(reinterpret_cast<char*>(enc), kBlock);
    pos += kBlock;
  }
  size_t rest = plain.size() - pos;
  // For example a 20-byte text gives one full block, then 4 bytes plus 12 zero bytes, 32 cipher
  // bytes in all; a 32-byte text gives exactly two blocks.
  if (rest > 0) {
    memset(in, 0, kBlock);  // terminator and filler are zero bytes
    memcpy(in, plain.data() + pos, rest);
    if (!aes.Block(in, enc)) return std::string();
    out.append(reinterpret_cast<char*>(enc), kBlock);
  }
  return out;
}

// Plain bytes of cipher bytes: each complete block up to its first zero
// byte; a trailing partial block is ignored.
std::string DecryptRaw(const std::string& bytes, const std::string& key) {
  std::string out;
  // Fewer than 16 bytes, including the empty result of a failed base64 decode, cannot hold one
  // block.
  if (bytes.size() < kBlock) return out;
  AesEcb aes(key, false);
  if (!aes.ok()) return out;
  unsigned char in[kBlock];
  unsigned char dec[kBlock];
  // Only complete blocks are read: 40 bytes decrypt the blocks at 0 and 16, and the last 8 bytes
  // are skipped.
  for (size_t pos = 0; pos + kBlock <= bytes.size(); pos += kBlock) {
    memcpy(in, bytes.data() + pos, kBlock);
    if (!aes.Block(in, dec)) return std::string();
    // n counts the bytes before the first zero, so a block with no zero keeps all 16 bytes.
    size_t n = 0;
    while (n < kBlock && dec[n] != 0) ++n;
    out.append(reinterpret_cast<char*>(dec), n);
  }
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

// Two lowercase digits per byte, high nibble first; 0xAB becomes "ab".
std::string HexOf(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

// Runs the AES-128 example of FIPS-197 appendix C.1 once; the results are
// not used (construction never fails).
void RunAesExample() {
  unsigned char key[16];
  unsigned char plain[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<unsigned char>(i);
    plain[i] = static_cast<unsigned char>(i * 0x11);
  }
  unsigned char enc[16];
  unsigned char dec[16];
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 128);
  mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain, enc);
  mbedtls_aes_setkey_dec(&ctx, key, 128);
  mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, enc, dec);
  mbedtls_aes_free(&ctx);
  std::string encText = HexOf(enc, 16);
  std::string decText = HexOf(dec, 16);
  (void)encText;
  (void)decText;
}

}  // namespace

namespace {
// Created on first use and again after a release (the library can be
// unloaded and loaded again in one process).
std::mutex g_cipherMutex;
std::atomic<Cipher*> g_cipher{nullptr};
}  // namespace

// Fast path without the lock; the second load under the mutex makes two first callers share one
// object.
Cipher* Cipher::GetInstance() {
  Cipher* p = g_cipher.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_cipherMutex);
  p = g_cipher.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Cipher();
    g_cipher.store(p, std::memory_order_release);
  }
  return p;
}

void Cipher::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_cipherMutex);
  // The pointer is cleared and the object deleted under the same lock, so the next GetInstance
  // builds a new object; pointers obtained earlier must no longer be used.
  delete g_cipher.exchange(nullptr, std::memory_order_acq_rel);
}

Cipher::Cipher() {
  // DefaultKey returns either a 16-character setting or the built-in text, so SetKey stores it as
  // it is.
  SetKey(DefaultKey());
  RunAesExample();
}

Cipher::~Cipher() = default;

std::string Cipher::DefaultKey() {
  std::string configured;
  // A missing setting or one of any other length falls back to the built-in key.
  if (CRegistry::GetInstance()->ReadString(HKEY_LOCAL_MACHINE, kLibraryKey, "CipherDefaultKey", configured) &&
      configured.size() == 16) {
    return configured;
  }
  return kBuiltInKey;
}

void Cipher::SetKey(const std::string& key) {
  if (key.size() == 16) {
    m_strKey = key;
  } else if (key.size() > 16) {
    m_strKey = key.substr(0, 16);
  } else {
    m_strKey = DefaultKey();
  }
}

std::string Cipher::GetKey() const { return m_strKey; }

std::string Cipher::DeriveKeyText(const std::string& passphrase) {
  // Table CRC-32 with initial value all ones and no final inversion. If c is 0x1234ABCD, the key
  // text is "1234ABCDEDCB5432".
  uint32_t c = CrcUtil::GetInstance()->Crc32(passphrase.data(), passphrase.size());
  char text[17];
  // The buffer holds sixteen hex digits and the terminator; only those sixteen characters are
  // returned.
  snprintf(text, sizeof(text), "%08X%08X", c, ~c);
  return std::string(text, 16);
}

std::string Cipher::ToBase64(const std::string& bytes) {
  using namespace boost::archive::iterators;
  // transform_width regroups 8-bit bytes into 6-bit groups and fills the last group with zero
  // bits.
  typedef base64_from_binary<transform_width<std::string::const_iterator, 6, 8>> Encoder;
  std::string out(Encoder(bytes.begin()), Encoder(bytes.end()));
  // Padding restores whole 4-character groups: 4 bytes give 6 characters plus (3 - 1) % 3 = 2 '='
  // signs, 8 in all.
  out.append((3 - bytes.size() % 3) % 3, '=');
  return out;
}

std::string Cipher::FromBase64(const std::string& text) {
  using namespace boost::archive::iterators;
  typedef transform_width<binary_from_base64<std::string::const_iterator>, 8, 6> Decoder;
  std::string padded = text;
  while (padded.size() % 4 != 0) padded += '=';
  // The count includes the '=' just appended. For example, a 3-character text becomes 4 characters
  // with one pad, decodes to 3 bytes and keeps 2.
  size_t pads = size_t(std::count(padded.begin(), padded.end(), '='));
  // The Boost decoder does not accept '=', so each pad is decoded as 'A', the zero value, and its
  // bytes are cut off below.
  std::replace(padded.begin(), padded.end(), '=', 'A');
  std::string out;
  try {
    out.assign(Decoder(padded.begin()), Decoder(padded.end()));
  } catch (const std::exception&) {
    return std::string();  // a character outside the alphabet
  }
  // Guards against more pads than decoded bytes, which would otherwise make the new size wrap.
  out.resize(out.size() > pads ? out.size() - pads : 0);
  return out;
}

// An empty plain text or a failing AES step both give an empty EncryptRaw result and so an empty
// cipher text.
std::string Cipher::Encrypt(const std::string& plain, const std::string& keyText, bool derive) {
  std::string key;
  if (!KeyFor(keyText, derive, key)) return std::string();
  std::string bytes = EncryptRaw(plain, key);
  if (bytes.empty()) return std::string();
  return ToBase64(bytes);
}

std::string Cipher::EncryptText(const std::string& plain, const std::string& keyText, bool derive) {
  std::string key;
  // Gives the same output as Encrypt: full blocks are copied whole, a short last block is
  // zero-filled, and a length that is a multiple of 16 gets no extra block.
  if (!KeyFor(keyText, derive, key) || plain.empty()) return std::string();
  AesEcb aes(key, true);
  if (!aes.ok()) return std::string();
  std::string bytes;
  unsigned char in[kBlock];
  unsigned char enc[kBlock];
  for (size_t pos = 0; pos < plain.size(); pos += kBlock) {
    size_t n = std::min(kBlock, plain.size() - pos);
    memset(in, 0, kBlock);
    memcpy(in, plain.data() + pos, n);
    if (!aes.Block(in, enc)) return std::string();
    bytes.append(reinterpret_cast<char*>(enc), kBlock);
  }
  return ToBase64(bytes);
}

std::string Cipher::Decrypt(const std::string& cipherText, const std::string& keyText, bool derive) {
  std::string key;
  if (!KeyFor(keyText, derive, key)) return std::string();
  // Invalid base64 decodes to no bytes, which DecryptRaw turns into an empty text.
  return DecryptRaw(FromBase64(cipherText), key);
}

// m_strKey always has 16 characters after SetKey, so the byte forms use AES-128.
std::string Cipher::EncryptBytes(const std::string& plain) { return EncryptRaw(plain, m_strKey); }

std::string Cipher::DecryptBytes(const std::string& cipherBytes) { return DecryptRaw(cipherBytes, m_strKey); }

namespace {

bool BlockKey(const std::string& keyText, bool derive, std::string& key) {
  if (!derive) return GivenKey(keyText, key);
  // The bitwise CRC inverts at the end, so it gives the complement of DeriveKeyText's value. The
  // passphrase that makes "1234ABCDEDCB5432" there gives "EDCB54321234ABCD" here.
  uint32_t c = CrcUtil::GetInstance()->Crc32Bitwise(uint32_t(keyText.size()), keyText.data());
  char text[17];
  snprintf(text, sizeof(text), "%08X%08X", c, ~c);
  key.assign(text, 16);
  return true;
}

std::string OneBlock(const std::string& block, const std::string& keyText, bool derive, bool encrypt) {
  std::string key;
  // A block longer than 16 bytes is refused; an empty block is encrypted as 16 zero bytes.
  if (block.size() > kBlock || !BlockKey(keyText, derive, key)) return std::string();
  AesEcb aes(key, encrypt);
  if (!aes.ok()) return std::string();
  // The zero initializer supplies the filler for a short block.
  unsigned char in[kBlock] = {0};
  unsigned char out[kBlock];
  memcpy(in, block.data(), block.size());
  if (!aes.Block(in, out)) return std::string();
  // The result is the raw 16 bytes, not base64.
  return std::string(reinterpret_cast<char*>(out), kBlock);
}

}  // namespace

std::string Cipher::EncryptBlock(const std::string& block, const std::string& keyText, bool derive) {
  return OneBlock(block, keyText, derive, true);
}

std::string Cipher::DecryptBlock(const std::string& block, const std::string& keyText, bool derive) {
  return OneBlock(block, keyText, derive, false);
}
