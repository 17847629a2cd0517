// Resolving a path by folder descriptor under the writer's link rule, and
// the opens that share that walk (reads for a later write, logs, lock files).
#include <climits>
#include <cstring>
#include <deque>

#include "file_writer_detail.h"
#include "platform/checked_file_writer.h"
#include "platform/winapi.h"

namespace fwdetail {

namespace {

// Upper bound on links followed in one walk: FollowLink counts each link in hops_ and refuses with
// ELOOP once the count passes this.
constexpr int kMaxLinks = 40;

// An empty folder means a relative walk still at its start, so the name stands alone, and "/"
// avoids a doubled slash: Join("", "a") is "a", Join("/", "etc") is "/etc", Join("/etc", "x") is
// "/etc/x".
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// Breaks text at slashes and drops empty parts and ".", so "a//./b/" gives "a", "b"; ".." is kept
// and later opened as a plain name. With front set the parts go before the names still to walk,
// which splices a link's target in place of the link; otherwise they are appended.
void Split(const std::string& text, std::deque<std::string>* out, bool front) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // The test uses <= so the text after the last slash, even when empty, is taken once; pos then
  // passes the size and the loop ends.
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

// A link is followed only when the effective user or root owns it.
bool LinkTrusted(const struct stat& st, uid_t me) { return st.st_uid == me || st.st_uid == 0; }

// One walk: the folder reached so far and the names still to take.
class Walker {
 public:
  // given_ is held by reference, so the string must outlive the Walker; Walk builds and runs it in
  // one expression. path_, the native form of given, is what gets split, while given_ appears in
  // messages.
  Walker(const std::string& given, Place* out, std::string* why, bool missingFolders, bool followLast)
      : given_(given), path_(plat::NativePath(given)), out_(out), why_(why),
        missingFolders_(missingFolders), followLast_(followLast), me_(::geteuid()) {}
  // cur_ is -1 here when Finish has handed it to out_, so nothing given to the caller is closed.
  ~Walker() { CloseFd(cur_); }
  int Run();

 private:
  // kNext goes on with the next name, kDone ends the walk with out_ filled, kFailed ends it with
  // err_ and why_ set.
  enum Step { kNext, kDone, kFailed };
  int Refuse(int err, const std::string& text);
  Step Missing(const std::string& name, bool last);
  Step FollowLink(int fd, const struct stat& st, const std::string& name, bool last);
  Step Take(const std::string& name, bool last);
  void Finish();

