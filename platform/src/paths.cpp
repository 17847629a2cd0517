// Path joining, the running program's path and the host program's folder.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/winapi.h"

namespace {
// Path of the running executable, or "" when it cannot be read.
std::string ExecutablePath() {
  // readlink neither ends the text with a zero nor reports truncation, so a result filling the
  // buffer may be cut: the buffer doubles, up to four tries at 1, 2, 4 and 8 times PATH_MAX, and
  // then gives up with "".
  std::string buf(PATH_MAX, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return std::string();
}

// An unset or empty variable means no override; trailing slashes are dropped, but "/" is kept.
std::string HostDirOverride() {
  const char* v = std::getenv("TIDELINK_HOST_DIR");
  if (v == nullptr || *v == '\0') return std::string();
  std::string dir = plat::NativePath(v);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// "prog" gives ".", "/prog" gives "/", "/opt/x/prog" gives "/opt/x".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

namespace plat {

std::string NativePath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Backslashes become slashes and runs of slashes collapse: "a\" joined with "/b" is "a///b", then
// "a/b".
std::string JoinPath(const std::string& a, const std::string& b) {
  std::string joined;
  if (a.empty()) {
    joined = b;
  } else if (b.empty()) {
    joined = a;
  } else {
    joined = a + "/" + b;
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// The override wins, then the executable's folder, then "." when the executable path cannot be
// read.
std::string HostProgramFolder() {
  std::string dir = HostDirOverride();
  if (!dir.empty()) return dir;
  const std::string exe = ExecutablePath();
  if (exe.empty()) return std::string(".");
  return FolderOf(exe);
}

}  // namespace plat

// Only a null module, the running program, is served. With an override the name is the override
// folder plus the executable's base name. Text longer than size - 1 is cut, ended with a zero and
// its copied length returned, with no error set.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (module != nullptr || fileName == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string exe = ExecutablePath();
  if (exe.empty()) {
    fileName[0] = '\0';
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string path = exe;
  const std::string dir = HostDirOverride();
  if (!dir.empty()) path = (dir == "/" ? dir : dir + "/") + BaseNameOf(exe);
  const size_t n = path.size() < size - 1 ? path.size() : size - 1;
  std::memcpy(fileName, path.data(), n);
  fileName[n] = '\0';
  return static_cast<DWORD>(n);
}
