// Helpers of the file-writer tests (the writer's table and the callers'
// end-to-end cases): another user (the tests run as root), a full disk by
// RLIMIT_FSIZE, and a folder listing to find left-over temporary files.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace fwtest {

// The uid/gid of "another user" (nobody).
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

inline bool IsRoot() { return ::geteuid() == 0; }

// Runs fn in a child process as the other user; its result (true/false)
// comes back; false also when the child could not become that user.
inline bool RunAsOtherUser(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(3);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file size limit for the life of the object (a "full disk" for every
// write past it); SIGXFSZ is ignored meanwhile, so a write fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  struct sigaction previous_ {};
};

// The names in a folder (without "." and "..").
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Whether a name in the folder looks like a left-over temporary file.
inline bool HasTemporary(const std::string& folder) {
  for (const std::string& n : Names(folder)) {
    if (n.find(".tmp") != std::string::npos || n.find("tl_stage") != std::string::npos) return true;
  }
  return false;
}

}  // namespace fwtest