  const std::string& given_;
  const std::string path_;
  Place* out_;
  std::string* why_;
  const bool missingFolders_;
  const bool followLast_;
  const uid_t me_;
  // Names still to open, the next at the front; a followed link pushes its target's names at the
  // front.
  std::deque<std::string> todo_;
  // Text path of cur_, used to build messages and out_->shown.
  std::string folder_;
  // O_PATH descriptor of the folder reached so far, the base of each openat.
  int cur_ = -1;
  // Links followed so far; while zero, the given path can be shown as written.
  int hops_ = 0;
  bool lastIsLink_ = false;  // the last name came from a followed link
  // errno of the refusal, which Run returns.
  int err_ = 0;
  bool early_ = false;       // ended at a missing folder (missingFolders)
};

// The errno text is appended only when text does not already end with it, since many callers
// already add ": " + Errno(err): "cannot open a/b: " plus the ENOENT text stays as it is, while "x
// is a chain of too many links" gains the ELOOP text.
int Walker::Refuse(int err, const std::string& text) {
  // Each refusal ends in the errno's text.
  const std::string reason = Errno(err);
  *why_ = text;
  if (text.size() < reason.size() || text.compare(text.size() - reason.size(), reason.size(), reason) != 0) {
    *why_ += ": " + reason;
  }
  err_ = err;
  return err;
}

// A missing last name is a file still to be made: out_ gets the name and shown with exists false,
// unless the name came from a link, which is refused as dangling. A missing folder ends the walk
// early only with missingFolders_, and then Finish is skipped, so out_->dir is not set.
Walker::Step Walker::Missing(const std::string& name, bool last) {
  if (last) {
    if (lastIsLink_) {
      Refuse(ELOOP, given_ + " is a dangling symbolic link");
      return kFailed;
    }
    out_->name = name;
    out_->shown = Join(folder_, name);
    out_->exists = false;
    return kDone;
  }
  if (missingFolders_) {
    std::string rest = Join(folder_, name);
    for (const std::string& more : todo_) rest = Join(rest, more);
    // With no link followed the path is shown as given; otherwise the resolved folder joined with
    // the missing name and every name left.
    out_->shown = hops_ == 0 ? path_ : rest;
    out_->exists = false;
    early_ = true;
    return kDone;
  }
  Refuse(ENOENT, "cannot open " + Join(folder_, name) + ": " + Errno(ENOENT));
  return kFailed;
}

// A link met on the way: followed when the caller or root owns it; the
// owner checked and the text followed are those of one link (fd).
Walker::Step Walker::FollowLink(int fd, const struct stat& st, const std::string& name, bool last) {
  // The count rises before any check, and each refusal closes fd, which this method owns.
  if (++hops_ > kMaxLinks) {
    ::close(fd);
    Refuse(ELOOP, given_ + " is a chain of too many links");
    return kFailed;
  }
  if (!LinkTrusted(st, me_)) {
    ::close(fd);
    Refuse(ELOOP, Join(folder_, name) + " is a symbolic link owned by another user");
    return kFailed;
  }
  std::vector<char> buf(PATH_MAX + 1);
  // An empty path makes readlinkat read the link the O_PATH descriptor points at; errno is kept
  // before close can change it.
  const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size() - 1);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    Refuse(err, "cannot read the link " + Join(folder_, name) + ": " + Errno(err));
    return kFailed;
  }
  // The text is built from the returned length, as readlinkat does not end the buffer with a zero.
  const std::string text(buf.data(), size_t(n));
  if (text.empty()) {
    Refuse(ELOOP, given_ + " is a dangling symbolic link");
    return kFailed;
  }
  // When the final name is a link, the names of its target end the walk and Take then demands that
  // the file reached is the caller's.
  if (last) lastIsLink_ = true;
  // An absolute target restarts at "/"; a relative one goes on from cur_, which is still the
  // link's folder.
  if (text[0] == '/') {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      Refuse(errno, "cannot open /: " + Errno(errno));
      return kFailed;
    }
    CloseFd(cur_);
    cur_ = root;
    folder_ = "/";
  }
  // Walking "a/l/c" where l holds "x/y" leaves "x", "y", "c" to take.
  Split(text, &todo_, true);
  if (todo_.empty()) {
    // The last name is a link to "/" or ".": a folder.
    Refuse(EISDIR, given_ + " is a folder: " + Errno(EISDIR));
    return kFailed;
  }
  return kNext;
}

// O_NOFOLLOW with O_PATH opens a link as itself, so every link is judged and followed here rather
// than by the kernel.
Walker::Step Walker::Take(const std::string& name, bool last) {
  if (name.size() > kMaxName) {
    Refuse(ENAMETOOLONG, given_ + ": " + Errno(ENAMETOOLONG));
    return kFailed;
  }
  const int fd = ::openat(cur_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Missing(name, last);
    Refuse(err, "cannot open " + Join(folder_, name) + ": " + Errno(err));
    return kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Refuse(err, "cannot look at " + Join(folder_, name) + ": " + Errno(err));
    return kFailed;
  }
  // A link is followed unless it is the last name and followLast_ is off; then the link itself is
  // the result.
  if (S_ISLNK(st.st_mode) && !(last && !followLast_)) return FollowLink(fd, st, name, last);
  // Any name before the last must be a folder; it becomes cur_ and the previous folder is closed.
  if (!last) {
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      Refuse(ENOTDIR, Join(folder_, name) + ": " + Errno(ENOTDIR));
      return kFailed;
    }
    CloseFd(cur_);
    cur_ = fd;
    folder_ = Join(folder_, name);
    return kNext;
  }
  out_->pin = fd;
  out_->name = name;
  out_->shown = Join(folder_, name);
  out_->exists = true;
  out_->st = st;
  // A file reached through a link must be the caller's even when the link itself passed
  // LinkTrusted.
  if (lastIsLink_ && st.st_uid != me_) {
    Refuse(ELOOP, given_ + " is a symbolic link to a file of another user");
    return kFailed;
  }
  return kDone;
}

