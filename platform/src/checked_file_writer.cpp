// The one file writer (policy in platform/checked_file_writer.h; its pieces
// in file_writer_detail.h).
#include "platform/checked_file_writer.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_writer_detail.h"
#include "platform/winapi.h"

using namespace fwdetail;

struct CCheckedFileWriter::WritersLockHolder {
  WritersLock lock;
};

CCheckedFileWriter::CCheckedFileWriter() = default;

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
  m_read = false;
  m_readContent.clear();
  m_nameLock.reset();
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

bool CCheckedFileWriter::CheckLimit(uint64_t end) {
  const uint64_t limit = FileSizeLimit();
  if (end <= limit) return true;
  m_failed = true;
  return Fail(EFBIG, m_path + " would pass the file size limit of " + std::to_string(limit) + " bytes");
}

int CCheckedFileWriter::TakeLock(int op, WritersLockHolder* holder) {
  std::string why;
  const int err =
      holder->lock.Take(m_pin, m_dir, m_name, m_destStat, op, kBusyWaitMs, m_path, &why);
  if (err != 0) Fail(err, why);
  return err;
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

// The checks on a file found at the name: a folder, a non-regular file, a
// file of another user (unless replaced), a read-only file, a file the
// output must not be. False (the writer reset) on a refusal.
bool CCheckedFileWriter::CheckExisting(const Options& options, bool* foreign) {
  const struct stat& st = m_destStat;
  if (S_ISDIR(st.st_mode)) {
    Reset();
    return Fail(EISDIR, m_path + " is a folder");
  }
  if (!S_ISREG(st.st_mode)) {
    Reset();
    return Fail(EINVAL, m_path + " is not a regular file");
  }
  const uid_t me = ::geteuid();
  *foreign = st.st_uid != me;
  if (*foreign && options.otherOwner == OtherOwner::kRefuse) {
    Reset();
    return Fail(EACCES, m_path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                            ") and is not written for it");
  }
  // A read-only file stays as it is, even for a user who could replace it.
  if (!*foreign && (me == 0 ? (st.st_mode & 0222) == 0 : (st.st_mode & S_IWUSR) == 0)) {
    Reset();
    return Fail(EACCES, m_path + " is read-only");
  }
  for (const std::string& other : options.notSameAs) {
    struct stat ot {};
    if (::stat(plat::NativePath(other).c_str(), &ot) == 0 && ot.st_dev == st.st_dev && ot.st_ino == st.st_ino) {
      Reset();
      return Fail(EEXIST, m_path + " is " + other + ", which must not be written");
    }
  }
  return true;
}

// A copy left by a killed in-place write is put back (or set aside) under
// the writers' lock, so never while another writer is in its Commit.
bool CCheckedFileWriter::PutBackTorn() {
  // No copy and no piece of one, nothing torn: no lock needed (a copy made
  // meanwhile is a live writer's, which its own Commit drops).
  const bool copy = HasKeptCopy(m_dir, m_name, m_destStat);
  const bool pieces = HasCopyPieces(m_destStat);
  if (!copy && !pieces) return true;
  WritersLockHolder holder;
  if (TakeLock(LOCK_EX, &holder) != 0) {
    Reset();
    return false;
  }
  // Pieces of a copy that a killed writer was making (the file itself not
  // yet touched) only go; under the lock none is a live writer's.
  if (pieces) RemoveCopyPieces(m_destStat, kBusyWaitMs);
  if (!copy) return true;
  std::string why;
  std::string notice;
  const int restored = RestoreIfTorn(m_dir, m_name, m_destStat, m_path, &why, &notice);
  if (!notice.empty()) Notify(notice);
  if (restored != 0) {
    Reset();
    return Fail(restored, why);
  }
  return true;
}

void CCheckedFileWriter::Notify(const std::string& text) {
  m_notice += (m_notice.empty() ? "" : "; ") + text;
  std::fprintf(stderr, "tidelink: %s\n", text.c_str());
  std::fflush(stderr);
}

// A file replaced by a rename: the temporary file beside it, with the
// file's mode and group (or a new file's mode).
bool CCheckedFileWriter::OpenReplace(const Options& options, bool foreign) {
  const struct stat& st = m_destStat;
  m_fd = MakeTemp(m_dir, TempPrefix(m_name), &m_temp);
  if (m_fd < 0) {
    const int err = errno;
    // A writable file of ours in a folder that takes no new files: in place.
    if (m_exists && !foreign && (err == EACCES || err == EPERM || err == EROFS)) return OpenStaged();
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

namespace {

// Whether the name no longer leads to the file found (or a file appeared).
bool Moved(const Place& place) {
  struct stat now {};
  const bool there = ::fstatat(place.dir, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (there != place.exists) return true;
  return there && (now.st_dev != place.st.st_dev || now.st_ino != place.st.st_ino);
}

}  // namespace

bool CCheckedFileWriter::Open(const std::string& path) { return Open(path, Options()); }

bool CCheckedFileWriter::Open(const std::string& path, const Options& options) {
  Abort();
  m_error = 0;
  m_errorText.clear();
  m_notice.clear();
  m_path = path;
  m_target.clear();
  std::string why;
  std::unique_ptr<Place> found(new Place());
  int rerr = Walk(path, found.get(), &why);
  if (rerr != 0) return Fail(rerr, why);
  if (options.readModifyWrite) {
    m_nameLock.reset(new WritersLockHolder());
    const int lerr = m_nameLock->lock.TakeForName(found->dir, found->name, kBusyWaitMs, path, &why);
    if (lerr != 0 && lerr != WritersLock::kNoPlace) {
      m_nameLock.reset();
      return Fail(lerr, why);
    }
    // The writer before may have replaced the file while this one waited:
    // the name is found again.
    if (lerr == 0 && Moved(*found)) {
      found.reset(new Place());
      rerr = Walk(path, found.get(), &why);
      if (rerr != 0) {
        m_nameLock.reset();
        return Fail(rerr, why);
      }
    }
  }
  Place& place = *found;
  m_target = place.shown;
  m_name = place.name;
  m_dir = place.dir;
  place.dir = -1;
  m_dirReadable = place.dirReadable;
  m_pin = place.pin;
  place.pin = -1;
  m_exists = place.exists;
  m_destStat = place.st;
  m_checkUnchanged = options.readModifyWrite;
  bool foreign = false;
  if (m_exists) {
    if (!CheckExisting(options, &foreign)) return false;
    if (!foreign && !PutBackTorn()) return false;
  }
  if (m_dirReadable) RemoveLeftovers(m_dir, TempPrefix(m_name));
  // Renaming over a hard-linked file of ours would leave its other names behind.
  if (m_exists && !foreign && m_destStat.st_nlink > 1) return OpenStaged();
  return OpenReplace(options, foreign);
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

// Reads all of fd into *content, at most maxSize bytes. 0 or the errno
// (with the reason set).
int CCheckedFileWriter::ReadAll(int fd, std::string* content, size_t maxSize) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno, "cannot read " + m_path);
      content->clear();
      return m_error;
    }
    if (n == 0) return 0;
    if (content->size() + size_t(n) > maxSize) {
      content->clear();
      Fail(EFBIG, m_path + " is larger than " + std::to_string(maxSize) + " bytes");
      return m_error;
    }
    content->append(buf.data(), size_t(n));
  }
}

int CCheckedFileWriter::ReadCurrent(std::string* content, size_t maxSize, struct stat* st) {
  content->clear();
  if (m_mode == NONE) {
    Fail(EBADF, "nothing is open");
    return m_error;
  }
  if (!m_exists) return 0;
  // The pinned file, never the name again: what is read is what Commit
  // replaces (or writes in place).
  int fd = ReopenPinned(m_pin, m_dir, m_name, m_destStat, O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    Fail(err, err == EAGAIN ? m_path + " changed while it was opened" : "cannot read " + m_path);
    return m_error;
  }
  FdCloser closer{fd};
  // Never the half-written content of another writer's in-place Commit.
  WritersLockHolder holder;
  if (TakeLock(LOCK_SH, &holder) != 0) return m_error;
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    Fail(errno, "cannot look at " + m_path);
    return m_error;
  }
  if (ReadAll(fd, content, maxSize) != 0) return m_error;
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
  if (m_checkUnchanged) {
    m_read = true;
    m_readContent = *content;
    m_readMax = maxSize;
  }
  return 0;
}

