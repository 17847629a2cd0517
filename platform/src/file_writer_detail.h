// The pieces of the one file writer (policy in platform/checked_file_writer.h),
// shared by its sources and nothing else:
//   file_writer_io.cpp    descriptors, positional copies, temporary names
//   file_writer_walk.cpp  resolving a path by folder descriptor
//   file_writer_lock.cpp  the writers' lock of a file
//   file_writer_keep.cpp  the kept copy of an in-place write: keep, put
//                         back, set aside, sweep
//   checked_file_writer.cpp  the writer itself (open, write, commit)
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/checked_file_writer.h"

namespace fwdetail {

constexpr size_t kMaxName = 255;
// ".<name>.tmp-tl-XXXXXX": what the writer recognises as its temporary file.
constexpr char kTempTag[] = ".tmp-tl-";
constexpr size_t kTempRandom = 6;

// ---- descriptors and bytes (file_writer_io.cpp)

std::string Errno(int err);
void CloseFd(int& fd);
// A descriptor closed when the holder goes.
struct FdCloser {
  int& fd;
  ~FdCloser() { CloseFd(fd); }
};
// Positional transfers of size bytes: EINTR repeated, 0 bytes is EIO.
bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset);
bool PreadAll(int fd, char* data, size_t size, uint64_t offset);
// Copies size bytes; after each piece step(stepFd) runs (when given).
// 0 or the errno.
int CopyBytes(int from, uint64_t fromOffset, int to, uint64_t toOffset, uint64_t size,
              void (*step)(int), int stepFd);
// The process umask, read without changing it.
mode_t CurrentUmask();
// The process's file size limit (UINT64_MAX when none).
uint64_t FileSizeLimit();
// The name part of the temporary files of name (within the name limit).
std::string TempPrefix(const std::string& name);
// Whether entry is prefix followed by the random letters of a temporary file.
bool IsTempOf(const std::string& entry, const std::string& prefix);
// Creates a temporary file of prefix in dir (0600, O_EXCL, never through a
// link) under its flock (a live writer's mark). The descriptor and *name,
// or -1 with errno.
int MakeTemp(int dir, const std::string& prefix, std::string* name);
// Removes the caller's own temporary files of prefix in dir that no live
// writer holds (never another user's, a linked one or a non-regular file).
void RemoveLeftovers(int dir, const std::string& prefix);
// Removes name from folder when it is still the file open as fd.
void RemoveChecked(int folder, const std::string& name, int fd);
// Takes an flock (LOCK_SH or LOCK_EX) within waitMs: 0, EBUSY when it was
// held that long, or the errno.
int LockWithin(int fd, int op, int waitMs);
// Opens again the file pinned (O_PATH) at Open, by its descriptor (else by
// name in dir when there is no /proc); it must be that file (device,
// inode) and regular, else EAGAIN. A blocking descriptor or -1 with errno.
int ReopenPinned(int pin, int dir, const std::string& name, const struct stat& want, int flags);
// The folder of a descriptor as an absolute path text (empty when unknown).
std::string FolderText(int dir);
// The path text of name beside the file shown (a path text).
std::string Beside(const std::string& shown, const std::string& name);

// The names in dir that wanted takes, listed through a descriptor of its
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

// ---- resolving a path (file_writer_walk.cpp)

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
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    CloseFd(dir);
    CloseFd(pin);
  }
};

// Walks path one name at a time from a folder descriptor. 0, or the errno
// with *why (ending in the errno's text). missingFolders: a missing folder
// ends the walk with the rest of the path as text. followLast false: a link
// at the last name is the place found, not followed.
int Walk(const std::string& given, Place* out, std::string* why, bool missingFolders = false,
         bool followLast = true);

// ---- the writers' lock of a file (file_writer_lock.cpp)

