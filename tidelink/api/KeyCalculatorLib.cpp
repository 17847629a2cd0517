/*
 * Loads the key calculator library whose path the registry names, keeps its GetKey export, and
 * uses it to turn 8 seed bytes into 8 key bytes. One loader exists per process; it is created and
 * deleted under g_instanceMutex, while the loader's own m_mutex serializes loading and key
 * computation. Load first runs in the constructor. When it fails, it records why in m_loadFailure,
 * and GetKey tries it again on each later call until it succeeds. The module, function and
 * handshake text are stored together, only after every step of Load has worked.
 */
#include "api/KeyCalculatorLib.h"

#include <cstring>

#include "common/Registry.h"
#include "common/ReasonTexts.h"
#include "device/DeviceProtocol.h"

const char CKeyCalculatorLib::kDefaultHandshakeText[] = "7d3f0c52-91ae-4b6e-8c27-e5a04f19b6d3";

namespace {
std::mutex g_instanceMutex;
CKeyCalculatorLib* g_instance = nullptr;

// The loader's reason without the path it begins with and without the
// loader's own wording around the system's text.
std::string LoaderWhat(const std::string& path, const std::string& loaderText) {
  std::string what = loaderText;
  const std::string prefix = path + ": ";
  // For path /x/g.so and text "/x/g.so: cannot open shared object file: No such file or
  // directory", only "No such file or directory" is left; an empty result becomes "cannot be
  // loaded".
  if (what.compare(0, prefix.size(), prefix) == 0) what = what.substr(prefix.size());
  for (const char* wording : {"cannot open shared object file: ", "cannot read file data: "}) {
    if (what.compare(0, std::strlen(wording), wording) == 0) what = what.substr(std::strlen(wording));
  }
  return what.empty() ? std::string("cannot be loaded") : what;
}
}  // namespace

CKeyCalculatorLib* CKeyCalculatorLib::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  // After DeleteInstance, the next call creates a new loader, which loads the library again.
  if (g_instance == nullptr) g_instance = new CKeyCalculatorLib();
  return g_instance;
}

void CKeyCalculatorLib::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

CKeyCalculatorLib::CKeyCalculatorLib() {
  // A failed load is not an error here; it is recorded, and GetKey retries it.
  std::lock_guard<std::mutex> lock(m_mutex);
  Load();
}

CKeyCalculatorLib::~CKeyCalculatorLib() {
  // Only a loaded module is released, since a failed Load holds none.
  if (m_hModule != nullptr) FreeLibrary(m_hModule);
}

bool CKeyCalculatorLib::Load() {
  CRegistry* registry = CRegistry::GetInstance();
  std::string path;
  // An empty path counts as unset.
  if (!registry->ReadString(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "DeviceGatecalcLib", path) ||
      path.empty()) {
    // An unreadable store says so; otherwise the value is not set.
    const std::string problem = plat::RegistryStoreProblem();
    // An empty problem text means the store was readable and the value is simply absent.
    if (!problem.empty()) {
      m_loadFailure.reason = tl::reason::RegistryStoreProblem(plat::RegistryStorePath(), problem);
      m_loadFailure.detail = "registry store " + problem + "; DeviceGatecalcLib not read";
    } else {
      m_loadFailure.reason = tl::reason::kKeyLibraryUnset;
      m_loadFailure.detail = m_loadFailure.reason;
    }
    return false;
  }
  std::string text;
  if (!registry->ReadString(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "HandshakeText", text) ||
      text.empty()) {
    text = kDefaultHandshakeText;
  }
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    const std::string loader = plat::LastLoadFailure();
    m_loadFailure.reason = tl::reason::KeyLibraryRefused(path, LoaderWhat(path, loader));
    m_loadFailure.detail = "key library " + path + " (DeviceGatecalcLib) cannot be loaded: " + loader;
    return false;
  }
  GetKeyFn fn = reinterpret_cast<GetKeyFn>(GetProcAddress(module, "GetKey"));
  if (fn == nullptr) {
    // Without GetKey the module is freed again, so a failed load keeps nothing loaded.
    FreeLibrary(module);
    m_loadFailure.reason = tl::reason::KeyLibraryWithoutGetKey(path);
    m_loadFailure.detail = "key library " + path + " (DeviceGatecalcLib) has no function GetKey";
    return false;
  }
  // The state is set only after every step has worked, and the recorded failure is cleared.
  m_hModule = module;
  m_pfnGetKey = fn;
  m_strHandshakeText = text;
  m_loadFailure = Failure();
  // The library's first call fixes its derivation to the handshake text.
  static const uint8_t kTestSeed[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint8_t key[20] = {0};
  // The call's result and the key it writes are discarded.
  m_pfnGetKey(m_strHandshakeText.c_str(), kTestSeed, key, 8);
  return true;
}

bool CKeyCalculatorLib::GetKey(const uint8_t* seed, uint8_t* key, Failure* failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null function means the last load failed, so the load is tried again here.
  if (m_pfnGetKey == nullptr && !Load()) {
    if (failure != nullptr) *failure = m_loadFailure;
    return false;
  }
  // The key goes out only when GetKey says it computed one: a failure may
  // leave the buffer unwritten.
  uint8_t computed[20] = {0};
  const int result = m_pfnGetKey(m_strHandshakeText.c_str(), seed, computed, 8);
  if (result != 0) {
    if (failure != nullptr) {
      failure->reason = tl::reason::KeyComputeFailed(result);
      failure->detail = failure->reason;
    }
    std::memset(computed, 0, sizeof(computed));
    return false;
  }
  // Only the 8 key bytes are copied out, and the work buffer is zeroed on both paths.
  std::memcpy(key, computed, 8);
  std::memset(computed, 0, sizeof(computed));
  return true;
}
