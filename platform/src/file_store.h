// Whole-file reads and atomic rewrites under a lock file, shared by the INI
// functions and the registry store.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/winapi.h"

namespace plat {
namespace detail {

// Windows error code for an errno value of a file operation.
DWORD ErrorFromErrno(int err);

// Holds an exclusive flock on "<path>.lock" for its lifetime. The lock file
// is created (mode 0666 less the umask) when missing; its folder is not.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Locked() const { return fd_ >= 0; }
  int Errno() const { return errno_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
};

// Reads a whole file. Returns 0, or the errno (ENOENT for a missing file,
// EFBIG for a file larger than maxSize). When st is given it receives the
// status of the opened file.
int ReadWholeFile(const std::string& path, std::string* content, size_t maxSize,
                  struct stat* st = nullptr);

// Writes content to a temporary file in the folder of path, flushes it to
// disk and renames it over path, so a reader sees the old or the new file and
// never a part. An existing file keeps its mode; a new one gets newMode
// (honouring the umask when applyUmask is true). Returns 0 or the errno.
int WriteFileAtomically(const std::string& path, const std::string& content, mode_t newMode,
                        bool applyUmask);

// The path a write should replace: the target of a symbolic link, else path.
std::string ResolveForWrite(const std::string& path);

}  // namespace detail
}  // namespace plat
