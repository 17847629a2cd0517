// The kept copy of an in-place write: kept before the new bytes go in, put
// back after a kill when the file's content was not changed since, set
// aside (never removed) when it was, swept by age (rules in
// file_writer_detail.h and platform/checked_file_writer.h).
#include <sys/file.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "file_writer_detail.h"
#include "platform/checked_file_writer.h"

namespace fwdetail {

namespace {

// The copy's header. Version 2 added the path the file was written through
// (after the header), version 3 the length of the new content; older
// copies are still put back.
const char kKeepMagicV1[8] = {'T', 'L', 'K', 'E', 'E', 'P', '1', '\n'};
const char kKeepMagicV2[8] = {'T', 'L', 'K', 'E', 'E', 'P', '2', '\n'};
const char kKeepMagic[8] = {'T', 'L', 'K', 'E', 'E', 'P', '3', '\n'};
constexpr uint32_t kKeepMaxPath = 4096;
struct KeepHeader {
  char magic[8];
  uint64_t dev;
  uint64_t ino;
  int64_t birthSec;  // 0: unknown
  uint32_t birthNsec;
  uint32_t pathSize;  // bytes of path after the header (version 1: 0)
  uint64_t size;      // bytes of old content after the path
  uint64_t newSize;   // version 3: bytes of the new content
};
constexpr size_t kHeaderV2Size = offsetof(KeepHeader, newSize);
// A copy read back: its header and where its old content starts.
struct KeptCopy {
  KeepHeader h {};
  bool hasNewSize = false;
  uint64_t dataAt = 0;
  std::string path;
};
// A change of the file's content later than this after the writer's last
// step (the copy's modification time) means the file was written again.
constexpr int64_t kKeepSlackNs = 2000000000LL;
const char kAsideTag[] = ".aside-";

std::string Digits(int64_t v) { return std::to_string(v); }

bool IsKeepName(const std::string& n) {
  const size_t dash = n.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == n.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (i == dash) continue;
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return true;
}

// A temporary file of the keep folder: ".<keep name>.tmp-tl-XXXXXX".
bool IsKeepTemp(const std::string& n) {
  const size_t tag = n.rfind(kTempTag);
  if (n.empty() || n[0] != '.' || tag == std::string::npos) return false;
  return IsKeepName(n.substr(1, tag - 1)) && IsTempOf(n, n.substr(0, tag) + kTempTag);
}

// "<keep name><suffix><digits and dashes>"
bool IsKeepNameWith(const std::string& n, const std::string& suffix, bool digitsAfter) {
  const size_t at = n.find(suffix);
  if (at == std::string::npos || !IsKeepName(n.substr(0, at))) return false;
  const std::string rest = n.substr(at + suffix.size());
  if (!digitsAfter) return rest.empty();
  return !rest.empty() && rest.find_first_not_of("0123456789-") == std::string::npos;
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

// Reads and checks a kept copy: 0 when it is whole (header, path, then
// h.size bytes), with *out; else EINVAL.
int ReadKeptCopy(int keep, const struct stat& ks, KeptCopy* out) {
  KeptCopy c;
  KeepHeader& h = c.h;
  if (ks.st_size < off_t(kHeaderV2Size) || !PreadAll(keep, reinterpret_cast<char*>(&h), kHeaderV2Size, 0))
    return EINVAL;
  const bool v1 = std::memcmp(h.magic, kKeepMagicV1, sizeof h.magic) == 0;
  const bool v2 = std::memcmp(h.magic, kKeepMagicV2, sizeof h.magic) == 0;
  c.hasNewSize = std::memcmp(h.magic, kKeepMagic, sizeof h.magic) == 0;
  if (!v1 && !v2 && !c.hasNewSize) return EINVAL;
  if (v1) h.pathSize = 0;
  size_t headerSize = kHeaderV2Size;
  if (c.hasNewSize) {
    headerSize = sizeof h;
    if (!PreadAll(keep, reinterpret_cast<char*>(&h.newSize), sizeof h.newSize, kHeaderV2Size)) return EINVAL;
  }
  if (h.pathSize > kKeepMaxPath || uint64_t(ks.st_size) != headerSize + h.pathSize + h.size) return EINVAL;
  c.path.assign(h.pathSize, '\0');
  if (h.pathSize > 0 && !PreadAll(keep, &c.path[0], h.pathSize, headerSize)) return EINVAL;
  c.dataAt = headerSize + h.pathSize;
  *out = c;
  return 0;
}

// Copies the kept old content back into dest, cuts it to its length and
// syncs. 0 or the errno.
int PutBack(int keep, const KeptCopy& c, int dest) {
  int err = CopyBytes(keep, c.dataAt, dest, 0, c.h.size, nullptr, -1);
  if (err == 0 && ::ftruncate(dest, off_t(c.h.size)) != 0) err = errno;
  if (err == 0 && ::fsync(dest) != 0) err = errno;
  return err;
}

// Where a kept copy is: a folder, its name there and the text for messages.
struct KeepSpot {
  int folder = -1;
  bool ownFolder = false;  // the folder descriptor is this spot's to close
  bool keepFolder = false;
  std::string name;
  std::string shown;
  KeepSpot() = default;
  KeepSpot(const KeepSpot&) = delete;
  KeepSpot& operator=(const KeepSpot&) = delete;
  ~KeepSpot() {
    if (ownFolder) CloseFd(folder);
  }
};

// Why the copy must not go back, or empty when the file's content is the
// torn one the killed writer left: same file (number and birth), content
// not written after the writer's last step, length between old and new.
std::string WhyNotTorn(const KeptCopy& c, const struct stat& ks, int dest, const struct stat& ds) {
  if (c.h.dev != uint64_t(ds.st_dev) || c.h.ino != uint64_t(ds.st_ino)) {
    return "the copy names another file";
  }
  int64_t bsec = 0;
  uint32_t bnsec = 0;
  if (BirthOf(dest, &bsec, &bnsec) && c.h.birthSec != 0 && (bsec != c.h.birthSec || bnsec != c.h.birthNsec)) {
    return "another file has the number of the file written then";
  }
  if (Ns(ds.st_mtim) > Ns(ks.st_mtim) + kKeepSlackNs) {
    return "the file was written again after the stopped write";
  }
  if (c.hasNewSize) {
    const uint64_t lo = std::min(c.h.size, c.h.newSize);
    const uint64_t hi = std::max(c.h.size, c.h.newSize);
    const uint64_t now = uint64_t(ds.st_size);
    if (now < lo || now > hi) {
      return "its length (" + std::to_string(now) + " bytes) is neither the old nor the new one";
    }
  }
  return std::string();
}

// Renames the copy at spot to a name of its own in the same folder (never
// over another file): "<keep name>.aside-<seconds>" in the keep folder,
// ".<name>.tmp-tl-aside-<seconds>" beside the file. 0 and *where, or the errno.
int SetAside(const KeepSpot& spot, std::string* where) {
  const int64_t now = int64_t(std::time(nullptr));
  std::string base;
  if (spot.keepFolder) {
    base = spot.name + kAsideTag + Digits(now);
  } else {
    // ".<name>.tmp-tl-keep" -> ".<name>.tmp-tl-aside-<seconds>", within the name limit.
    std::string stem = spot.name.substr(0, spot.name.size() - 4);  // up to ".tmp-tl-"
    const size_t room = kMaxName - 6 - 24;
    if (stem.size() > room) stem = stem.substr(0, room - (sizeof kTempTag - 1)) + kTempTag;
    base = stem + "aside-" + Digits(now);
  }
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "-" + Digits(n);
    if (::renameat2(spot.folder, spot.name.c_str(), spot.folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      (void)::fsync(spot.folder);
      *where = Beside(spot.shown, name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The put-back, or the set-aside, of the copy at spot for the file st at
// name in dir. The copy is locked (another restore or sweep of a moment
// ends first). 0 when nothing was to do or it was done, else the errno.
int RestoreFrom(const KeepSpot& spot, int dir, const std::string& name, const struct stat& st,
                const std::string& shown, std::string* why, std::string* notice) {
  int keep = ::openat(spot.folder, spot.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (keep < 0) return 0;
  FdCloser closeKeep{keep};
  struct stat ks {};
  // Another user's file of that name is never used or touched.
  if (::fstat(keep, &ks) != 0 || !S_ISREG(ks.st_mode) || ks.st_uid != ::geteuid() || ks.st_nlink != 1) return 0;
  if (LockWithin(keep, LOCK_EX, CCheckedFileWriter::kBusyWaitMs) != 0) {
    *why = shown + " is being written in place by another process";
    return EBUSY;
  }
  KeptCopy c;
  std::string reason = ReadKeptCopy(keep, ks, &c) == 0 ? std::string() : "the copy is not whole";
  int dest = -1;
  FdCloser closeDest{dest};
  if (reason.empty()) {
    dest = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat ds {};
    if (dest < 0) {
      const int err = errno;
      *why = "cannot put back the old content of " + shown + " (kept in " + spot.shown + "): " + Errno(err);
      return err;
    }
    if (::fstat(dest, &ds) != 0 || ds.st_dev != st.st_dev || ds.st_ino != st.st_ino || !S_ISREG(ds.st_mode)) {
      *why = shown + " changed while it was opened";
      return EAGAIN;
    }
    reason = WhyNotTorn(c, ks, dest, ds);
  }
  if (reason.empty()) {
    const int err = PutBack(keep, c, dest);
    if (err != 0) {
      *why = "cannot put back the old content of " + shown + " (kept in " + spot.shown + "): " + Errno(err);
      return err;
    }
    RemoveChecked(spot.folder, spot.name, keep);
    return 0;
  }
  std::string where;
  const int err = SetAside(spot, &where);
  if (err != 0) {
    *why = "cannot set aside the old content of " + shown + " kept in " + spot.shown + " (" + reason +
           "): " + Errno(err);
    return err;
  }
  *notice = "the old content of " + shown + " kept by a stopped write was not put back (" + reason +
            "); it is kept in " + where;
  return 0;
}

}  // namespace

std::string KeepFolderText() { return "/var/tmp/tidelink-keep-" + std::to_string(::geteuid()); }

std::string KeepName(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

std::string BesideKeepName(const std::string& name) { return TempPrefix(name) + "keep"; }

void SweepKeepFolder(int folder) {
  const std::vector<std::string> found = NamesIn(folder, [](const char* name) {
    const std::string n = name;
    return IsKeepName(n) || IsKeepTemp(n) || IsKeepNameWith(n, ".lock", false) ||
           IsKeepNameWith(n, kAsideTag, true);
  });
  const uid_t me = ::geteuid();
  const int64_t oldest = (int64_t(std::time(nullptr)) - kKeepMaxAgeSec) * 1000000000LL;
  for (const std::string& n : found) {
    const int fd = ::openat(folder, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat ks {};
    if (::fstat(fd, &ks) == 0 && S_ISREG(ks.st_mode) && ks.st_uid == me && ks.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Pieces of copies being made (the file itself was not touched yet)
      // and lock files nobody holds are of no use; copies only by age.
      const bool copy = IsKeepName(n) || IsKeepNameWith(n, kAsideTag, true);
      if (!copy || Ns(ks.st_mtim) < oldest) RemoveChecked(folder, n, fd);
    }
    ::close(fd);
  }
}

int KeepFolder(bool create, std::string* why) {
  const std::string name = "tidelink-keep-" + std::to_string(::geteuid());
  const std::string shown = KeepFolderText();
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

namespace {

// The name part of the pieces of a copy of st in the keep folder.
std::string PiecePrefix(const std::string& keepName) { return "." + keepName + kTempTag; }

}  // namespace

bool HasCopyPieces(const struct stat& st) {
  std::string folderWhy;
  int folder = KeepFolder(false, &folderWhy);
  if (folder < 0) return false;
  FdCloser closeFolder{folder};
  const std::string prefix = PiecePrefix(KeepName(st));
  return !NamesIn(folder, [&](const char* n) { return IsTempOf(n, prefix); }).empty();
}

void RemoveCopyPieces(const struct stat& st, int waitMs) {
  std::string folderWhy;
  int folder = KeepFolder(false, &folderWhy);
  if (folder < 0) return;
  FdCloser closeFolder{folder};
  const std::string prefix = PiecePrefix(KeepName(st));
  const uid_t me = ::geteuid();
  for (const std::string& n : NamesIn(folder, [&](const char* name) { return IsTempOf(name, prefix); })) {
    int fd = ::openat(folder, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    FdCloser closePiece{fd};
    struct stat ps {};
    // Only the caller's own regular file with one name; its flock is held
    // only by a sweep of a moment (which removes it) under this lock.
    if (::fstat(fd, &ps) == 0 && S_ISREG(ps.st_mode) && ps.st_uid == me && ps.st_nlink == 1 &&
        LockWithin(fd, LOCK_EX, waitMs) == 0) {
      RemoveChecked(folder, n, fd);
    }
  }
}

bool HasKeptCopy(int dir, const std::string& name, const struct stat& st) {
  struct stat ks {};
  std::string folderWhy;
  int folder = KeepFolder(false, &folderWhy);
  if (folder >= 0) {
    FdCloser closeFolder{folder};
    if (::fstatat(folder, KeepName(st).c_str(), &ks, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return ::fstatat(dir, BesideKeepName(name).c_str(), &ks, AT_SYMLINK_NOFOLLOW) == 0;
}

int RestoreIfTorn(int dir, const std::string& name, const struct stat& st, const std::string& shown,
                  std::string* why, std::string* notice) {
  std::string folderWhy;
  const int folder = KeepFolder(false, &folderWhy);
  if (folder >= 0) {
    KeepSpot spot;
    spot.folder = folder;
    spot.ownFolder = true;
    spot.keepFolder = true;
    spot.name = KeepName(st);
    spot.shown = KeepFolderText() + "/" + spot.name;
    const int err = RestoreFrom(spot, dir, name, st, shown, why, notice);
    if (err != 0) return err;
    SweepKeepFolder(folder);
  }
  KeepSpot beside;
  beside.folder = dir;
  beside.name = BesideKeepName(name);
  beside.shown = Beside(shown, beside.name);
  std::string besideNotice;
  const int err = RestoreFrom(beside, dir, name, st, shown, why, &besideNotice);
  if (!besideNotice.empty()) *notice += (notice->empty() ? "" : "; ") + besideNotice;
  return err;
}

namespace {

// Picks where the copy of an in-place write goes: the keep folder (swept
// first), else beside the file. *folderWhy: why the keep folder was not used.
void ChooseSpot(const InPlaceWrite& job, const struct stat& st, KeepSpot* spot, std::string* folderWhy) {
  const int folder = KeepFolder(true, folderWhy);
  if (folder >= 0) {
    SweepKeepFolder(folder);
    spot->folder = folder;
    spot->ownFolder = true;
    spot->keepFolder = true;
    spot->name = KeepName(st);
    spot->shown = KeepFolderText() + "/" + spot->name;
  } else {
    spot->folder = job.dir;
    spot->name = BesideKeepName(job.name);
    spot->shown = Beside(job.shown, spot->name);
  }
}

// 1. A synced copy of the old content (current bytes of dest) at spot,
// made under a temporary name and renamed when whole. The open copy
// (holding its flock) in *keepOut, or the errno with *why.
int KeepOldContent(const InPlaceWrite& job, const struct stat& st, const KeepSpot& spot,
                   const std::string& folderWhy, int* keepOut, std::string* why) {
  const uint64_t current = uint64_t(st.st_size);
  const std::string folder = FolderText(job.dir);
  const std::string pathText = folder.empty() ? std::string() : folder + "/" + job.name;
  KeepHeader h {};
  std::memcpy(h.magic, kKeepMagic, sizeof kKeepMagic);
  h.dev = uint64_t(st.st_dev);
  h.ino = uint64_t(st.st_ino);
  BirthOf(job.dest, &h.birthSec, &h.birthNsec);
  h.pathSize = pathText.size() <= kKeepMaxPath ? uint32_t(pathText.size()) : 0;
  h.size = current;
  h.newSize = job.end;
  const uint64_t limit = FileSizeLimit();
  if (sizeof h + h.pathSize + current > limit) {
    *why = job.shown + " would pass the file size limit of " + std::to_string(limit) + " bytes";
    return EFBIG;
  }
  const std::string keepPrefix = spot.keepFolder ? PiecePrefix(spot.name) : TempPrefix(job.name);
  RemoveLeftovers(spot.folder, keepPrefix);
  std::string keepTemp;
  const int keep = MakeTemp(spot.folder, keepPrefix, &keepTemp);
  if (keep < 0) {
    const int err = errno;
    *why = spot.keepFolder ? "cannot keep the old content of " + job.shown + " in " + KeepFolderText()
                           : "cannot keep the old content of " + job.shown + " to put it back after a crash (" +
                                 folderWhy + "; nor beside it)";
    return err;
  }
  int err = 0;
  if (!PwriteAll(keep, reinterpret_cast<const char*>(&h), sizeof h, 0)) err = errno;
  if (err == 0 && h.pathSize > 0 && !PwriteAll(keep, pathText.data(), h.pathSize, sizeof h)) err = errno;
  if (err == 0) err = CopyBytes(job.dest, 0, keep, sizeof h + h.pathSize, current, nullptr, -1);
  if (err == 0 && ::fsync(keep) != 0) err = errno;
  if (err == 0 && ::renameat(spot.folder, keepTemp.c_str(), spot.folder, spot.name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(spot.folder, keepTemp.c_str(), 0);
    ::close(keep);
    *why = "cannot keep the old content of " + job.shown;
    return err;
  }
  (void)::fsync(spot.folder);
  *keepOut = keep;
  return 0;
}

// 2. The new bytes: space first (a full disk fails before any byte of the
// file changes), then the bytes, the length, the sync. The copy's time
// follows each step: the mark of the writer's last step.
int CopyIn(const InPlaceWrite& job, int keep) {
  int err = 0;
  if (job.end > 0 && ::fallocate(job.dest, FALLOC_FL_KEEP_SIZE, 0, off_t(job.end)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    err = errno;
  }
  Touch(keep);
  if (err == 0) err = CopyBytes(job.staged, 0, job.dest, 0, job.end, Touch, keep);
  if (err == 0 && ::ftruncate(job.dest, off_t(job.end)) != 0) err = errno;
  Touch(keep);
  if (err == 0 && ::fsync(job.dest) != 0) err = errno;
  return err;
}

}  // namespace

int WriteInPlace(const InPlaceWrite& job, std::string* why) {
  struct stat st {};
  if (::fstat(job.dest, &st) != 0) {
    const int err = errno;
    *why = "cannot look at " + job.shown;
    return err;
  }
  KeepSpot spot;
  std::string folderWhy;
  ChooseSpot(job, st, &spot, &folderWhy);
  int keep = -1;
  const int kept = KeepOldContent(job, st, spot, folderWhy, &keep, why);
  if (kept != 0) return kept;
  FdCloser closeKeep{keep};
  const int err = CopyIn(job, keep);
  if (err != 0) {
    // The old content back at once; when even that fails, the copy stays
    // for the next Open.
    KeptCopy c;
    struct stat ks {};
    int back = ::fstat(keep, &ks) != 0 ? errno : ReadKeptCopy(keep, ks, &c);
    if (back == 0) back = PutBack(keep, c, job.dest);
    if (back == 0) ::unlinkat(spot.folder, spot.name.c_str(), 0);
    *why = back == 0 ? "cannot write " + job.shown + " (the old content was put back)"
                     : "cannot write " + job.shown + " (the old content stays kept in " + spot.shown +
                           " and is put back by the next write)";
    return err;
  }
  // 3. Done: the copy goes.
  ::unlinkat(spot.folder, spot.name.c_str(), 0);
  return 0;
}

}  // namespace fwdetail
