// The writers' lock of a file: a lock file only the file's writers can open
// (rule in file_writer_detail.h, WritersLock).
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "file_writer_detail.h"

namespace fwdetail {

namespace {

// Why a wait for the lock ended with EBUSY, in true words.
std::string BusyText(const std::string& shown, int waitMs, bool onFile) {
  return shown + (onFile ? " is locked by another process that has it open (waited "
                         : " is being written by another writer of this user (waited ") +
         std::to_string(waitMs) + " ms)";
}

// Opens (or makes) the lock file name in folder: 0600, the caller's, a
// regular file with one link. The descriptor or -1 with errno.
int OpenLockFile(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if (st.st_nlink == 0) {
    // Removed by a holder that let go, between the open and the look.
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;
}

}  // namespace

int WritersLock::TakeOnFile(int pin, int dir, const std::string& name, const struct stat& st, int op,
                            int waitMs, const std::string& shown, std::string* why) {
  // A descriptor of the file itself: for reading, else (no read bit) for writing.
  fd_ = ReopenPinned(pin, dir, name, st, O_RDONLY);
  if (fd_ < 0 && errno == EACCES) fd_ = ReopenPinned(pin, dir, name, st, O_WRONLY);
  const int err = fd_ < 0 ? errno : LockWithin(fd_, op, waitMs);
  if (err == 0) return 0;
  CloseFd(fd_);
  if (err == EAGAIN) *why = shown + " changed while it was opened";
  else if (err == EBUSY) *why = BusyText(shown, waitMs, true);
  else *why = "cannot lock " + shown + ": " + Errno(err);
  return err;
}

int WritersLock::Acquire(const std::string& keepName, int dir, const std::string& besideName, int op,
                         int waitMs, const std::string& shown, std::string* why) {
  Release();
  std::string folderWhy;
  folder_ = KeepFolder(true, &folderWhy);
  keepFolder_ = folder_ >= 0;
  if (keepFolder_) {
    lockName_ = keepName;
  } else {
    folder_ = dir;
    lockName_ = besideName;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    fd_ = OpenLockFile(folder_, lockName_);
    if (fd_ < 0 && errno == EAGAIN) continue;
    if (fd_ < 0) {
      const int err = errno;
      if (!keepFolder_) {
        lockName_.clear();
        folder_ = -1;
        return kNoPlace;
      }
      *why = "cannot lock " + shown + " (" + KeepFolderText() + "/" + lockName_ + "): " + Errno(err);
      Release();
      return err;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int err = LockWithin(fd_, op, left.count() > 0 ? int(left.count()) : 0);
    if (err != 0) {
      *why = err == EBUSY ? BusyText(shown, waitMs, false) : "cannot lock " + shown + ": " + Errno(err);
      Release();
      return err;
    }
    // Still the lock file at the name: a holder that let go may have
    // removed it, and a new one is then the lock.
    struct stat held {};
    struct stat now {};
    if (::fstat(fd_, &held) == 0 &&
        ::fstatat(folder_, lockName_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      return 0;
    }
    CloseFd(fd_);
  }
}

int WritersLock::Take(int pin, int dir, const std::string& name, const struct stat& st, int op, int waitMs,
                      const std::string& shown, std::string* why) {
  const int err = Acquire(KeepName(st) + ".lock", dir, TempPrefix(name) + "lock", op, waitMs, shown, why);
  // Neither private place takes the lock: the file itself holds it.
  if (err == kNoPlace) return TakeOnFile(pin, dir, name, st, op, waitMs, shown, why);
  return err;
}

int WritersLock::TakeForName(int dir, const std::string& name, int waitMs, const std::string& shown,
                             std::string* why) {
  struct stat ds {};
  if (::fstat(dir, &ds) != 0) {
    const int err = errno;
    *why = "cannot lock " + shown + ": " + Errno(err);
    return err;
  }
  // FNV-1a of the name: one lock per name in one folder.
  uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
  char key[32];
  std::snprintf(key, sizeof key, ".%016llx.rmw", static_cast<unsigned long long>(hash));
  const int err = Acquire(KeepName(ds) + key, dir, TempPrefix(name) + "rmw", LOCK_EX, waitMs, shown, why);
  if (err == kNoPlace) *why = "no private place for the lock of " + shown;
  return err;
}

void WritersLock::Release() {
  if (fd_ >= 0 && !lockName_.empty() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    // Nobody else holds it: the file goes (a waiter who opened it sees the
    // name gone and makes a new one).
    RemoveChecked(folder_, lockName_, fd_);
  }
  CloseFd(fd_);
  if (keepFolder_) CloseFd(folder_);
  folder_ = -1;
  keepFolder_ = false;
  lockName_.clear();
}

}  // namespace fwdetail
