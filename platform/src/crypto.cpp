// CryptoAPI subset over OpenSSL: MD5 hashes, RC4 keys, the user's RSA
// key-exchange key and simple key blobs.
#include "platform/crypto.h"

#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A context holds only the path of its PEM key file. Contexts made with CRYPT_VERIFYCONTEXT leave
// it empty, so CryptGenKey and CryptGetUserKey refuse key-exchange keys with NTE_BAD_KEYSET.
struct Provider {
  std::string keyFile;  // empty: verify-only context without a container
};

// The MD5 state. FinishHash fills value once and sets finished. After that, CryptHashData refuses
// more data, but the value can still be read or used to derive keys any number of times.
struct Hash {
  EVP_MD_CTX* ctx = nullptr;
  unsigned char value[16] = {0};
  bool finished = false;
};

// Either an RC4 key (bytes, plus the s/i/j stream state) or an RSA key-exchange key (rsa set, pkey
// owned and freed by CryptDestroyKey). When started is false, the next Rc4Apply reruns the key
// schedule from bytes.
struct Key {
  bool rsa = false;
  std::vector<unsigned char> bytes;  // RC4 key
  EVP_PKEY* pkey = nullptr;          // key-exchange key
  unsigned char s[256];
  int i = 0, j = 0;
  bool started = false;
};

// Handles are the objects' addresses. A handle counts as valid only while its address is in the
// set for its kind. So a released handle, or a hash handle passed where a key is expected, is
// rejected instead of being cast. g_mutex guards all three sets.
std::mutex g_mutex;
std::set<uintptr_t> g_providers, g_hashes, g_keys;

template <typename T>
T* Lookup(std::set<uintptr_t>& set, uintptr_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return set.count(handle) != 0 ? reinterpret_cast<T*>(handle) : nullptr;
}

template <typename T>
uintptr_t Register(std::set<uintptr_t>& set, T* object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  uintptr_t h = reinterpret_cast<uintptr_t>(object);
  set.insert(h);
  return h;
}

