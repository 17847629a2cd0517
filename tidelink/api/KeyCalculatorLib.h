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

  // Why the key could not be computed: the short text for
  // PassThruGetLastError (common/ReasonTexts.h) and the full one for the
  // log (the path and the loader's own words).
  struct Failure {
    std::string reason;
    std::string detail;
  };

  // Computes the 8 key bytes of the 8 seed bytes. False, with *failure
  // filled (when given) and the key left as it was, when the library or its
  // export is not available (the value DeviceGatecalcLib not set or the
  // registry store unreadable, the file missing or not a library, no
  // GetKey), or when GetKey returns anything but 0. A library that did not
  // load is looked for again on the next call. Called by one thread at a
  // time (the open's).
  bool GetKey(const uint8_t* seed, uint8_t* key, Failure* failure = nullptr);

 private:
  CKeyCalculatorLib();
  ~CKeyCalculatorLib();
  bool Load();

  std::mutex m_mutex;
  HMODULE m_hModule = nullptr;
  GetKeyFn m_pfnGetKey = nullptr;
  std::string m_strHandshakeText;
  Failure m_loadFailure;  // why the last Load failed
};
