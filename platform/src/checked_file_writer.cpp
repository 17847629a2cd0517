// The one file writer (policy in platform/checked_file_writer.h).
#include "platform/checked_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/winapi.h"

namespace {

constexpr size_t kMaxName = 255;
// ".<name>.tmp-tl-XXXXXX": what the writer recognises as its temporary file.
const char kTempTag[] = ".tmp-tl-";
constexpr size_t kTempRandom = 6;
constexpr size_t kTempNamePart = kMaxName - 1 - (sizeof kTempTag - 1) - kTempRandom;
constexpr int kMaxLinks = 40;
// The copy of the old content of an in-place write: its header.
// Version 2 holds the path the file was written through (after the
// header), so that a sweep can tell a copy whose file is gone; version 1
// copies are still put back.
const char kKeepMagicV1[8] = {'T', 'L', 'K', 'E', 'E', 'P', '1', '\n'};
const char kKeepMagic[8] = {'T', 'L', 'K', 'E', 'E', 'P', '2', '\n'};
constexpr uint32_t kKeepMaxPath = 4096;
struct KeepHeader {
  char magic[8];
  uint64_t dev;
  uint64_t ino;
  int64_t birthSec;  // 0: unknown
  uint32_t birthNsec;
  uint32_t pathSize; // bytes of path after the header (version 1: 0)
  uint64_t size;     // bytes of old content after the path
};
// A change of the file later than this after the writer's last step makes
// a kept copy stale.
constexpr int64_t kKeepSlackNs = 2000000000LL;

std::string Errno(int err) { return std::strerror(err != 0 ? err : EIO); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs a positional read or write until size bytes are done: EINTR is
// repeated, and a transfer of 0 bytes is EIO.
template <typename Buffer, typename Op>
bool PositionalAll(int fd, Buffer* data, size_t size, uint64_t offset, Op op) {
  while (size > 0) {
    const ssize_t n = op(fd, data, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  return PositionalAll(fd, data, size, offset, ::pwrite);
}

bool PreadAll(int fd, char* data, size_t size, uint64_t offset) {
  return PositionalAll(fd, data, size, offset, ::pread);
}

// Copies size bytes from one descriptor to another, both from offset 0
// (from may start at fromOffset); after each piece step() runs.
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

// The process umask, read without changing it (umask() would set it for
// every thread for a moment).
mode_t CurrentUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// The process's file size limit (UINT64_MAX when none).
uint64_t FileSizeLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(rl.rlim_cur);
}

std::string RandomLetters(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[32];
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

// The name part of the temporary files of name: never so long that the
// temporary name passes the name limit.
std::string TempPrefix(const std::string& name) {
  return "." + name.substr(0, std::min(name.size(), kTempNamePart)) + kTempTag;
}

bool IsTempOf(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kTempRandom || entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Creates a temporary file of prefix in dir (0600, O_EXCL, never through a
// link) and takes its flock, which marks it as a live writer's. Returns the
// descriptor and *name, or -1 with errno.
int MakeTemp(int dir, const std::string& prefix, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string n = prefix + RandomLetters(kTempRandom);
    const int fd = ::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    (void)::flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
    *name = n;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Removes the caller's own temporary files of prefix in dir that no live
// writer holds (left by a killed process). Never one of another user, one
// with other links or anything but a regular file.
// The names in dir that `wanted` takes, listed through a descriptor of its
// own (dir's offset is left alone); none when dir cannot be listed.
template <typename Wanted>
std::vector<std::string> NamesIn(int dir, Wanted wanted) {
  std::vector<std::string> found;
  const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return found;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return found;
  }
  while (dirent* e = ::readdir(d)) {
    if (wanted(e->d_name)) found.push_back(e->d_name);
  }
  ::closedir(d);
  return found;
}

void RemoveLeftovers(int dir, const std::string& prefix) {
  const uid_t me = ::geteuid();
  for (const std::string& n :
       NamesIn(dir, [&](const char* name) { return IsTempOf(name, prefix); })) {
    const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      // Still the file that was checked (the name may have been swapped).
      if (::fstatat(dir, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
          now.st_ino == st.st_ino) {
        (void)::unlinkat(dir, n.c_str(), 0);
      }
    }
    ::close(fd);
  }
}

// Where a path leads under the link policy: the folder's descriptor and the
// name in it.
struct Place {
  int dir = -1;              // O_RDONLY when readable, else O_PATH
  bool dirReadable = false;
  std::string name;
  std::string shown;         // the path as a text
  bool exists = false;
  bool viaLink = false;      // the last name was a link that was followed
  struct stat st {};
  int pin = -1;              // O_PATH of the file found: its number stays its own
  ~Place() {
    CloseFd(dir);
    CloseFd(pin);
  }
};

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

void Split(const std::string& text, std::deque<std::string>* out, bool front) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  if (front) {
    out->insert(out->begin(), parts.begin(), parts.end());
  } else {
    out->insert(out->end(), parts.begin(), parts.end());
  }
}

bool LinkTrusted(const struct stat& st, uid_t me) { return st.st_uid == me || st.st_uid == 0; }

// Walks path one name at a time from a folder descriptor. 0, or the errno
// with *why.
// missingFolders: a missing folder of the path ends the walk with the rest
// of the path as text (for a name that is made later, folders included).
// followLast false: a link at the last name is the place found, not followed.
int Walk(const std::string& given, Place* out, std::string* why, bool missingFolders = false,
         bool followLast = true) {
  const std::string path = plat::NativePath(given);
  auto refuse = [&](int err, const std::string& text) {
    // Each refusal ends in the errno's text.
    const std::string reason = Errno(err);
    *why = text;
    if (text.size() < reason.size() || text.compare(text.size() - reason.size(), reason.size(), reason) != 0) {
      *why += ": " + reason;
    }
    return err;
  };
  if (path.empty()) return refuse(ENOENT, "no file name");
  if (path.back() == '/') return refuse(EISDIR, given + " names a folder: " + Errno(EISDIR));
  const uid_t me = ::geteuid();
  std::deque<std::string> todo;
  Split(path, &todo, false);
  std::string folder = path[0] == '/' ? "/" : "";
  int cur = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return refuse(errno, "cannot open the folder of " + given + ": " + Errno(errno));
  struct Closer {
    int& fd;
    ~Closer() { CloseFd(fd); }
  } closeCur{cur};
  if (todo.empty()) return refuse(EISDIR, given + " is a folder: " + Errno(EISDIR));
  int hops = 0;
  bool lastIsLink = false;  // the last name came from a followed link
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    const bool last = todo.empty();
    if (name.size() > kMaxName) return refuse(ENAMETOOLONG, given + ": " + Errno(ENAMETOOLONG));
    const int fd = ::openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && last) {
        if (lastIsLink) return refuse(ELOOP, given + " is a dangling symbolic link");
        out->name = name;
        out->shown = Join(folder, name);
        out->exists = false;
        break;
      }
      if (err == ENOENT && missingFolders) {
        std::string rest = Join(folder, name);
        for (const std::string& more : todo) rest = Join(rest, more);
        out->shown = hops == 0 ? path : rest;
        out->exists = false;
        return 0;
      }
      return refuse(err, "cannot open " + Join(folder, name) + ": " + Errno(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return refuse(err, "cannot look at " + Join(folder, name) + ": " + Errno(err));
    }
    if (S_ISLNK(st.st_mode) && !(last && !followLast)) {
      if (++hops > kMaxLinks) {
        ::close(fd);
        return refuse(ELOOP, given + " is a chain of too many links");
      }
      // The owner checked and the text followed are those of one link.
      if (!LinkTrusted(st, me)) {
        ::close(fd);
        return refuse(ELOOP, Join(folder, name) + " is a symbolic link owned by another user");
      }
      std::vector<char> buf(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size() - 1);
      const int err = errno;
      ::close(fd);
      if (n < 0) return refuse(err, "cannot read the link " + Join(folder, name) + ": " + Errno(err));
      const std::string text(buf.data(), size_t(n));
      if (text.empty()) return refuse(ELOOP, given + " is a dangling symbolic link");
      if (last) lastIsLink = true;
      if (text[0] == '/') {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return refuse(errno, "cannot open /: " + Errno(errno));
        CloseFd(cur);
        cur = root;
        folder = "/";
      }
      Split(text, &todo, true);
      if (todo.empty()) {
        // The last name is a link to "/" or ".": a folder.
        return refuse(EISDIR, given + " is a folder: " + Errno(EISDIR));
      }
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        return refuse(ENOTDIR, Join(folder, name) + ": " + Errno(ENOTDIR));
      }
      CloseFd(cur);
      cur = fd;
      folder = Join(folder, name);
      continue;
    }
    out->pin = fd;
    out->name = name;
    out->shown = Join(folder, name);
    out->exists = true;
    out->st = st;
    if (lastIsLink && st.st_uid != me) {
      return refuse(ELOOP, given + " is a symbolic link to a file of another user");
    }
    break;
  }
  out->viaLink = lastIsLink;
  if (!lastIsLink && hops == 0) out->shown = path;
  // The folder as a descriptor that can be listed and synced, when it may be read.
  const int readable = ::openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) {
    out->dir = readable;
    out->dirReadable = true;
  } else {
    out->dir = cur;
    cur = -1;
  }
  return 0;
}

// ---- locks on the destination

// Takes an flock (op: LOCK_SH or LOCK_EX) on fd, waiting at most waitMs.
// 0, or EBUSY when another holder kept it that long, or the errno.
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

// Opens again the file pinned (O_PATH) at Open, by its descriptor, not by
// its name: through /proc/self/fd, else (no /proc) by its name in dir. In
// both cases it must be the pinned file (device and inode) and a regular
// file. Returns the descriptor (blocking) or -1 with errno.
int ReopenPinned(int pin, int dir, const std::string& name, const struct stat& want, int flags) {
  const std::string magic = "/proc/self/fd/" + std::to_string(pin);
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

// A descriptor of the pinned file to hold its lock on: for reading, else
// (a file of the caller's without a read bit) for writing.
int OpenForLock(int pin, int dir, const std::string& name, const struct stat& want) {
  int fd = ReopenPinned(pin, dir, name, want, O_RDONLY);
  if (fd < 0 && errno == EACCES) fd = ReopenPinned(pin, dir, name, want, O_WRONLY);
  return fd;
}

// ---- the kept copy of an in-place write

// The copy's name in the private folder: the file's device and inode in hex.
std::string KeepName(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

// The copy's name beside the destination, when the private folder cannot
// be trusted: ".<name>.tmp-tl-keep" (within the name limit).
std::string BesideKeepName(const std::string& name) { return TempPrefix(name) + "keep"; }

bool IsKeepName(const std::string& n) {
  const size_t dash = n.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == n.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (i == dash) continue;
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return true;
}

// A temporary file of the private folder: ".<keep name>.tmp-tl-XXXXXX".
bool IsKeepTemp(const std::string& n) {
  const size_t tag = n.rfind(kTempTag);
  if (n.empty() || n[0] != '.' || tag == std::string::npos) return false;
  return IsKeepName(n.substr(1, tag - 1)) && IsTempOf(n, n.substr(0, tag) + kTempTag);
}

int ReadKeepHeader(int keep, const struct stat& ks, KeepHeader* h, std::string* path);

// Removes an entry of the private folder (by name, checked to be still fd).
void RemoveChecked(int folder, const std::string& n, int fd) {
  struct stat st {};
  struct stat now {};
  if (::fstat(fd, &st) == 0 && ::fstatat(folder, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)::unlinkat(folder, n.c_str(), 0);
  }
}

// Sweeps the private folder of what killed writes of the caller left: a
// temporary copy that no live writer holds, and a kept copy no live writer
// holds whose file is no longer at the path it was written through (its
// file cannot be put back any more: the next Open of a file still there
// puts it back instead). Only the caller's own regular files are touched.
void SweepKeepFolder(int folder) {
  const std::vector<std::string> found = NamesIn(folder, [](const char* name) {
    const std::string n = name;
    return IsKeepName(n) || IsKeepTemp(n);
  });
  const uid_t me = ::geteuid();
  for (const std::string& n : found) {
    const int fd = ::openat(folder, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat ks {};
    if (::fstat(fd, &ks) == 0 && S_ISREG(ks.st_mode) && ks.st_uid == me && ks.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      bool gone = IsKeepTemp(n);
      if (!gone) {
        std::string path;
        gone = ReadKeepHeader(fd, ks, nullptr, &path) == 0 && !path.empty() && [&] {
          struct stat now {};
          if (::stat(path.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
          return KeepName(now) != n;
        }();
      }
      if (gone) RemoveChecked(folder, n, fd);
    }
    ::close(fd);
  }
}

// The caller's private folder for kept copies: /var/tmp/tidelink-keep-<uid>,
// made (create) with mode 0700 and checked on its descriptor: the caller's,
// a folder, not a link, no bit for group or others. Returns the descriptor,
// or -1 with errno and *why (EACCES: the name is taken by a folder that
// cannot be trusted). Opening it sweeps it (SweepKeepFolder).
int KeepFolder(bool create, std::string* why) {
  const std::string name = "tidelink-keep-" + std::to_string(::geteuid());
  const std::string shown = "/var/tmp/" + name;
  const int base = ::open("/var/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    const int err = errno;
    *why = "/var/tmp: " + Errno(err);
    errno = err;
    return -1;
  }
  if (create && ::mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    ::close(base);
    *why = shown + ": " + Errno(err);
    errno = err;
    return -1;
  }
  const int fd = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  ::close(base);
  if (fd < 0) {
    *why = shown + ": " + Errno(err);
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    *why = shown + " is not a private folder of this user";
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool BirthOf(int fd, int64_t* sec, uint32_t* nsec) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0) {
    *sec = 0;
    *nsec = 0;
    return false;
  }
  *sec = stx.stx_btime.tv_sec;
  *nsec = stx.stx_btime.tv_nsec;
  return true;
}

int64_t Ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; }

void Touch(int fd) { (void)::futimens(fd, nullptr); }

// Reads and checks a kept copy's header: 0 when the copy is whole (the
// header, the path it was written through, then h->size bytes), with *h
// (when given) and *path; else EINVAL.
int ReadKeepHeader(int keep, const struct stat& ks, KeepHeader* out, std::string* path) {
  KeepHeader h {};
  if (ks.st_size < off_t(sizeof h) || !PreadAll(keep, reinterpret_cast<char*>(&h), sizeof h, 0)) return EINVAL;
  const bool v1 = std::memcmp(h.magic, kKeepMagicV1, sizeof kKeepMagicV1) == 0;
  if (!v1 && std::memcmp(h.magic, kKeepMagic, sizeof kKeepMagic) != 0) return EINVAL;
  if (v1) h.pathSize = 0;
  if (h.pathSize > kKeepMaxPath || uint64_t(ks.st_size) != sizeof h + h.pathSize + h.size) return EINVAL;
  std::string text(h.pathSize, '\0');
  if (h.pathSize > 0 && !PreadAll(keep, &text[0], h.pathSize, sizeof h)) return EINVAL;
  if (out != nullptr) *out = h;
  if (path != nullptr) *path = text;
  return 0;
}

// Copies the kept old content (after the header and the path) back into
// dest, cuts it to its length and syncs. 0 or the errno.
int PutBack(int keep, const KeepHeader& h, int dest) {
  int err = CopyBytes(keep, sizeof h + h.pathSize, dest, 0, h.size, nullptr, -1);
  if (err == 0 && ::ftruncate(dest, off_t(h.size)) != 0) err = errno;
  if (err == 0 && ::fsync(dest) != 0) err = errno;
  return err;
}

// Where a kept copy is: a folder, its name there and the text for messages.
struct KeepSpot {
  int folder = -1;
  std::string name;
  std::string shown;
};

// Puts back the old content of dest (the file st at name in dir) when a
// killed in-place write left its copy at spot, and removes the copy (also
// a stale one). 0 when nothing was to do or it was done, else the errno
// with *why. The caller holds the destination's lock.
int RestoreFrom(const KeepSpot& spot, int dir, const std::string& name, const struct stat& st,
                const std::string& shown, std::string* why) {
  const int keep = ::openat(spot.folder, spot.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (keep < 0) return 0;
  struct KeepCloser {
    int fd;
    ~KeepCloser() { ::close(fd); }
  } closeKeep{keep};
  struct stat ks {};
  // Another user's file of that name is never used or touched.
  if (::fstat(keep, &ks) != 0 || !S_ISREG(ks.st_mode) || ks.st_uid != ::geteuid() || ks.st_nlink != 1) return 0;
  // A live writer holds its copy under the destination's lock, which the
  // caller holds: a holder now is a sweep or restore of a moment.
  if (LockWithin(keep, LOCK_EX, CCheckedFileWriter::kBusyWaitMs) != 0) {
    *why = shown + " is being written in place by another process";
    return EBUSY;
  }
  KeepHeader h {};
  const bool whole = ReadKeepHeader(keep, ks, &h, nullptr) == 0;
  int64_t bsec = 0;
  uint32_t bnsec = 0;
  bool stale = !whole || h.dev != uint64_t(st.st_dev) || h.ino != uint64_t(st.st_ino);
  const int dest = stale ? -1 : ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat ds {};
  if (!stale) {
    if (dest < 0) {
      const int err = errno;
      *why = "cannot put back the old content of " + shown + ": " + Errno(err);
      return err;
    }
    if (::fstat(dest, &ds) != 0 || ds.st_dev != st.st_dev || ds.st_ino != st.st_ino ||
        !S_ISREG(ds.st_mode)) {
      ::close(dest);
      *why = shown + " changed while it was opened";
      return EAGAIN;
    }
    // Another file that got the same number, or a change by someone else
    // well after the writer's last step: the copy is not this file's.
    if (BirthOf(dest, &bsec, &bnsec) && h.birthSec != 0 &&
        (bsec != h.birthSec || bnsec != h.birthNsec)) {
      stale = true;
    }
    if (Ns(ds.st_ctim) > Ns(ks.st_mtim) + kKeepSlackNs) stale = true;
  }
  int err = 0;
  if (!stale) err = PutBack(keep, h, dest);
  if (dest >= 0) ::close(dest);
  if (err != 0) {
    *why = "cannot put back the old content of " + shown + " (kept in " + spot.shown + "): " + Errno(err);
    return err;
  }
  RemoveChecked(spot.folder, spot.name, keep);
  return 0;
}

// RestoreFrom for both places a copy may be: the private folder (when it
// can be trusted) and beside the destination; then removes what killed
// writes left in the private folder (SweepKeepFolder).
int RestoreIfTorn(int dir, const std::string& name, const struct stat& st, const std::string& shown,
                  std::string* why) {
  std::string folderWhy;
  const int folder = KeepFolder(false, &folderWhy);
  if (folder >= 0) {
    struct FolderCloser {
      int fd;
      ~FolderCloser() { ::close(fd); }
    } closeFolder{folder};
    const KeepSpot spot{folder, KeepName(st),
                        "/var/tmp/tidelink-keep-" + std::to_string(::geteuid()) + "/" + KeepName(st)};
    const int err = RestoreFrom(spot, dir, name, st, shown, why);
    if (err != 0) return err;
    SweepKeepFolder(folder);
  }
  KeepSpot beside{dir, BesideKeepName(name), ""};
  const size_t slash = shown.rfind('/');
  beside.shown = (slash == std::string::npos ? std::string() : shown.substr(0, slash + 1)) + beside.name;
  return RestoreFrom(beside, dir, name, st, shown, why);
}

// The folder of a descriptor as an absolute path text (empty when unknown).
std::string FolderText(int dir) {
  std::vector<char> buf(PATH_MAX + 1);
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0 || buf[0] != '/') return std::string();
  return std::string(buf.data(), size_t(n));
}

}  // namespace

CCheckedFileWriter::~CCheckedFileWriter() { Abort(); }

void CCheckedFileWriter::Reset() {
  m_mode = NONE;
  CloseFd(m_fd);
  CloseFd(m_dest);
  CloseFd(m_dir);
  CloseFd(m_pin);
  m_dirReadable = false;
  m_failed = false;
  m_exists = false;
  m_end = 0;
  m_temp.clear();
  m_tempMode = 0;
}

bool CCheckedFileWriter::Fail(int err, const std::string& text) {
  m_error = err != 0 ? err : EIO;
  m_errorText = text;
  const std::string reason = std::strerror(m_error);
  // Each refusal ends in the errno's text.
  if (m_errorText.size() < reason.size() ||
      m_errorText.compare(m_errorText.size() - reason.size(), reason.size(), reason) != 0) {
    m_errorText += ": " + reason;
  }
  return false;
}

void CCheckedFileWriter::Abort() {
  if (m_mode == REPLACE && !m_temp.empty() && m_dir >= 0) ::unlinkat(m_dir, m_temp.c_str(), 0);
  Reset();
}

int CCheckedFileWriter::ResolveTarget(const std::string& path, std::string* target,
                                      std::string* why) {
  Place place;
  std::string text;
  const int err = Walk(path, &place, &text, true);
  if (err != 0) {
    if (why != nullptr) *why = text;
    return err;
  }
  *target = place.shown;
  return 0;
}

bool CCheckedFileWriter::CheckLimit(uint64_t end) {
  const uint64_t limit = FileSizeLimit();
  if (end <= limit) return true;
  m_failed = true;
  return Fail(EFBIG, m_path + " would pass the file size limit of " + std::to_string(limit) +
                         " bytes");
}

bool CCheckedFileWriter::OpenStaged() {
  // The destination itself, open now: Commit writes this file and never
  // opens the name again (a pipe put there cannot block it).
  m_dest = ::openat(m_dir, m_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (m_dest < 0) {
    const int err = errno;
    Reset();
    return Fail(err, "cannot open " + m_path + " for writing in place");
  }
  struct stat st {};
  if (::fstat(m_dest, &st) != 0 || st.st_dev != m_destStat.st_dev || st.st_ino != m_destStat.st_ino ||
      !S_ISREG(st.st_mode)) {
    Reset();
    return Fail(EAGAIN, m_path + " changed while it was opened");
  }
  // Unnamed staging file: in the target's folder, else in $TMPDIR or /tmp.
#ifdef O_TMPFILE
  m_fd = ::openat(m_dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (m_fd < 0) {
    std::vector<std::string> dirs;
    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0') dirs.push_back(env);
    dirs.push_back("/tmp");
    for (const std::string& dir : dirs) {
#ifdef O_TMPFILE
      m_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (m_fd >= 0) break;
#endif
      std::string pattern = dir + "/.tl_stage_XXXXXX";
      std::vector<char> name(pattern.begin(), pattern.end());
      name.push_back('\0');
      m_fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (m_fd >= 0) {
        ::unlink(name.data());
        break;
      }
    }
  }
  if (m_fd < 0) {
    const int err = errno;
    Reset();
    return Fail(err, "cannot make a temporary file for " + m_path);
  }
  m_mode = STAGED;
  return true;
}

bool CCheckedFileWriter::Open(const std::string& path) { return Open(path, Options()); }

bool CCheckedFileWriter::Open(const std::string& path, const Options& options) {
  Abort();
  m_error = 0;
  m_errorText.clear();
  m_path = path;
  m_target.clear();
  std::string why;
  Place place;
  const int rerr = Walk(path, &place, &why);
  if (rerr != 0) return Fail(rerr, why);
  m_target = place.shown;
  m_name = place.name;
  m_dir = place.dir;
  place.dir = -1;
  m_dirReadable = place.dirReadable;
  m_pin = place.pin;
  place.pin = -1;
  m_exists = place.exists;
  m_destStat = place.st;
  const struct stat& st = place.st;
  const uid_t me = ::geteuid();
  bool foreign = false;
  if (m_exists) {
    if (S_ISDIR(st.st_mode)) {
      Reset();
      return Fail(EISDIR, m_path + " is a folder");
    }
    if (!S_ISREG(st.st_mode)) {
      Reset();
      return Fail(EINVAL, m_path + " is not a regular file");
    }
    foreign = st.st_uid != me;
    if (foreign && options.otherOwner == OtherOwner::kRefuse) {
      Reset();
      return Fail(EACCES, m_path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                              ") and is not written for it");
    }
    // A read-only file stays as it is, even for a user who could replace it.
    if (!foreign && (me == 0 ? (st.st_mode & 0222) == 0 : (st.st_mode & S_IWUSR) == 0)) {
      Reset();
      return Fail(EACCES, m_path + " is read-only");
    }
    for (const std::string& other : options.notSameAs) {
      struct stat ot {};
      if (::stat(plat::NativePath(other).c_str(), &ot) == 0 && ot.st_dev == st.st_dev &&
          ot.st_ino == st.st_ino) {
        Reset();
        return Fail(EEXIST, m_path + " is " + other + ", which must not be written");
      }
    }
    if (!foreign) {
      // A copy left by a killed in-place write is put back under the file's
      // lock, so never while another writer is in its Commit.
      const int lock = OpenForLock(m_pin, m_dir, m_name, st);
      int restored = lock < 0 ? errno : LockWithin(lock, LOCK_EX, kBusyWaitMs);
      if (restored == EBUSY) {
        why = m_path + " is being written in place by another process (waited " +
              std::to_string(kBusyWaitMs) + " ms)";
      } else if (restored != 0) {
        why = "cannot lock " + m_path;
      } else {
        restored = RestoreIfTorn(m_dir, m_name, st, m_path, &why);
      }
      if (lock >= 0) ::close(lock);
      if (restored != 0) {
        Reset();
        return Fail(restored, why);
      }
    }
  }
  const std::string prefix = TempPrefix(m_name);
  if (m_dirReadable) RemoveLeftovers(m_dir, prefix);
  // Renaming over a hard-linked file of ours would leave its other names behind.
  if (m_exists && !foreign && st.st_nlink > 1) return OpenStaged();

  m_fd = MakeTemp(m_dir, prefix, &m_temp);
  if (m_fd < 0) {
    const int err = errno;
    // A writable file of ours in a folder that takes no new files: in place.
    if (m_exists && !foreign && (err == EACCES || err == EPERM || err == EROFS)) {
      return OpenStaged();
    }
    Reset();
    if (foreign) return Fail(err, "cannot replace " + m_path + ", a file of another user");
    return Fail(err, "cannot write " + m_path);
  }
  m_mode = REPLACE;
  mode_t mode;
  if (m_exists && !foreign) {
    // The replacement keeps the file's permissions and group; when the group
    // cannot be given to it, the file is written in place instead.
    if (st.st_gid != ::getegid() && ::fchown(m_fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      ::unlinkat(m_dir, m_temp.c_str(), 0);
      m_temp.clear();
      CloseFd(m_fd);
      m_mode = NONE;
      return OpenStaged();
    }
    mode = st.st_mode & 07777;
  } else {
    mode = options.newMode & 07777;
    if (options.applyUmask) mode &= ~CurrentUmask();
  }
  mode &= options.maxMode;
  m_tempMode = mode;
  if (::fchmod(m_fd, mode) != 0) {
    const int err = errno;
    Abort();
    return Fail(err, "cannot set the mode of " + m_path);
  }
  return true;
}

bool CCheckedFileWriter::WriteAt(uint64_t offset, const char* data, size_t size) {
  if (m_mode == NONE) return Fail(EBADF, "nothing is open");
  if (m_failed) return false;
  // Never a byte past the size limit: SIGXFSZ would end the process.
  if (!CheckLimit(offset + size)) return false;
  if (!PwriteAll(m_fd, data, size, offset)) {
    m_failed = true;
    return Fail(errno, "cannot write " + m_path);
  }
  if (offset + size > m_end) m_end = offset + size;
  return true;
}

bool CCheckedFileWriter::Write(const char* data, size_t size) { return WriteAt(m_end, data, size); }

int CCheckedFileWriter::ReadCurrent(std::string* content, size_t maxSize, struct stat* st) {
  content->clear();
  if (m_mode == NONE) {
    Fail(EBADF, "nothing is open");
    return m_error;
  }
  if (!m_exists) return 0;
  // The pinned file, never the name again: what is read is what Commit
  // replaces (or writes in place).
  const int fd = ReopenPinned(m_pin, m_dir, m_name, m_destStat, O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    Fail(err, err == EAGAIN ? m_path + " changed while it was opened" : "cannot read " + m_path);
    return m_error;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Never the half-written content of another writer's in-place Commit.
  const int locked = LockWithin(fd, LOCK_SH, kBusyWaitMs);
  if (locked != 0) {
    Fail(locked, locked == EBUSY ? m_path + " is being written in place by another process (waited " +
                                       std::to_string(kBusyWaitMs) + " ms)"
                                 : "cannot lock " + m_path);
    return m_error;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    Fail(errno, "cannot look at " + m_path);
    return m_error;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno, "cannot read " + m_path);
      content->clear();
      return m_error;
    }
    if (n == 0) break;
    if (content->size() + size_t(n) > maxSize) {
      content->clear();
      Fail(EFBIG, m_path + " is larger than " + std::to_string(maxSize) + " bytes");
      return m_error;
    }
    content->append(buf.data(), size_t(n));
  }
  // The replacement gets no permission the file read lacks.
  if (m_mode == REPLACE && (m_tempMode & ~now.st_mode & 07777) != 0) {
    m_tempMode &= now.st_mode & 07777;
    if (::fchmod(m_fd, m_tempMode) != 0) {
      content->clear();
      m_failed = true;
      Fail(errno, "cannot set the mode of " + m_path);
      return m_error;
    }
  }
  if (st != nullptr) *st = now;
  return 0;
}

// Whether the name still leads to the file found at Open: 0, or the errno
// (EAGAIN when something else is there now).
int CCheckedFileWriter::StillAtName() const {
  struct stat now {};
  const bool there = ::fstatat(m_dir, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) return errno;
  if (m_exists != there ||
      (there && (now.st_dev != m_destStat.st_dev || now.st_ino != m_destStat.st_ino ||
                 (now.st_mode & S_IFMT) != (m_destStat.st_mode & S_IFMT)))) {
    return EAGAIN;
  }
  return 0;
}

bool CCheckedFileWriter::CommitReplace() {
  int err = 0;
  // The file stays open (and under its flock, so that no other writer takes
  // it for a left-over) until it has its name.
  if (::fsync(m_fd) != 0) err = errno;
  // The old file of ours is locked while it is checked and replaced: an
  // in-place Commit of another writer ends first.
  int lock = -1;
  struct LockCloser {
    int& fd;
    ~LockCloser() { CloseFd(fd); }
  } closeLock{lock};
  if (err == 0 && m_exists && m_destStat.st_uid == ::geteuid()) {
    lock = OpenForLock(m_pin, m_dir, m_name, m_destStat);
    err = lock < 0 ? errno : LockWithin(lock, LOCK_EX, kBusyWaitMs);
    if (err != 0) {
      ::unlinkat(m_dir, m_temp.c_str(), 0);
      m_temp.clear();
      if (err == EAGAIN) return Fail(err, m_path + " changed while it was being written");
      if (err == EBUSY) {
        return Fail(err, m_path + " is being written in place by another process (waited " +
                             std::to_string(kBusyWaitMs) + " ms)");
      }
      return Fail(err, "cannot lock " + m_path);
    }
  }
  if (err == 0) {
    err = StillAtName();
    if (err == EAGAIN) {
      // Something else was put at the name since Open (a pipe, a link, a
      // file of someone else): not replaced blindly.
      ::unlinkat(m_dir, m_temp.c_str(), 0);
      m_temp.clear();
      return Fail(err, m_path + " changed while it was being written");
    }
  }
  if (err == 0) {
    const unsigned flags = m_exists ? 0 : RENAME_NOREPLACE;
    if (::renameat2(m_dir, m_temp.c_str(), m_dir, m_name.c_str(), flags) != 0) err = errno;
  }
  if (err != 0) {
    ::unlinkat(m_dir, m_temp.c_str(), 0);
    m_temp.clear();
    if (err == EEXIST) return Fail(err, m_path + " was made by someone else while it was being written");
    if (m_exists && m_destStat.st_uid != ::geteuid()) {
      return Fail(err, "cannot replace " + m_path + ", a file of another user");
    }
    return Fail(err, "cannot write " + m_path);
  }
  m_temp.clear();
  // The rename itself on disk.
  if (m_dirReadable) (void)::fsync(m_dir);
  return true;
}

bool CCheckedFileWriter::CommitStaged() {
  // The destination's lock from the kept copy to the last sync: a second
  // writer of the file (in place or by a rename) waits for it, at most
  // kBusyWaitMs, and is refused with EBUSY after that.
  const int locked = LockWithin(m_dest, LOCK_EX, kBusyWaitMs);
  if (locked != 0) {
    return Fail(locked, locked == EBUSY ? m_path + " is being written in place by another process (waited " +
                                              std::to_string(kBusyWaitMs) + " ms)"
                                        : "cannot lock " + m_path);
  }
  // The name must still lead to the file found at Open.
  const int moved = StillAtName();
  if (moved != 0) return Fail(moved, m_path + " changed while it was being written");
  std::string why;
  // A copy left by a writer killed while this one waited is put back first.
  const int restored = RestoreIfTorn(m_dir, m_name, m_destStat, m_path, &why);
  if (restored != 0) return Fail(restored, why);
  struct stat st {};
  if (::fstat(m_dest, &st) != 0) return Fail(errno, "cannot look at " + m_path);
  const uint64_t current = uint64_t(st.st_size);
  // 1. A synced copy of the old content, under the file's number, in the
  // caller's private folder; when a folder of that name cannot be trusted
  // (another user made it, or it is open to others), beside the file.
  KeepSpot spot;
  const int folder = KeepFolder(true, &why);
  if (folder >= 0) {
    SweepKeepFolder(folder);
    spot.folder = folder;
    spot.name = KeepName(st);
    spot.shown = "/var/tmp/tidelink-keep-" + std::to_string(::geteuid()) + "/" + spot.name;
  } else {
    spot.folder = m_dir;
    spot.name = BesideKeepName(m_name);
    const size_t slash = m_path.rfind('/');
    spot.shown = (slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1)) + spot.name;
  }
  struct FolderCloser {
    int fd;
    int own;
    ~FolderCloser() {
      if (fd != own) ::close(fd);
    }
  } closeFolder{spot.folder, m_dir};
  const std::string path = FolderText(m_dir);
  const std::string pathText = path.empty() ? std::string() : Join(path, m_name);
  if (!CheckLimit(sizeof(KeepHeader) + pathText.size() + current)) return false;
  const std::string keepPrefix = (spot.folder == m_dir ? TempPrefix(m_name) : "." + spot.name + kTempTag);
  RemoveLeftovers(spot.folder, keepPrefix);
  std::string keepTemp;
  int keep = MakeTemp(spot.folder, keepPrefix, &keepTemp);
  if (keep < 0) {
    const int err = errno;
    if (spot.folder == m_dir) {
      return Fail(err, "cannot keep the old content of " + m_path + " to put it back after a crash (" + why +
                           "; nor beside it)");
    }
    return Fail(err, "cannot keep the old content of " + m_path + " in /var/tmp/tidelink-keep-" +
                         std::to_string(::geteuid()));
  }
  struct KeepCloser {
    int& fd;
    ~KeepCloser() { CloseFd(fd); }
  } closeKeep{keep};
  KeepHeader h {};
  std::memcpy(h.magic, kKeepMagic, sizeof kKeepMagic);
  h.dev = uint64_t(st.st_dev);
  h.ino = uint64_t(st.st_ino);
  BirthOf(m_dest, &h.birthSec, &h.birthNsec);
  h.pathSize = pathText.size() <= kKeepMaxPath ? uint32_t(pathText.size()) : 0;
  h.size = current;
  int err = 0;
  if (!PwriteAll(keep, reinterpret_cast<const char*>(&h), sizeof h, 0)) err = errno;
  if (err == 0 && h.pathSize > 0 && !PwriteAll(keep, pathText.data(), h.pathSize, sizeof h)) err = errno;
  if (err == 0) err = CopyBytes(m_dest, 0, keep, sizeof h + h.pathSize, current, nullptr, -1);
  if (err == 0 && ::fsync(keep) != 0) err = errno;
  if (err == 0 && ::renameat(spot.folder, keepTemp.c_str(), spot.folder, spot.name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(spot.folder, keepTemp.c_str(), 0);
    return Fail(err, "cannot keep the old content of " + m_path);
  }
  (void)::fsync(spot.folder);
  // 2. The new bytes: space first (a full disk fails before any byte of the
  // file changes), then the bytes, the length, the sync. The copy's time
  // follows each step, so that a later change by someone else is told apart.
  if (m_end > 0 && ::fallocate(m_dest, FALLOC_FL_KEEP_SIZE, 0, off_t(m_end)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    err = errno;
  }
  Touch(keep);
  if (err == 0) err = CopyBytes(m_fd, 0, m_dest, 0, m_end, Touch, keep);
  if (err == 0 && ::ftruncate(m_dest, off_t(m_end)) != 0) err = errno;
  Touch(keep);
  if (err == 0 && ::fsync(m_dest) != 0) err = errno;
  if (err != 0) {
    // The old content back at once; when even that fails, the copy stays
    // for the next Open.
    const int back = PutBack(keep, h, m_dest);
    if (back == 0) ::unlinkat(spot.folder, spot.name.c_str(), 0);
    return Fail(err, back == 0 ? "cannot write " + m_path + " (the old content was put back)"
                               : "cannot write " + m_path + " (the old content stays kept in " + spot.shown +
                                     " and is put back by the next write)");
  }
  // 3. Done: the copy goes (the lock is let go when the writer closes).
  ::unlinkat(spot.folder, spot.name.c_str(), 0);
  return true;
}

bool CCheckedFileWriter::Commit() {
  if (m_mode == NONE) return Fail(EBADF, "nothing is open");
  if (m_failed) {
    Abort();
    return false;
  }
  const bool ok = m_mode == REPLACE ? CommitReplace() : CommitStaged();
  Abort();
  return ok;
}

bool CCheckedFileWriter::WriteWhole(const std::string& path, const std::string& bytes,
                                    std::string* errorText) {
  return WriteWhole(path, bytes, Options(), errorText);
}

bool CCheckedFileWriter::WriteWhole(const std::string& path, const std::string& bytes,
                                    const Options& options, std::string* errorText) {
  CCheckedFileWriter writer;
  bool ok = writer.Open(path, options) && writer.Write(bytes.data(), bytes.size()) &&
            writer.Commit();
  if (!ok) writer.Abort();
  if (errorText != nullptr) *errorText = ok ? std::string() : writer.ErrorText();
  return ok;
}

namespace plat {

int OpenCheckedForRead(const std::string& path, std::string* why, struct stat* st) {
  Place place;
  std::string text;
  const int err = Walk(path, &place, &text);
  if (err != 0) {
    if (why != nullptr) *why = text;
    errno = err;
    return -1;
  }
  if (!place.exists) {
    if (why != nullptr) *why = place.shown + ": " + Errno(ENOENT);
    errno = ENOENT;
    return -1;
  }
  if (!S_ISREG(place.st.st_mode)) {
    const int kind = S_ISDIR(place.st.st_mode) ? EISDIR : EINVAL;
    if (why != nullptr) *why = place.shown + ": not a regular file";
    errno = kind;
    return -1;
  }
  const int fd = ReopenPinned(place.pin, place.dir, place.name, place.st, O_RDONLY);
  if (fd < 0) {
    const int openErr = errno;
    if (why != nullptr) *why = place.shown + ": " + Errno(openErr);
    errno = openErr;
    return -1;
  }
  if (st != nullptr) *st = place.st;
  return fd;
}

int OpenInCheckedFolder(const std::string& path, int flags, mode_t mode, std::string* why) {
  Place place;
  std::string text;
  const int err = Walk(path, &place, &text, false, false);
  if (err != 0) {
    if (why != nullptr) *why = text;
    errno = err;
    return -1;
  }
  const int fd = ::openat(place.dir, place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int openErr = errno;
    if (why != nullptr) {
      *why = place.shown + (openErr == ELOOP ? std::string(" is a symbolic link: ") : std::string(": ")) +
             std::strerror(openErr);
    }
    errno = openErr;
  }
  return fd;
}

int OpenOwnLogFile(const std::string& path, bool fresh, std::string* why) {
  const std::string file = NativePath(path);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  if (fresh) flags |= O_EXCL;
  const int fd = OpenInCheckedFolder(file, flags | O_NONBLOCK, 0600, why);
  if (fd < 0) return -1;
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::string(": ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = std::string(" is not a regular file: ") + std::strerror(EINVAL);
  } else if (st.st_uid != ::geteuid()) {
    reason = std::string(" belongs to another user: ") + std::strerror(EACCES);
  } else if (st.st_nlink > 1) {
    reason = std::string(" has other hard links: ") + std::strerror(EMLINK);
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    reason = std::string(" cannot be made private: ") + std::strerror(errno);
  }
  if (!reason.empty()) {
    ::close(fd);
    if (why != nullptr) *why = file + reason;
    return -1;
  }
  // Back to blocking writes.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace plat
