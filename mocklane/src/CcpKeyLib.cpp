/*
 * Loads sdkey-32bit.dll from the executable's folder and, when it exports
 * ASAP1A_CCP_ComputeKeyFromSeed, calls it once with a fixed 16-byte seed and a 200-byte key
 * buffer. The buffer is zeroed again when the call returns non-zero.
 */
#include "mocklane/CcpKeyLib.h"

#include <cstring>

#include "appservices/CFltfDBUtil.h"

CCcpKeyLib* g_pCcpKeyLib = nullptr;

CCcpKeyLib::CCcpKeyLib() {
  static const unsigned char kTestSeed[16] = {0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x48, 0xB6, 0x1D,
                                              0x70, 0xC4, 0x2F, 0x8B, 0x65, 0xD9, 0x13, 0xAE};
  const std::string path = plat::JoinPath(CFltfDBUtil::GetInstance()->GetExeFolder(), "sdkey-32bit.dll");
  m_hLibrary = LoadLibraryA(path.c_str());
  // A missing library or export ends the constructor quietly, with no key computed.
  if (m_hLibrary == nullptr) return;
  m_pCompute = reinterpret_cast<PFN_ASAP1A_CCP_ComputeKeyFromSeed>(
      GetProcAddress(m_hLibrary, "ASAP1A_CCP_ComputeKeyFromSeed"));
  if (m_pCompute == nullptr) return;
  unsigned char seed[16];
  memcpy(seed, kTestSeed, sizeof(seed));
  unsigned char key[200];
  memset(key, 0, sizeof(key));
  unsigned short keyLength = 0;
  if (m_pCompute(seed, 16, key, 200, &keyLength) != 0) memset(key, 0, sizeof(key));
  // The key is not used further.
}
