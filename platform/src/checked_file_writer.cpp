// The one file writer (policy in platform/checked_file_writer.h).
#include "platform/checked_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/winapi.h"

namespace {

bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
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

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

// An unnamed temporary file: in the folder given, else in $TMPDIR or /tmp.
int OpenUnnamed(const std::string& folder) {
  std::vector<std::string> dirs{folder};
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') dirs.push_back(env);
  dirs.push_back("/tmp");
  for (const std::string& dir : dirs) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = dir + "/.tl_stage_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd2 >= 0) {
      ::unlink(name.data());
      return fd2;
    }
  }
  return -1;
}

}  // namespace

CCheckedFileWriter::~CCheckedFileWriter() { Abort(); }

void CCheckedFileWriter::Reset() {
  m_mode = NONE;
  m_fd = -1;
  m_failed = false;
  m_end = 0;
  m_temp.clear();
}

bool CCheckedFileWriter::Fail(int err, const std::string& text) {
  m_error = err != 0 ? err : EIO;
  m_errorText = text + ": " + std::strerror(m_error);
  return false;
}

void CCheckedFileWriter::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_mode == REPLACE && !m_temp.empty()) ::unlink(m_temp.c_str());
  Reset();
}

int CCheckedFileWriter::ResolveTarget(const std::string& path, std::string* target,
                                      std::string* why) {
  std::string p = plat::NativePath(path);
  auto refuse = [&](int err, const std::string& text) {
    if (why != nullptr) *why = text;
    return err;
  };
  if (p.empty()) return refuse(ENOENT, "no file name");
  const uid_t me = ::geteuid();
  int hops = 0;
  struct stat st {};
  for (;; ++hops) {
    if (hops > 40) return refuse(ELOOP, p + " is a chain of too many links");
    if (::lstat(p.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT && hops == 0) break;  // a new file
      if (err == ENOENT) return refuse(ELOOP, path + " is a dangling symbolic link");
      return refuse(err, "cannot look at " + p);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (st.st_uid != me) {
      return refuse(ELOOP, path + " is a symbolic link owned by another user");
    }
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return refuse(errno, "cannot read the link " + p);
    std::string next(buf.data(), size_t(n));
    if (next.empty()) return refuse(ELOOP, path + " is a dangling symbolic link");
    if (next[0] != '/') next = FolderOf(p) + "/" + next;
    p = next;
  }
  if (hops > 0) {
    if (st.st_uid != me) {
      return refuse(ELOOP, path + " is a symbolic link to a file of another user");
    }
    char* real = ::realpath(p.c_str(), nullptr);
    if (real != nullptr) {
      p = real;
      std::free(real);
    }
  }
  *target = p;
  return 0;
}

bool CCheckedFileWriter::OpenStaged() {
  m_fd = OpenUnnamed(FolderOf(m_target));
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
  const int rerr = ResolveTarget(path, &m_target, &why);
  if (rerr != 0) {
    m_target.clear();
    return Fail(rerr, why);
  }
  struct stat st {};
  const bool exists = ::lstat(m_target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(errno, "cannot look at " + m_target);
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR, m_path + " is a folder");
    if (!S_ISREG(st.st_mode)) return Fail(EINVAL, m_path + " is not a regular file");
    // A read-only file stays as it is, even for a user who could replace it.
    if ((st.st_mode & 0222) == 0 || ::access(m_target.c_str(), W_OK) != 0) {
      return Fail(EACCES, m_path + " is read-only");
    }
  }
  for (const std::string& other : options.notSameAs) {
    struct stat ot {};
    if (exists && ::stat(plat::NativePath(other).c_str(), &ot) == 0 && ot.st_dev == st.st_dev &&
        ot.st_ino == st.st_ino) {
      return Fail(EEXIST, m_path + " is " + other + ", which must not be written");
    }
  }
  // Renaming over a hard-linked file would leave its other names behind.
  if (exists && st.st_nlink > 1) return OpenStaged();

  std::string tmpl = FolderOf(m_target) + "/." + NameOf(m_target) + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  m_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (m_fd < 0) {
    const int err = errno;
    // A writable file in a folder that takes no new files: write in place.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return OpenStaged();
    return Fail(err, "cannot write " + m_path);
  }
  m_temp = name.data();
  m_mode = REPLACE;
  mode_t mode;
  if (exists) {
    // The replacement keeps the file's owner and permissions; when the
    // owner cannot be given to it, the file is written in place instead.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(m_fd, st.st_uid, st.st_gid) != 0) {
      Abort();
      return OpenStaged();
    }
    mode = st.st_mode & 07777;
  } else {
    mode = options.newMode & 07777;
    if (options.applyUmask) mode &= ~CurrentUmask();
  }
  mode &= options.maxMode;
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
  if (!PwriteAll(m_fd, data, size, offset)) {
    m_failed = true;
    return Fail(errno, "cannot write " + m_path);
  }
  if (offset + size > m_end) m_end = offset + size;
  return true;
}

bool CCheckedFileWriter::Write(const char* data, size_t size) { return WriteAt(m_end, data, size); }

bool CCheckedFileWriter::CommitStaged() {
  const int out = ::open(m_target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return Fail(errno, "cannot write " + m_path);
  struct stat st {};
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(out);
    return Fail(EINVAL, m_path + " is not a regular file");
  }
  // Space first: a full disk or a size limit fails before any byte of the
  // destination changes.
  if (m_end > 0 && ::fallocate(out, 0, 0, off_t(m_end)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    const int err = errno;
    ::close(out);
    return Fail(err, "no room for " + m_path);
  }
  std::vector<char> buffer(64 * 1024);
  uint64_t offset = 0;
  int err = 0;
  while (err == 0 && offset < m_end) {
    const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    if (!PwriteAll(out, buffer.data(), size_t(n), offset)) err = errno;
    offset += uint64_t(n);
  }
  if (err == 0 && ::ftruncate(out, off_t(m_end)) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(err, "cannot write " + m_path);
  return true;
}

bool CCheckedFileWriter::Commit() {
  if (m_mode == NONE) return Fail(EBADF, "nothing is open");
  if (m_failed) {
    Abort();
    return false;
  }
  bool ok = true;
  if (m_mode == REPLACE) {
    int err = 0;
    if (::fsync(m_fd) != 0) err = errno;
    if (::close(m_fd) != 0 && err == 0) err = errno;
    m_fd = -1;
    if (err == 0 && ::rename(m_temp.c_str(), m_target.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(m_temp.c_str());
      ok = Fail(err, "cannot write " + m_path);
    } else {
      // The rename itself on disk.
      const int dir = ::open(FolderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
      }
    }
    m_temp.clear();
  } else {
    ok = CommitStaged();
  }
  if (m_fd >= 0) ::close(m_fd);
  Reset();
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

int OpenOwnLogFile(const std::string& path, bool fresh, std::string* why) {
  const std::string file = NativePath(path);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  if (fresh) flags |= O_EXCL;
  const int fd = ::open(file.c_str(), flags | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (why != nullptr) {
      *why = file + (err == ELOOP ? std::string(" is a symbolic link")
                                  : std::string(": ") + std::strerror(err));
    }
    return -1;
  }
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::string(": ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    reason = " belongs to another user";
  } else if (st.st_nlink > 1) {
    reason = " has other hard links";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    reason = " cannot be made private";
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
