// The CryptoAPI subset used by the file encryption routines, over OpenSSL:
// MD5 hashing, RC4 keys (derived from a hash or random), the user's RSA
// key-exchange key and simple key blobs. Handles are released with the
// matching Crypt*Destroy/Release call.
//
// The provider "Microsoft Enhanced Cryptographic Provider v1.0" (or NULL) of
// type PROV_RSA_FULL is the one supported. A key container is a PEM file of
// the user's key-exchange key in $TIDELINK_CRYPTO_DIR, else
// $XDG_CONFIG_HOME/tidelink/crypto, else $HOME/.config/tidelink/crypto
// (folder 0700, file 0600), named after the container ("default" for NULL).
#pragma once

#include <cstdint>

#include "platform/winapi.h"

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef unsigned int ALG_ID;

#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008u;
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001u;

constexpr ALG_ID CALG_MD5 = 0x00008003u;
constexpr ALG_ID CALG_RC4 = 0x00006801u;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400u;
constexpr ALG_ID AT_KEYEXCHANGE = 1;

constexpr DWORD SIMPLEBLOB = 0x1;
constexpr DWORD HP_HASHVAL = 0x0002;
// Key length in the upper 16 bits of the flags: 128 bits.
constexpr DWORD KEYLENGTH_128 = 0x00800000u;

constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_NO_KEY = 0x8009000Du;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
constexpr DWORD NTE_FAIL = 0x80090020u;

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// HP_HASHVAL: the 16-byte MD5 value (data NULL asks for the size).
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// RC4 key from the hash value (its first key-length bytes; 128 bits unless
// the upper 16 bits of flags say otherwise, 40 to 128 bits).
BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
// CALG_RC4: a random session key; AT_KEYEXCHANGE: a new RSA-2048 key pair
// stored in the provider's key container.
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
// The key-exchange key of the container; NTE_NO_KEY when there is none.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
// SIMPLEBLOB of an RC4 key under a key-exchange key (data NULL asks for the
// size; ERROR_MORE_DATA when *length is too small).
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags, BYTE* data,
                    DWORD* length);
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY exchangeKey,
                    DWORD flags, HCRYPTKEY* key);
// RC4 in place; the stream continues over calls until a call with final
// set, after which it starts anew.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length, DWORD bufferLength);
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length);
BOOL CryptDestroyKey(HCRYPTKEY key);
