#include "common/CheckedFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/winapi.h"

namespace {

// write(2) of all bytes, retrying short writes and interruptions.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// An unnamed temporary file in the system's temporary folder.
int OpenStagingFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = dir + "/tl_stage_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd2 >= 0) ::unlink(name.data());
  return fd2;
}

}  // namespace

CCheckedFileWriter::~CCheckedFileWriter() { Abort(); }

void CCheckedFileWriter::Reset() {
  m_mode = NONE;
  m_fd = -1;
  m_failed = false;
  m_size = 0;
  m_target.clear();
  m_temp.clear();
}

void CCheckedFileWriter::Abort() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_mode == REPLACE && !m_temp.empty()) ::unlink(m_temp.c_str());
  Reset();
}

bool CCheckedFileWriter::OpenStaged() {
  m_fd = OpenStagingFile();
  if (m_fd < 0) {
    Reset();
    return false;
  }
  m_mode = STAGED;
  return true;
}

bool CCheckedFileWriter::Open(const std::string& path) {
  Abort();
  if (path.empty()) return false;
  std::string target = plat::NativePath(path);
  struct stat lst;
  const bool link = ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (link) {
    // Write through the link: the target is the file to change.
    char* real = ::realpath(target.c_str(), nullptr);
    if (real != nullptr) {
      target = real;
      std::free(real);
    }
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return false;
  m_target = target;
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      Reset();
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // Devices and pipes cannot be replaced; they are written as they are.
      m_fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (m_fd < 0) {
        Reset();
        return false;
      }
      m_mode = DIRECT;
      return true;
    }
    // A read-only file stays as it is, even for a user who could replace it.
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) {
      Reset();
      return false;
    }
    // Renaming over a hard-linked file would leave the other names behind.
    if (st.st_nlink > 1) return OpenStaged();
  } else if (link) {
    return OpenStaged();  // a dangling link: its target is created at Commit
  }
  std::random_device rd;
  int err = 0;
  for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), ".tmp%08x", unsigned(rd()));
    m_temp = target + suffix;
    m_fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = errno;
    if (m_fd < 0 && err != EEXIST) break;
  }
  if (m_fd < 0) {
    m_temp.clear();
    // A writable file in a folder that takes no new files: write in place.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return OpenStaged();
    Reset();
    return false;
  }
  if (exists) {
    // The replacement keeps the file's owner and permissions.
    if (::fchown(m_fd, st.st_uid, st.st_gid) != 0) {
    }
    (void)::fchmod(m_fd, st.st_mode & 07777);
  }
  m_mode = REPLACE;
  return true;
}

bool CCheckedFileWriter::Write(const char* data, size_t size) {
  if (m_mode == NONE || m_failed) return false;
  if (!WriteAll(m_fd, data, size)) {
    m_failed = true;
    return false;
  }
  m_size += size;
  return true;
}

bool CCheckedFileWriter::Commit() {
  if (m_mode == NONE) return false;
  if (m_failed) {
    Abort();
    return false;
  }
  bool ok = true;
  switch (m_mode) {
    case DIRECT:
      ok = ::close(m_fd) == 0;
      m_fd = -1;
      break;
    case REPLACE:
      ok = ::fsync(m_fd) == 0;
      if (::close(m_fd) != 0) ok = false;
      m_fd = -1;
      if (ok && ::rename(m_temp.c_str(), m_target.c_str()) != 0) ok = false;
      if (!ok) ::unlink(m_temp.c_str());
      break;
    case STAGED: {
      const int out = ::open(m_target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (out < 0) {
        ok = false;
        break;
      }
      // Space first: a full disk or a size limit fails before any byte of
      // the destination changes.
      if (m_size > 0 && ::fallocate(out, 0, 0, off_t(m_size)) != 0 && errno != EOPNOTSUPP &&
          errno != ENOSYS && errno != EINVAL) {
        ok = false;
      }
      std::vector<char> buffer(64 * 1024);
      uint64_t offset = 0;
      while (ok && offset < m_size) {
        const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        ok = WriteAll(out, buffer.data(), size_t(n));
        offset += uint64_t(n);
      }
      if (ok && ::ftruncate(out, off_t(m_size)) != 0) ok = false;
      if (ok && ::fsync(out) != 0) ok = false;
      if (::close(out) != 0) ok = false;
      break;
    }
    case NONE:
      break;
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_temp.clear();
  Reset();
  return ok;
}

bool CCheckedFileWriter::WriteWhole(const std::string& path, const std::string& bytes) {
  CCheckedFileWriter writer;
  if (!writer.Open(path)) return false;
  if (!writer.Write(bytes.data(), bytes.size())) {
    writer.Abort();
    return false;
  }
  return writer.Commit();
}