// With Options::readModifyWrite: whether the file found at Open still
// holds what ReadCurrent read (the caller holds the writers' lock). True
// when nothing is to check; else false with the reason set.
bool CCheckedFileWriter::StillAsRead() {
  if (!m_checkUnchanged || !m_exists || !m_read) return true;
  int fd = ReopenPinned(m_pin, m_dir, m_name, m_destStat, O_RDONLY);
  if (fd < 0) return Fail(EAGAIN, m_path + " changed since it was read");
  FdCloser closer{fd};
  std::string now;
  const int err = ReadAll(fd, &now, m_readMax);
  if (err == EFBIG || (err == 0 && now != m_readContent)) return Fail(EAGAIN, m_path + " changed since it was read");
  return err == 0;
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

bool CCheckedFileWriter::DropTemp(int err, const std::string& text) {
  ::unlinkat(m_dir, m_temp.c_str(), 0);
  m_temp.clear();
  return Fail(err, text);
}

bool CCheckedFileWriter::CommitReplace() {
  // The file stays open (and under its flock, so that no other writer takes
  // it for a left-over) until it has its name.
  if (::fsync(m_fd) != 0) return DropTemp(errno, "cannot write " + m_path);
  // The old file of ours is locked while it is checked and replaced: an
  // in-place Commit of another writer ends first.
  WritersLockHolder holder;
  if (m_exists && m_destStat.st_uid == ::geteuid() && TakeLock(LOCK_EX, &holder) != 0) {
    return DropTemp(m_error, m_errorText);
  }
  const int moved = StillAtName();
  // Something else was put at the name since Open (a pipe, a link, a file
  // of someone else): not replaced blindly.
  if (moved == EAGAIN) return DropTemp(moved, m_path + " changed while it was being written");
  if (moved == 0 && !StillAsRead()) return DropTemp(m_error, m_errorText);
  int err = moved;
  if (err == 0) {
    const unsigned flags = m_exists ? 0 : RENAME_NOREPLACE;
    if (::renameat2(m_dir, m_temp.c_str(), m_dir, m_name.c_str(), flags) != 0) err = errno;
  }
  if (err != 0) {
    if (err == EEXIST) return DropTemp(err, m_path + " was made by someone else while it was being written");
    if (m_exists && m_destStat.st_uid != ::geteuid()) {
      return DropTemp(err, "cannot replace " + m_path + ", a file of another user");
    }
    return DropTemp(err, "cannot write " + m_path);
  }
  m_temp.clear();
  // The rename itself on disk.
  if (m_dirReadable) (void)::fsync(m_dir);
  return true;
}

bool CCheckedFileWriter::CommitStaged() {
  // The writers' lock from the kept copy to the last sync: a second writer
  // of the file (in place or by a rename) waits for it, at most
  // kBusyWaitMs, and is refused with EBUSY after that.
  WritersLockHolder holder;
  if (TakeLock(LOCK_EX, &holder) != 0) return false;
  // The name must still lead to the file found at Open.
  const int moved = StillAtName();
  if (moved != 0) return Fail(moved, m_path + " changed while it was being written");
  std::string why;
  std::string notice;
  // A copy left by a writer killed while this one waited is put back first.
  const int restored = RestoreIfTorn(m_dir, m_name, m_destStat, m_path, &why, &notice);
  if (!notice.empty()) Notify(notice);
  if (restored != 0) return Fail(restored, why);
  if (!StillAsRead()) return false;
  if (!CheckLimit(m_end)) return false;
  const InPlaceWrite job{m_dir, m_name, m_path, m_dest, m_fd, m_end};
  const int err = WriteInPlace(job, &why);
  if (err != 0) return Fail(err, why);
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

bool CCheckedFileWriter::WriteWhole(const std::string& path, const std::string& bytes, std::string* errorText) {
  return WriteWhole(path, bytes, Options(), errorText);
}

bool CCheckedFileWriter::WriteWhole(const std::string& path, const std::string& bytes, const Options& options,
                                    std::string* errorText) {
  CCheckedFileWriter writer;
  bool ok = writer.Open(path, options) && writer.Write(bytes.data(), bytes.size()) && writer.Commit();
  if (!ok) writer.Abort();
  if (errorText != nullptr) *errorText = ok ? std::string() : writer.ErrorText();
  return ok;
}
