#include "api/KeyCalculatorLib.h"

#include "common/Registry.h"
#include "device/DeviceProtocol.h"

const char CKeyCalculatorLib::kDefaultHandshakeText[] = "7d3f0c52-91ae-4b6e-8c27-e5a04f19b6d3";

namespace {
std::mutex g_instanceMutex;
CKeyCalculatorLib* g_instance = nullptr;
}  // namespace

CKeyCalculatorLib* CKeyCalculatorLib::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new CKeyCalculatorLib();
  return g_instance;
}

void CKeyCalculatorLib::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

CKeyCalculatorLib::CKeyCalculatorLib() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Load();
}

CKeyCalculatorLib::~CKeyCalculatorLib() {
  if (m_hModule != nullptr) FreeLibrary(m_hModule);
}

bool CKeyCalculatorLib::Load() {
  CRegistry* registry = CRegistry::GetInstance();
  std::string path;
  if (!registry->ReadString(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "DeviceGatecalcLib", path) ||
      path.empty()) {
    return false;
  }
  std::string text;
  if (!registry->ReadString(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "HandshakeText", text) ||
      text.empty()) {
    text = kDefaultHandshakeText;
  }
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) return false;
  GetKeyFn fn = reinterpret_cast<GetKeyFn>(GetProcAddress(module, "GetKey"));
  if (fn == nullptr) {
    FreeLibrary(module);
    return false;
  }
  m_hModule = module;
  m_pfnGetKey = fn;
  m_strHandshakeText = text;
  // The library's first call fixes its derivation to the handshake text.
  static const uint8_t kTestSeed[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint8_t key[20] = {0};
  m_pfnGetKey(m_strHandshakeText.c_str(), kTestSeed, key, 8);
  return true;
}

bool CKeyCalculatorLib::GetKey(const uint8_t* seed, uint8_t* key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pfnGetKey == nullptr && !Load()) return false;
  m_pfnGetKey(m_strHandshakeText.c_str(), seed, key, 8);
  return true;
}
