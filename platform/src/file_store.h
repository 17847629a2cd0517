// Whole-file reads and rewrites (through the one file writer) under a lock
// file, shared by the INI functions and the registry store.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/winapi.h"

class CCheckedFileWriter;

namespace plat {
namespace detail {

// Windows error code for an errno value of a file operation.
DWORD ErrorFromErrno(int err);

// Holds an exclusive flock on "<path>.lock" for its lifetime. The lock file
// is created when missing (its folder is not) with mode 0600, so that no
// other user can open it and hold the lock; one of ours that others may
// open is narrowed to 0600. When root creates it for a file that another
// user owns, it goes to that user, who must still be able to write. The wait
// for the lock is bounded: after kWaitMs the lock is not taken and Errno()
// is ETIMEDOUT.
class FileLock {
 public:
  static constexpr int kWaitMs = 5000;
  explicit FileLock(const std::string& path, int waitMs = kWaitMs);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Locked() const { return fd_ >= 0; }
  int Errno() const { return errno_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
};

// Reads a whole regular file through plat::ReadFileBytes
// (platform/file_reader.h: opened without blocking). Returns 0, or the errno
// (ENOENT for a missing file, EISDIR for a directory, EINVAL for any other
// file that is not a regular file, EFBIG for a file larger than maxSize),
// with *reason set when given. When st is given it receives the status of
// the opened file.
int ReadWholeFile(const std::string& path, std::string* content, size_t maxSize,
                  struct stat* st = nullptr, std::string* reason = nullptr);

// Writes content through a writer already open on path (its old content
// read with ReadCurrent) and commits; a writer that is not open (Open
// failed) gives its error. Returns 0 or the errno; the reason goes to
// standard error.
int CommitStoreFile(CCheckedFileWriter* writer, const std::string& path, const std::string& content);

// The file a write of path changes under the writer's link policy: 0 and
// *target, or the errno of a refused link (the reason on standard error).
int ResolveForWrite(const std::string& path, std::string* target);

}  // namespace detail
}  // namespace plat