// Returns false for a handle not in the set, so a second release fails with ERROR_INVALID_HANDLE
// before anything is deleted.
bool Unregister(std::set<uintptr_t>& set, uintptr_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return set.erase(handle) != 0;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The key folder is chosen in order: TIDELINK_CRYPTO_DIR as given, then
// XDG_CONFIG_HOME/tidelink/crypto, then HOME/.config/tidelink/crypto. "/root" stands in for HOME
// when HOME is unset.
std::string KeyFolder() {
  const char* dir = std::getenv("TIDELINK_CRYPTO_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/tidelink/crypto";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.config/tidelink/crypto";
}

// Creates each prefix ending at a slash, then the whole path. Starting at 1 skips the leading root
// slash. For "/a/b", "/a" is made with mode 0755 and "/a/b" with 0700. A folder that already
// exists is accepted as it is, with its mode left unchanged.
bool MakePrivateFolder(const std::string& path) {
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(0, next);
    if (mkdir(part.c_str(), next == path.size() ? 0700 : 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

// The RC4 key schedule, with the key bytes repeated cyclically. A 5-byte key contributes byte n %
// 5 at step n. The stream then restarts at i = j = 0.
void Rc4Start(Key& k) {
  for (int n = 0; n < 256; ++n) k.s[n] = (unsigned char)n;
  int j = 0;
  for (int n = 0; n < 256; ++n) {
    j = (j + k.s[n] + k.bytes[size_t(n) % k.bytes.size()]) & 0xFF;
    std::swap(k.s[n], k.s[j]);
  }
  k.i = k.j = 0;
  k.started = true;
}

// The keystream continues across calls until a final call clears started. Encryption and
// decryption are the same XOR.
void Rc4Apply(Key& k, BYTE* data, DWORD length) {
  if (!k.started) Rc4Start(k);
  for (DWORD n = 0; n < length; ++n) {
    k.i = (k.i + 1) & 0xFF;
    k.j = (k.j + k.s[k.i]) & 0xFF;
    std::swap(k.s[k.i], k.s[k.j]);
    data[n] ^= k.s[(k.s[k.i] + k.s[k.j]) & 0xFF];
  }
}

void PutLE32(unsigned char* p, uint32_t v) {
  for (int n = 0; n < 4; ++n) p[n] = (unsigned char)(v >> (8 * n));
}
uint32_t GetLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Key length in bytes from the upper 16 bits of the flags (default 128 bits).
bool KeyLength(DWORD flags, size_t& bytes) {
  DWORD bits = flags >> 16;
  if (bits == 0) bits = 128;
  if (bits < 40 || bits > 128 || bits % 8 != 0) return false;
  bytes = bits / 8;
  return true;
}

}  // namespace

// The container name becomes a file name inside the key folder. A null name means "default", so
// "work" maps to <folder>/work.pem. Empty names, names with '/', "." and ".." are refused so the
// path cannot leave the folder.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType,
                          DWORD flags) {
  if (prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (provType != PROV_RSA_FULL) return Fail(NTE_BAD_TYPE);
  if (provider != nullptr && std::strcmp(provider, MS_ENHANCED_PROV_A) != 0) return Fail(NTE_KEYSET_NOT_DEF);
  std::string name = container != nullptr ? container : "default";
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(NTE_BAD_KEYSET);
  }
  Provider* p = new Provider();
  // Only the path is stored here. No file is read or created until a key-exchange key is generated
  // or fetched.
  if ((flags & CRYPT_VERIFYCONTEXT) == 0) p->keyFile = KeyFolder() + "/" + name + ".pem";
  *prov = Register(g_providers, p);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD) {
  if (!Unregister(g_providers, prov)) return Fail(ERROR_INVALID_HANDLE);
  delete reinterpret_cast<Provider*>(prov);
  return TRUE;
}

// Only unkeyed MD5 hashes are supported. Any key or flag is refused.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (Lookup<Provider>(g_providers, prov) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (algid != CALG_MD5) return Fail(NTE_BAD_ALGID);
  if (key != 0 || flags != 0) return Fail(NTE_BAD_FLAGS);
  Hash* h = new Hash();
  h->ctx = EVP_MD_CTX_new();
  if (h->ctx == nullptr || EVP_DigestInit_ex(h->ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
    return Fail(NTE_FAIL);
  }
  *hash = Register(g_hashes, h);
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD) {
  Hash* h = Lookup<Hash>(g_hashes, hash);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (h->finished) return Fail(NTE_BAD_HASH);
  if (length > 0 && data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (length > 0 && EVP_DigestUpdate(h->ctx, data, length) != 1) return Fail(NTE_FAIL);
  return TRUE;
}

static bool FinishHash(Hash* h) {
  if (h->finished) return true;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(h->ctx, h->value, &n) != 1 || n != 16) return false;
  h->finished = true;
  return true;
}

// A null data pointer asks for the size, 16. A short buffer gets the size back with
// ERROR_MORE_DATA. Reading the value finishes the hash, so later CryptHashData calls fail.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD) {
  Hash* h = Lookup<Hash>(g_hashes, hash);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (param != HP_HASHVAL || length == nullptr) return Fail(NTE_BAD_TYPE);
  if (data == nullptr) {
    *length = 16;
    return TRUE;
  }
  if (*length < 16) {
    *length = 16;
    return Fail(ERROR_MORE_DATA);
  }
  if (!FinishHash(h)) return Fail(NTE_FAIL);
  std::memcpy(data, h->value, 16);
  *length = 16;
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (!Unregister(g_hashes, hash)) return Fail(ERROR_INVALID_HANDLE);
  Hash* h = reinterpret_cast<Hash*>(hash);
  EVP_MD_CTX_free(h->ctx);
  delete h;
  return TRUE;
}

// The RC4 key is the first `bytes` of the MD5 digest. A 40-bit key takes the first 5 digest bytes.
// Deriving finishes the hash, which stays usable for reading.
BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  if (Lookup<Provider>(g_providers, prov) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Hash* h = Lookup<Hash>(g_hashes, hash);
  if (h == nullptr || key == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (algid != CALG_RC4) return Fail(NTE_BAD_ALGID);
  size_t bytes = 0;
  if (!KeyLength(flags, bytes)) return Fail(NTE_BAD_FLAGS);
  if (!FinishHash(h)) return Fail(NTE_FAIL);
  Key* k = new Key();
  k->bytes.assign(h->value, h->value + bytes);
  *key = Register(g_keys, k);
  return TRUE;
}

// RC4 keys are random. AT_KEYEXCHANGE makes a fresh 2048-bit RSA key and stores it at the
// context's key file, replacing any key already there.
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
  Provider* p = Lookup<Provider>(g_providers, prov);
  if (p == nullptr || key == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (algid == CALG_RC4) {
    size_t bytes = 0;
    if (!KeyLength(flags, bytes)) return Fail(NTE_BAD_FLAGS);
    Key* k = new Key();
    k->bytes.resize(bytes);
    if (RAND_bytes(k->bytes.data(), int(bytes)) != 1) {
      delete k;
      return Fail(NTE_FAIL);
    }
    *key = Register(g_keys, k);
    return TRUE;
  }
  if (algid != AT_KEYEXCHANGE) return Fail(NTE_BAD_ALGID);
  if (p->keyFile.empty()) return Fail(NTE_BAD_KEYSET);
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return Fail(NTE_FAIL);
  // The folder is the key file path up to its last slash.
  const std::string folder = p->keyFile.substr(0, p->keyFile.find_last_of('/'));
  if (!MakePrivateFolder(folder)) {
    EVP_PKEY_free(pkey);
    return Fail(ERROR_ACCESS_DENIED);
  }
  // The key's text, then the one file writer: mode 0600, never cut.
  std::string pem;
  bool ok = false;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0 && data != nullptr) {
        pem.assign(data, size_t(n));
        ok = true;
      }
    }
    BIO_free(bio);
  }
  // The new file gets mode 0600 whatever the umask, and maxMode keeps any replacement at no more
  // than 0600.
  CCheckedFileWriter::Options options;
  options.newMode = 0600;
  options.applyUmask = false;
  options.maxMode = 0600;
  if (ok) ok = CCheckedFileWriter::WriteWhole(p->keyFile, pem, options);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return Fail(ERROR_WRITE_FAULT);
  }
  Key* k = new Key();
  k->rsa = true;
  k->pkey = pkey;
  *key = Register(g_keys, k);
  return TRUE;
}

