// LoadLibraryA / GetProcAddress / FreeLibrary over dlopen.
#include <dlfcn.h>

#include <cctype>
#include <string>

#include "platform/winapi.h"

namespace {
// Per thread, as the last error code.
thread_local std::string t_loadFailure;

// Compares the last four characters without regard to case, so "a.DLL" and "a.dll" both match.
// Names shorter than four characters never match.
bool EndsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string tail = name.substr(name.size() - 4);
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'd' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'l' &&
         std::tolower(static_cast<unsigned char>(tail[3])) == 'l';
}
}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    t_loadFailure = "no file name given";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string path = plat::NativePath(fileName);
  // RTLD_NOW binds every symbol at load time, so a missing dependency fails here rather than at a
  // later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string why;
  if (module == nullptr) {
    const char* err = dlerror();
    why = err != nullptr ? err : "unknown error";
    // Fallback: a failing "x/foo.dll" is tried again as "x/foo.so". Both loader messages are kept,
    // joined by "; ", so the failure text names both attempts.
    if (EndsWithDll(path)) {
      const std::string soPath = path.substr(0, path.size() - 4) + ".so";
      module = dlopen(soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        err = dlerror();
        why += std::string("; ") + (err != nullptr ? err : "unknown error");
      }
    }
  }
  // On success the record is cleared just below. LastLoadFailure therefore gives the text of this
  // thread's latest LoadLibraryA call, empty when that call succeeded.
  t_loadFailure = why;
  if (module == nullptr) {
    OutputDebugStringA(("LoadLibraryA(" + path + ") failed: " + why + "\n").c_str());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  t_loadFailure.clear();
  return static_cast<HMODULE>(module);
}

std::string plat::LastLoadFailure() { return t_loadFailure; }

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    // When both arguments are null, the null module decides the error code.
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dlerror();
  void* sym = dlsym(module, procName);
  if (sym == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The object-to-function pointer conversion that POSIX guarantees for dlsym.
  FARPROC proc;
  static_assert(sizeof(proc) == sizeof(sym), "function and object pointers differ in size");
  __builtin_memcpy(&proc, &sym, sizeof(proc));
  return proc;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A nonzero dlclose result is reported as an invalid handle, the same code as a null module.
  if (dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