// The lock every writer of one file takes: exclusive for an in-place
// Commit, a Commit by rename and the put-back at Open, shared for
// ReadCurrent. Where it lives (first that can be used):
//  1. "<device>-<inode>.lock" in the caller's keep folder (private, 0700);
//  2. ".<name>.tmp-tl-lock" beside the file (0600, the caller's own);
//  3. the file itself, when neither takes it (another user holds the keep
//     folder's name, and the file's folder takes no new file of the
//     caller's or another user made that name first).
// Only the caller (or root) can open 1 and 2, so a process that can only
// read the file cannot hold up its writers, except in case 3.
class WritersLock {
 public:
  WritersLock() = default;
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
  ~WritersLock() { Release(); }
  // Takes the lock (op LOCK_SH or LOCK_EX) of the file st at name in dir
  // (pinned as pin), waiting at most waitMs. 0, or the errno with *why
  // (EBUSY: held that long, naming what holds it).
  int Take(int pin, int dir, const std::string& name, const struct stat& st, int op, int waitMs,
           const std::string& shown, std::string* why);
  // The lock of a name in a folder (not of the file there): held by a
  // read-modify-write from Open to Commit, so that two of them of one
  // name take turns even though each Commit replaces the file. Keyed by
  // the folder's device and inode and the name, in the keep folder (or
  // beside the file, ".<name>.tmp-tl-rmw"); exclusive. kNoPlace when
  // neither place takes it (the caller goes on without it).
  static constexpr int kNoPlace = -1;
  int TakeForName(int dir, const std::string& name, int waitMs, const std::string& shown, std::string* why);
  // Lets go; a lock file nobody else holds is removed. Idempotent.
  void Release();

 private:
  int Acquire(const std::string& keepName, int dir, const std::string& besideName, int op, int waitMs,
              const std::string& shown, std::string* why);
  int TakeOnFile(int pin, int dir, const std::string& name, const struct stat& st, int op,
                 int waitMs, const std::string& shown, std::string* why);
  int fd_ = -1;
  int folder_ = -1;        // the folder of the lock file (owned when keepFolder_)
  bool keepFolder_ = false;
  std::string lockName_;   // empty: the lock is on the file itself
};

// ---- the kept copy of an in-place write (file_writer_keep.cpp)

// How long a kept copy (or one set aside) stays in the keep folder when no
// write puts it back, after its writer's last step.
constexpr int64_t kKeepMaxAgeSec = int64_t(CCheckedFileWriter::kKeepMaxAgeDays) * 24 * 60 * 60;

// The caller's keep folder /var/tmp/tidelink-keep-<uid> (made with create,
// 0700), checked on its descriptor: the caller's, a folder, not a link, no
// bit for group or others. The descriptor, or -1 with errno and *why.
int KeepFolder(bool create, std::string* why);
std::string KeepFolderText();
// The name of a file's copy in the keep folder: device and inode in hex.
std::string KeepName(const struct stat& st);
// The name of a file's copy beside it: ".<name>.tmp-tl-keep".
std::string BesideKeepName(const std::string& name);
// Removes from the keep folder what no live writer holds and is of no use:
// pieces of copies being made, lock files, and copies (kept or set aside)
// older than kKeepMaxAgeSec. A copy is never removed because its file
// cannot be found now. Only the caller's own regular files.
void SweepKeepFolder(int folder);

// Whether the keep folder holds pieces of a copy of the file st being made
// (".<device>-<inode>.tmp-tl-XXXXXX"): a live writer's, or left by a
// writer killed before its copy was whole (the file itself not yet touched).
bool HasCopyPieces(const struct stat& st);
// Removes those pieces. The caller holds the file's writers' lock, so no
// live writer of the file is making one; a piece another process's sweep
// holds for a moment is waited for (at most waitMs) and is gone after it.
void RemoveCopyPieces(const struct stat& st, int waitMs);
// Whether a kept copy of the file st (at name in dir) is there, in the
// keep folder or beside the file: a file a killed write tore always has
// one (the copy is whole before the first byte of the file changes).
bool HasKeptCopy(int dir, const std::string& name, const struct stat& st);
// Puts back the old content of the file st (at name in dir, shown) when a
// killed in-place write left its copy (in the keep folder or beside it) and
// the file's content was not changed since (its modification time is not
// past the copy's last step by more than 2 s, and its size lies between
// the old and the new length); a copy that fails that test is set aside
// under a name of its own, never removed, and *notice says where and why.
// The caller holds the file's writers' lock. 0 when nothing was to do or
// it was done, else the errno with *why.
int RestoreIfTorn(int dir, const std::string& name, const struct stat& st, const std::string& shown,
                  std::string* why, std::string* notice);

// What an in-place Commit writes: the destination open for writing, the
// staged new bytes and their length.
struct InPlaceWrite {
  int dir;                 // the destination's folder
  const std::string& name;  // its name there
  const std::string& shown; // the path given, for messages
  int dest;                // the destination, open O_RDWR
  int staged;              // the new bytes
  uint64_t end;            // their length
};
// Keeps a synced copy of the old content (keep folder, else beside the
// file), copies the new bytes in, cuts, syncs and drops the copy; a failure
// puts the old content back at once (or leaves the copy for the next Open).
// The caller holds the writers' lock. 0, or the errno with *why.
int WriteInPlace(const InPlaceWrite& job, std::string* why);

}  // namespace fwdetail
