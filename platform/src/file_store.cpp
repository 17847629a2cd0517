// Whole-file reads and atomic rewrites under a lock file.
#include "file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace plat {
namespace detail {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EFBIG:
      return ERROR_INVALID_DATA;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    default:
      return ERROR_WRITE_FAULT;
  }
}

FileLock::FileLock(const std::string& path, int waitMs) {
  const std::string lockPath = path + ".lock";
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file that root made for us may be read-only to us; flock does
    // not need write access.
    fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) {
    errno_ = errno;
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    const uid_t me = ::geteuid();
    if (st.st_uid == me && (st.st_mode & 077) != 0) ::fchmod(fd_, 0600);
    struct stat target {};
    if (me == 0 && st.st_uid == 0 && ::stat(path.c_str(), &target) == 0 && target.st_uid != 0)
      if (::fchown(fd_, target.st_uid, static_cast<gid_t>(-1)) != 0) {
        // The owner of the file then cannot take the lock; root still can.
      }
  }
  // Bounded wait: whoever holds the lock (another writer, or a process that
  // never lets go) cannot stall this writer for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int pauseMs = 1;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      errno_ = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    if (pauseMs < 10) ++pauseMs;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

int ReadWholeFile(const std::string& path, std::string* content, size_t maxSize, struct stat* st) {
  content->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat local {};
  if (::fstat(fd, &local) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (st != nullptr) *st = local;
  if (!S_ISREG(local.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (content->size() + static_cast<size_t>(n) > maxSize) {
      ::close(fd);
      content->clear();
      return EFBIG;
    }
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

namespace {
// The process umask, read without changing it (umask() would briefly set it
// for every thread of the process).
mode_t CurrentUmask() {
  std::string status;
  if (ReadWholeFile("/proc/self/status", &status, 1 << 20) == 0) {
    const size_t pos = status.find("\nUmask:");
    if (pos != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status.c_str() + pos + 8, nullptr, 8)) & 0777;
    }
  }
  return 022;
}
}  // namespace

std::string ResolveForWrite(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      std::string out(real);
      ::free(real);
      return out;
    }
  }
  return path;
}

int WriteFileAtomically(const std::string& path, const std::string& content, mode_t newMode,
                        bool applyUmask) {
  mode_t mode = newMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (applyUmask) {
    mode = newMode & ~CurrentUmask();
  }

  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  const std::string tmpPath(name.data());

  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpPath.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmpPath.c_str());
  return err;
}

}  // namespace detail
}  // namespace plat