// The folder as a descriptor that can be listed and synced, when it may be read.
void Walker::Finish() {
  // When the folder can be opened for reading, that descriptor goes to out_ and dirReadable is
  // set; otherwise the O_PATH descriptor is handed over and cur_ is cleared so the destructor
  // leaves it open.
  out_->viaLink = lastIsLink_;
  if (!lastIsLink_ && hops_ == 0) out_->shown = path_;
  const int readable = ::openat(cur_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) {
    out_->dir = readable;
    out_->dirReadable = true;
  } else {
    out_->dir = cur_;
    cur_ = -1;
  }
}

// An empty path and a trailing slash are refused before anything is opened; a path of only slashes
// or dots, such as "/" or ".", splits to nothing and is refused as a folder.
int Walker::Run() {
  if (path_.empty()) return Refuse(ENOENT, "no file name");
  if (path_.back() == '/') return Refuse(EISDIR, given_ + " names a folder: " + Errno(EISDIR));
  Split(path_, &todo_, false);
  folder_ = path_[0] == '/' ? "/" : "";
  cur_ = ::open(path_[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur_ < 0) return Refuse(errno, "cannot open the folder of " + given_ + ": " + Errno(errno));
  if (todo_.empty()) return Refuse(EISDIR, given_ + " is a folder: " + Errno(EISDIR));
  while (!todo_.empty()) {
    const std::string name = todo_.front();
    todo_.pop_front();
    // Whether a name is last is judged after each pop, because a followed link can add more names.
    const Step step = Take(name, todo_.empty());
    if (step == kFailed) return err_;
    if (step == kDone) break;
  }
  // A walk that stopped at a missing folder skips Finish, so out_->dir is not set.
  if (early_) return 0;
  Finish();
  return 0;
}

}  // namespace

int Walk(const std::string& given, Place* out, std::string* why, bool missingFolders, bool followLast) {
  return Walker(given, out, why, missingFolders, followLast).Run();
}

}  // namespace fwdetail

using fwdetail::Errno;
using fwdetail::Place;
using fwdetail::Walk;

// Folders that do not exist yet are allowed, so a target under them still resolves; target
// receives the shown path with links followed, and why is optional.
int CCheckedFileWriter::ResolveTarget(const std::string& path, std::string* target, std::string* why) {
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

namespace plat {

// The file must exist and be regular: a folder gives EISDIR, any other kind EINVAL. It is reopened
// for reading from the pinned descriptor and the stat the walk took, and errno is set along with
// why.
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
  const int fd = fwdetail::ReopenPinned(place.pin, place.dir, place.name, place.st, O_RDONLY);
  if (fd < 0) {
    const int openErr = errno;
    if (why != nullptr) *why = place.shown + ": " + Errno(openErr);
    errno = openErr;
    return -1;
  }
  if (st != nullptr) *st = place.st;
  return fd;
}

// The walk neither allows missing folders nor follows a link as last name, so the O_NOFOLLOW
// openat in place.dir fails with ELOOP on a link, shown as "is a symbolic link". A missing last
// name still reaches Finish, so place.dir and place.name are set for O_CREAT.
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

// fresh adds O_EXCL, so an existing file fails. O_NONBLOCK keeps the open from hanging on a FIFO
// at the name; the file must then be regular, the caller's and have one link, and its group and
// other bits are cleared before blocking writes return.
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
