// Whole-file reads and atomic rewrites under a lock file.
#include "file_store.h"

#include "platform/file_reader.h"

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
#include <cstdio>

#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"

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
    case ELOOP:
    case EEXIST:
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
  // The lock file's folders are walked by descriptor, as the writer walks
  // the file's.
  const std::string lockPath = path + ".lock";
  fd_ = OpenInCheckedFolder(lockPath, O_RDWR | O_CREAT | O_NONBLOCK, 0600, nullptr);
  if (fd_ < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file that root made for us may be read-only to us; flock does
    // not need write access.
    fd_ = OpenInCheckedFolder(lockPath, O_RDONLY | O_NONBLOCK, 0, nullptr);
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

int ReadWholeFile(const std::string& path, std::string* content, size_t maxSize, struct stat* st,
                  std::string* reason) {
  // Opened without blocking and only as a regular file (a FIFO at the path
  // never holds the caller).
  return plat::ReadFileBytes(path, content, maxSize, reason, st);
}

int CommitStoreFile(CCheckedFileWriter* writer, const std::string& path, const std::string& content) {
  if (writer->IsOpen() && writer->Write(content.data(), content.size()) && writer->Commit()) return 0;
  writer->Abort();
  std::fprintf(stderr, "tidelink: not writing %s: %s\n", path.c_str(), writer->ErrorText().c_str());
  return writer->Error() != 0 ? writer->Error() : EIO;
}

int ResolveForWrite(const std::string& path, std::string* target) {
  std::string why;
  const int err = CCheckedFileWriter::ResolveTarget(path, target, &why);
  if (err != 0) std::fprintf(stderr, "tidelink: not writing %s: %s\n", path.c_str(), why.c_str());
  return err;
}

}  // namespace detail
}  // namespace plat