// Loads the stored private key. A missing or unopenable file gives NTE_NO_KEY. Text that does not
// parse as a PEM private key gives NTE_BAD_KEYSET.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  Provider* p = Lookup<Provider>(g_providers, prov);
  if (p == nullptr || key == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (keySpec != AT_KEYEXCHANGE) return Fail(NTE_NO_KEY);
  if (p->keyFile.empty()) return Fail(NTE_BAD_KEYSET);
  // Opened without blocking, a regular file only (plat::OpenFileForRead).
  const int fd = plat::OpenFileForRead(p->keyFile);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    return Fail(NTE_NO_KEY);
  }
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (pkey == nullptr) return Fail(NTE_BAD_KEYSET);
  Key* k = new Key();
  k->rsa = true;
  k->pkey = pkey;
  *key = Register(g_keys, k);
  return TRUE;
}

// Wraps an RC4 key (k) with an RSA key (x) into a SIMPLEBLOB of 12 header bytes plus one
// modulus-sized block. With a 2048-bit key, that is 12 + 256 = 268 bytes. A null data pointer or a
// short buffer returns that size.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD, BYTE* data,
                    DWORD* length) {
  Key* k = Lookup<Key>(g_keys, key);
  Key* x = Lookup<Key>(g_keys, exchangeKey);
  if (k == nullptr || x == nullptr || length == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (blobType != SIMPLEBLOB || k->rsa || !x->rsa) return Fail(NTE_BAD_TYPE);
  const size_t modulus = size_t(EVP_PKEY_get_size(x->pkey));
  const DWORD needed = DWORD(12 + modulus);
  if (data == nullptr) {
    *length = needed;
    return TRUE;
  }
  if (*length < needed) {
    *length = needed;
    return Fail(ERROR_MORE_DATA);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(x->pkey, nullptr);
  std::vector<unsigned char> out(modulus);
  size_t outLength = modulus;
  // PKCS#1 v1.5 encryption must fill exactly one modulus of output, or the blob length would not
  // match needed.
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, out.data(), &outLength, k->bytes.data(), k->bytes.size()) == 1 &&
            outLength == modulus;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(NTE_FAIL);
  // BLOBHEADER (type, version, reserved, key algorithm), the exchange
  // algorithm, then the encrypted key in little-endian byte order.
  data[0] = BYTE(SIMPLEBLOB);
  data[1] = 2;
  data[2] = data[3] = 0;
  PutLE32(data + 4, CALG_RC4);
  PutLE32(data + 8, CALG_RSA_KEYX);
  // OpenSSL gives the block big-endian, so it is stored reversed.
  std::reverse_copy(out.begin(), out.end(), data + 12);
  *length = needed;
  return TRUE;
}

// Accepts only a blob whose header matches what CryptExportKey writes and whose length is exactly
// 12 plus the exchange key's modulus. The block is reversed back before decryption.
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY exchangeKey, DWORD,
                    HCRYPTKEY* key) {
  if (Lookup<Provider>(g_providers, prov) == nullptr || key == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Key* x = Lookup<Key>(g_keys, exchangeKey);
  if (x == nullptr || !x->rsa) return Fail(NTE_BAD_KEY);
  const size_t modulus = size_t(EVP_PKEY_get_size(x->pkey));
  if (data == nullptr || length != 12 + modulus || data[0] != SIMPLEBLOB || data[1] != 2 ||
      GetLE32(data + 4) != CALG_RC4 || GetLE32(data + 8) != CALG_RSA_KEYX) {
    return Fail(NTE_BAD_DATA);
  }
  std::vector<unsigned char> in(data + 12, data + length);
  std::reverse(in.begin(), in.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(x->pkey, nullptr);
  std::vector<unsigned char> out(modulus);
  size_t outLength = modulus;
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &outLength, in.data(), in.size()) == 1 &&
            outLength >= 5 && outLength <= 16;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(NTE_BAD_DATA);
  Key* k = new Key();
  k->bytes.assign(out.begin(), out.begin() + long(outLength));
  *key = Register(g_keys, k);
  return TRUE;
}

// Shared by encrypt and decrypt: RC4 keys only, no hash. A final call makes the next call restart
// the keystream from the key.
static BOOL Rc4Call(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, BYTE* data, DWORD* length) {
  Key* k = Lookup<Key>(g_keys, key);
  if (k == nullptr || length == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (k->rsa) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (*length > 0 && data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Rc4Apply(*k, data, *length);
  if (final) k->started = false;
  return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD, BYTE* data, DWORD* length,
                  DWORD bufferLength) {
  // RC4 keeps the length unchanged, so the only size check is that the data fits in bufferLength.
  if (length != nullptr && *length > bufferLength) return Fail(ERROR_MORE_DATA);
  return Rc4Call(key, hash, final, data, length);
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD, BYTE* data, DWORD* length) {
  return Rc4Call(key, hash, final, data, length);
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  if (!Unregister(g_keys, key)) return Fail(ERROR_INVALID_HANDLE);
  Key* k = reinterpret_cast<Key*>(key);
  // Only RSA keys own a pkey.
  if (k->pkey != nullptr) EVP_PKEY_free(k->pkey);
  delete k;
  return TRUE;
}
