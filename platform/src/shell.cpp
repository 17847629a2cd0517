// Shell facilities on Linux: administrator test, program start and
// elevation, special folders.
#include "platform/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so children get this process's environment.
extern char** environ;

namespace {

// -1 means no override; SetUserIsAdminForTest forces 0 or 1, and the atomic makes the value
// readable from any thread.
std::atomic<int> g_adminOverride{-1};

std::vector<std::string> SplitBlanks(const char* text) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::string current;
  for (const char* p = text; *p != '\0'; ++p) {
    // No quoting: "a \"b c\"" gives three parts.
    if (*p == ' ' || *p == '\t') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Full path of an executable found in PATH ("" when there is none).
std::string FindInPath(const std::string& name) {
  // A name with a slash is checked as given; an unset PATH falls back to "/usr/bin:/bin".
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty PATH entries are skipped instead of meaning the current directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs argv; returns the pid or -1 with errno.
pid_t Spawn(const std::vector<std::string>& args, const char* directory) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir = directory != nullptr ? plat::NativePath(directory) : std::string();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawn runs argv[0] as a path without searching PATH, so callers resolve it first; it
  // returns its error number, copied into errno.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Shell-style result: exit status, or 128 plus the signal number, so a kill by signal 9 gives
  // 137; -1 when waitpid fails.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

BOOL StartDetached(const std::vector<std::string>& args, const char* directory) {
  pid_t pid = Spawn(args, directory);
  if (pid < 0) {
    // Every spawn failure is reported as ERROR_FILE_NOT_FOUND.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The started program is reaped when it ends, never left as a zombie. The
  // reaper holds nothing but the pid and outlives this call: it is the one
  // thread that is not a worker, which is sound only in a program (never
  // in a library that can be unloaded under it).
  std::thread([pid] { WaitExit(pid); }).detach();
  return TRUE;
}

bool MakeDirs(const std::string& path) {
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    current = path.substr(0, next);
    // Creates each prefix in turn: "/a/b" tries "/a" then "/a/b", the empty first piece being
    // skipped; existing ones are accepted.
    if (!current.empty() && mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  // The final stat fails when a file stands where the directory should be.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty variable counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::string Home() { return EnvOr("HOME", "/root"); }

}  // namespace

namespace plat {
void SetUserIsAdminForTest(int value) { g_adminOverride = value; }
}  // namespace plat

BOOL IsUserAnAdmin() {
  int forced = g_adminOverride.load();
  if (forced >= 0) return forced != 0 ? TRUE : FALSE;
  // Without an override, admin means effective user id 0.
  return geteuid() == 0 ? TRUE : FALSE;
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
  if (info == nullptr || info->lpFile == nullptr || *info->lpFile == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No process handle is returned on any path.
  info->hProcess = nullptr;
  std::vector<std::string> args;
  args.push_back(plat::NativePath(info->lpFile));
  for (const std::string& a : SplitBlanks(info->lpParameters)) args.push_back(a);

  const bool runas = info->lpVerb != nullptr && std::strcmp(info->lpVerb, "runas") == 0;
  // A plain start, or runas by an administrator, starts the program directly without waiting for
  // it.
  if (!runas || IsUserAnAdmin()) {
    // A verb other than null, "open" or "runas" is refused.
    if (info->lpVerb != nullptr && !runas && std::strcmp(info->lpVerb, "open") != 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    std::string exe = FindInPath(args[0]);
    if (exe.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    args[0] = exe;
    return StartDetached(args, info->lpDirectory);
  }

  // The elevation helper comes from TIDELINK_ELEVATOR or defaults to pkexec, searched in PATH; the
  // target itself is not searched here.
  std::string helper = FindInPath(EnvOr("TIDELINK_ELEVATOR", "pkexec"));
  if (helper.empty()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  args.insert(args.begin(), helper);
  pid_t pid = Spawn(args, info->lpDirectory);
  if (pid < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Unlike the direct start, this waits for the helper to end.
  int code = WaitExit(pid);
  // Exit code 126 becomes ERROR_CANCELLED; 127 or a failed wait becomes ERROR_ACCESS_DENIED; any
  // other code, non-zero included, counts as success.
  if (code == 126) {
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  if (code == 127 || code < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  const bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  std::string folder;
  // The low byte picks the folder; CSIDL_FLAG_CREATE asks for it to be created.
  switch (csidl & 0xFF) {
    case CSIDL_PERSONAL:
      folder = Home() + "/Documents";
      break;
    case CSIDL_APPDATA:
      folder = EnvOr("XDG_CONFIG_HOME", Home() + "/.config");
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = EnvOr("XDG_DATA_HOME", Home() + "/.local/share");
      break;
    case CSIDL_COMMON_APPDATA:
      folder = "/var/lib";
      break;
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
      folder = "/opt";
      break;
    case CSIDL_COMMON_DOCUMENTS:
      folder = EnvOr("TIDELINK_PUBLIC_DOCUMENTS", "/var/lib/tidelink/public");
      break;
    default:
      path[0] = '\0';
      return E_INVALIDARG;
  }
  // The check leaves room for the NUL in a MAX_PATH buffer.
  if (folder.size() >= MAX_PATH) {
    path[0] = '\0';
    return E_FAIL;
  }
  if (create && !MakeDirs(folder)) {
    path[0] = '\0';
    return E_FAIL;
  }
  // Copies the terminating NUL too.
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return S_OK;
}

BOOL PathFileExistsA(LPCSTR path) {
  if (path == nullptr) return FALSE;
  struct stat st;
  // stat follows links, so a dangling link gives FALSE; files and directories both count.
  return stat(plat::NativePath(path).c_str(), &st) == 0 ? TRUE : FALSE;
}
