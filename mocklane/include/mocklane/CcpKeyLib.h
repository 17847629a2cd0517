// The CCP seed-and-key library beside the simulator tool.
//
// At start the tool loads "sdkey-32bit.dll" from its own folder and computes
// one key from a fixed 16-byte test seed through the library's export
// ASAP1A_CCP_ComputeKeyFromSeed (seed, seed length 16, key buffer, capacity
// 200, key length out). Nothing uses the key afterwards. A missing library
// or export is silent; the library stays loaded until the process ends.
//
// Threads: created once on the window thread before the main window.
#pragma once

#include "platform/winapi.h"

// The export's signature (ASAP1a CCP convention).
typedef unsigned long (*PFN_ASAP1A_CCP_ComputeKeyFromSeed)(unsigned char* seed, unsigned short seedLength,
                                                           unsigned char* key, unsigned short keyCapacity,
                                                           unsigned short* keyLength);

class CCcpKeyLib {
 public:
  // Loads the library from the program folder and makes the one call.
  CCcpKeyLib();
  CCcpKeyLib(const CCcpKeyLib&) = delete;
  CCcpKeyLib& operator=(const CCcpKeyLib&) = delete;

  bool Loaded() const { return m_hLibrary != nullptr; }
  bool HasExport() const { return m_pCompute != nullptr; }

 private:
  HMODULE m_hLibrary = nullptr;
  PFN_ASAP1A_CCP_ComputeKeyFromSeed m_pCompute = nullptr;
};

// The process-wide loader (null until the program creates it; never freed).
extern CCcpKeyLib* g_pCcpKeyLib;
