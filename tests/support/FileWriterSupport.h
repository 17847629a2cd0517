// Helpers of the file-writer tests (the writer's table and the callers'
// end-to-end cases): another user (the tests run as root), a full disk by
// RLIMIT_FSIZE, and a folder listing to find left-over temporary files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Timing.h"
#include "platform/checked_file_writer.h"

namespace fwtest {

// The uid/gid of "another user" (nobody).
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

inline bool IsRoot() { return ::geteuid() == 0; }

inline bool BecomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

inline bool BecomeOtherUser() { return BecomeUser(kOtherUid, kOtherGid); }

// The folder where the writer keeps the old content of an in-place write
// for a uid, and the name of the copy of a file there (its device and
// inode in hex).
inline std::string KeepFolderOf(uid_t uid) { return "/var/tmp/tidelink-keep-" + std::to_string(uid); }

inline std::string KeepNameOf(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

// Removes the kept copy of the file that was at path (st as it was) from
// the keep folder of uid, only when the copy names that path and is still
// the file opened: a test never removes a copy another test's file got
// under the same number meanwhile.
inline void RemoveKeptCopyOf(uid_t uid, const struct stat& st, const std::string& path) {
  const std::string copy = KeepFolderOf(uid) + "/" + KeepNameOf(st);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string head(8192, '\0');
  const ssize_t n = ::pread(fd, &head[0], head.size(), 0);
  struct stat held {};
  struct stat now {};
  if (n > 0 && head.find(path) != std::string::npos && ::fstat(fd, &held) == 0 &&
      ::lstat(copy.c_str(), &now) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
    ::unlink(copy.c_str());
  }
  ::close(fd);
}

inline struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Another user who can only read path holds an flock on it (op: LOCK_SH
// or LOCK_EX) in a child process, from Held() until the object goes.
class ReaderFlock {
 public:
  ReaderFlock(const std::string& path, int op) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    char c = 0;
    if (!BecomeOtherUser()) ::_exit(3);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, op) != 0 || ::write(ready_[1], "h", 1) != 1 || ::read(release_[0], &c, 1) < 0) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  // Whether the child holds the flock now.
  bool Held() {
    char c = 0;
    return pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
  }
  // Lets the child go; true when it held the flock and ended cleanly.
  bool Release() {
    if (pid_ <= 0) return false;
    int status = 0;
    const bool sent = ::write(release_[1], "r", 1) == 1;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return sent && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~ReaderFlock() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ReaderFlock(const ReaderFlock&) = delete;
  ReaderFlock& operator=(const ReaderFlock&) = delete;

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// Forks a child that writes content to path with the file writer in 1 MiB
// pieces and commits, at nice level niceness (0: as the caller). The
// child's exit status: 0 committed, 2 Open, 3 Write, 4 Commit failed. The
// child's pid, or -1 when fork failed.
inline pid_t ForkWriter(const std::string& path, const std::string& content, int niceness = 0) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (niceness != 0) (void)::setpriority(PRIO_PROCESS, 0, niceness);
  CCheckedFileWriter w;
  if (!w.Open(path)) ::_exit(2);
  for (size_t at = 0; at < content.size(); at += 1u << 20) {
    const size_t n = content.size() - at < (1u << 20) ? content.size() - at : (1u << 20);
    if (!w.Write(content.data() + at, n)) ::_exit(3);
  }
  ::_exit(w.Commit() ? 0 : 4);
}

// Waits for a child with a bound that only a hang reaches; false (and the
// child killed) when it did not end.
inline bool WaitChild(pid_t pid, int* status, int limitMs = testsupport::kHangMs) {
  const bool ended = testsupport::WaitUntil([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, limitMs, 1);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
  }
  return ended;
}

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
