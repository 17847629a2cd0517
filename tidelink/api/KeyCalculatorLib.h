// Loader of the key calculator library (gatecalc) used by the seed/key
// handshake.
//
// The library's path is the registry string DeviceGatecalcLib of the
// library's key; its export GetKey turns the adapter's seed into the key.
// The handshake text that fixes the key derivation is the registry string
// HandshakeText of the same key, or the built-in text when that value is
// missing or empty. Neither the text nor any key is ever logged.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <mutex>
#include <string>

class CKeyCalculatorLib {
 public:
  // int GetKey(const char* text, const uint8_t* seed, uint8_t* key, uint32_t length)
  typedef int (*GetKeyFn)(const char*, const uint8_t*, uint8_t*, uint32_t);

  // The built-in handshake text (36 characters, GUID form).
  static const char kDefaultHandshakeText[];

  // The process-wide loader (created once, thread-safely).
  static CKeyCalculatorLib* GetInstance();
  // Unloads the key calculator and deletes the loader (library unload).
  static void DeleteInstance();

  // Computes the 8 key bytes of the 8 seed bytes; false when the library or
  // its export is not available (a missing library is looked for again on
  // the next call).
  bool GetKey(const uint8_t* seed, uint8_t* key);

 private:
  CKeyCalculatorLib();
  ~CKeyCalculatorLib();
  bool Load();

  std::mutex m_mutex;
  HMODULE m_hModule = nullptr;
  GetKeyFn m_pfnGetKey = nullptr;
  std::string m_strHandshakeText;
};
