/*
 * Opens a path for reading only when it names a regular file, and reads such a file whole up to a
 * size cap. OpenFileForRead opens without blocking and checks the type with fstat on the open
 * descriptor. It then switches the descriptor back to blocking mode. ReadFileBytes builds on it
 * and reads 64 KiB pieces until end of file. Failures leave the cause in errno or return it, and
 * fill an optional "path: cause" reason.
 */
#include "platform/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

const char* KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

void SetReason(std::string* reason, const std::string& path, const std::string& what) {
  if (reason != nullptr) *reason = path + ": " + what;
}

}  // namespace

int OpenFileForRead(const std::string& path, std::string* reason, struct stat* st) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one; O_NOCTTY: a terminal never becomes ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetReason(reason, path, std::strerror(err));
    // SetReason and strerror may change errno, so the saved value is put back for the caller.
    errno = err;
    return -1;
  }
  struct stat local {};
  // The type is checked on the opened descriptor, not by path again, so the file checked is the
  // one that is read.
  if (::fstat(fd, &local) != 0) {
    const int err = errno;
    ::close(fd);
    SetReason(reason, path, std::strerror(err));
    errno = err;
    return -1;
  }
  if (!S_ISREG(local.st_mode)) {
    ::close(fd);
    SetReason(reason, path, std::string("not a regular file (") + KindText(local.st_mode) + ")");
    // A directory gives EISDIR; any other kind that is not a regular file gives kNotRegularFile.
    errno = S_ISDIR(local.st_mode) ? EISDIR : kNotRegularFile;
    return -1;
  }
  // A regular file reads the same either way; blocking mode keeps stream
  // readers of the descriptor simple.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st != nullptr) *st = local;
  return fd;
}

int ReadFileBytes(const std::string& path, std::string* content, size_t maxSize,
                  std::string* reason, struct stat* st) {
  content->clear();
  const int fd = OpenFileForRead(path, reason, st);
  // The open failure's errno becomes the return value, and the reason is already set.
  if (fd < 0) return errno;
  char buf[65536];
  int result = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      SetReason(reason, path, std::strerror(result));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so content never grows past maxSize. With maxSize 100000, a
    // 131072-byte file fails on its second piece (65536 + 65536 > 100000), while a file of exactly
    // 100000 bytes is read whole.
    if (content->size() + static_cast<size_t>(n) > maxSize) {
      result = EFBIG;
      SetReason(reason, path, "larger than " + std::to_string(maxSize) + " bytes");
      break;
    }
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After any failure the caller gets no partial content.
  if (result != 0) content->clear();
  return result;
}

}  // namespace plat
