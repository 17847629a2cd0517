// Descriptors, positional copies and temporary names of the file writer.
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "file_writer_detail.h"

namespace fwdetail {

namespace {

// Room left for the target's name inside a temp name: the name limit minus the leading dot, the
// tag without its terminating nul and the random letters, so prefix plus letters fit in kMaxName.
constexpr size_t kTempNamePart = kMaxName - 1 - (sizeof kTempTag - 1) - kTempRandom;

// Runs a positional read or write until size bytes are done: EINTR is
// repeated, and a transfer of 0 bytes is EIO.
template <typename Buffer, typename Op>
bool PositionalAll(int fd, Buffer* data, size_t size, uint64_t offset, Op op) {
  // The offset advances with each partial transfer, and pread/pwrite never move the descriptor's
  // own file position.
  while (size > 0) {
    const ssize_t n = op(fd, data, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte transfer, such as a read past the end of the file, would otherwise loop forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// Each random byte picks a letter by its remainder modulo 62; for example, byte 200 gives index
// 14, 'o'.
std::string RandomLetters(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[32];
  // Requests longer than the buffer are cut to 32 letters.
  if (n > sizeof raw) n = sizeof raw;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(raw + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // No random source: the clock and the pid still make clashes rare,
      // and O_EXCL makes them harmless.
      for (; got < n; ++got) raw[got] = static_cast<unsigned char>(::rand() ^ ::getpid());
      break;
    }
    got += size_t(r);
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kLetters[raw[i] % (sizeof kLetters - 1)];
  return out;
}

}  // namespace

// Errno 0 is mapped to EIO so that a failure whose errno was cleared still gets a message.
std::string Errno(int err) { return std::strerror(err != 0 ? err : EIO); }

// Setting fd to -1 makes a second call do nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  return PositionalAll(fd, data, size, offset, ::pwrite);
}

bool PreadAll(int fd, char* data, size_t size, uint64_t offset) {
  return PositionalAll(fd, data, size, offset, ::pread);
}

// Copies in 256 KiB pieces by offset and returns 0 or the errno of the failing read or write;
// step(stepFd) runs after each piece.
int CopyBytes(int from, uint64_t fromOffset, int to, uint64_t toOffset, uint64_t size,
              void (*step)(int), int stepFd) {
  std::vector<char> buffer(256 * 1024);
  uint64_t done = 0;
  while (done < size) {
    const size_t n = size_t(std::min<uint64_t>(buffer.size(), size - done));
    if (!PreadAll(from, buffer.data(), n, fromOffset + done)) return errno;
    if (!PwriteAll(to, buffer.data(), n, toOffset + done)) return errno;
    done += n;
    if (step != nullptr) step(stepFd);
  }
  return 0;
}

// Reading the mask from /proc leaves it unchanged, unlike umask(); 022 is used when the file or
// its line is missing.
mode_t CurrentUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      // The value is octal text; for example, "\t0027" gives 027 after strtoul skips the leading
      // whitespace.
      mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  std::fclose(f);
  return mask;
}

uint64_t FileSizeLimit() {
  struct rlimit rl {};
  // An unreadable or unlimited limit gives UINT64_MAX, so no size check against it fails.
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(rl.rlim_cur);
}

// For example, "data.db" gives ".data.db" plus kTempTag; longer names are cut to kTempNamePart.
std::string TempPrefix(const std::string& name) {
  return "." + name.substr(0, std::min(name.size(), kTempNamePart)) + kTempTag;
}

// A match needs exactly kTempRandom letters after the prefix, all from the RandomLetters alphabet.
bool IsTempOf(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kTempRandom || entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int MakeTemp(int dir, const std::string& prefix, std::string* name) {
  // Only EEXIST leads to another of the 100 tries; any other open error ends at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string n = prefix + RandomLetters(kTempRandom);
    // O_EXCL makes a name clash fail instead of opening someone else's file, and 0600 keeps the
    // file private.
    const int fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // The flock marks it as a live writer's. Another writer's sweep of
    // left-overs may have taken the file between the open and the flock:
    // then it is (or is about to be) removed, and another name is taken.
    struct stat mine {};
    struct stat now {};
    // The flock must be won and the name must still point to this inode; otherwise the file is
    // closed and another name is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 &&
        ::fstatat(dir, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == now.st_dev &&
        mine.st_ino == now.st_ino) {
      *name = n;
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// The unlink happens only while the name still names fd's inode, so a file swapped in under that
// name stays.
void RemoveChecked(int folder, const std::string& name, int fd) {
  struct stat st {};
  struct stat now {};
  if (::fstat(fd, &st) == 0 && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)::unlinkat(folder, name.c_str(), 0);
  }
}

// Only regular, single-linked files of the effective user whose flock is free are removed; a live
// writer's temp holds its flock and is skipped.
void RemoveLeftovers(int dir, const std::string& prefix) {
  const uid_t me = ::geteuid();
  for (const std::string& n : NamesIn(dir, [&](const char* name) { return IsTempOf(name, prefix); })) {
    const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still the file that was checked (the name may have been swapped).
      RemoveChecked(dir, n, fd);
    }
    ::close(fd);
  }
}

// Pauses grow by one millisecond per try, up to 10 ms; the result is 0, EBUSY at the deadline, or
// flock's errno.
int LockWithin(int fd, int op, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int pauseMs = 1;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    if (pauseMs < 10) ++pauseMs;
  }
}

// Only when /proc/self/fd is missing is name opened instead of the pin; either way the result must
// be the regular file want, else EAGAIN.
int ReopenPinned(int pin, int dir, const std::string& name, const struct stat& want, int flags) {
  const std::string magic = "/proc/self/fd/" + std::to_string(pin);
  // O_NONBLOCK keeps the open from hanging on a FIFO; it is cleared once the file is known to be
  // regular.
  int fd = ::open(magic.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && ::access("/proc/self/fd", F_OK) != 0) {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// An empty result means the link could not be read or is not an absolute path.
std::string FolderText(int dir) {
  std::vector<char> buf(PATH_MAX + 1);
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0 || buf[0] != '/') return std::string();
  return std::string(buf.data(), size_t(n));
}

// For example, shown "/a/b.txt" with name "x" gives "/a/x"; shown without a slash gives just the
// name.
std::string Beside(const std::string& shown, const std::string& name) {
  const size_t slash = shown.rfind('/');
  return (slash == std::string::npos ? std::string() : shown.substr(0, slash + 1)) + name;
}

}  // namespace fwdetail
