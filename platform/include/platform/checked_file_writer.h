// The one file writer of the library and the tools. Every file they write
// (registry store, INI files, the DID table and its ".bad" copy, the
// simulator tool's JSON, the CAN-log import outputs, firmware, catalogue and
// downloaded files, key files) goes through it. Its policy:
//
// - The path is walked one name at a time from a folder descriptor, never
//   by name twice: each name is opened without following it (O_PATH |
//   O_NOFOLLOW), and a symbolic link met on the way (a folder of the path or
//   the last name) is followed only when it belongs to the calling user
//   (effective uid) or to root; its owner is read from the link that was
//   opened, and the text followed is that link's own. The temporary file,
//   the rename and the folder sync all act on the descriptor of the folder
//   found, so no rename of a folder or link in between can redirect them.
// - At the last name a chain of links must end at an existing file of the
//   caller: a link of another user, a link to another user's file and a
//   dangling link are refused (ELOOP); the link stays a link and its target
//   gets the new bytes.
// - A file of the caller keeps its mode and group. A file that belongs to
//   another user is never written into and never given the caller's bytes
//   under its owner: by default it is refused (EACCES, "belongs to another
//   user"); with Options::otherOwner = kReplace it is replaced by a new file
//   of the caller's (Options::newMode, capped by maxMode), when the folder
//   lets the caller replace it (a sticky folder of another user does not:
//   EPERM), else refused. A new file gets Options::newMode (less the umask
//   when applyUmask).
// - A file of the caller is replaced by a rename: the new bytes go to a
//   temporary file in the same folder, named ".<name>.tmp-tl-XXXXXX" (the
//   name cut so that the temporary name stays within 255 bytes), held under
//   an flock while it is written, synced, and renamed over the name only
//   when complete; the folder is then synced. A reader sees the old or the
//   new file, never a part, also when the process is killed at any moment.
//   A temporary file of the caller's that no live writer holds (left by a
//   killed process) is removed by the next Open of the same name; one of
//   another user is never touched.
// - A file of the caller that cannot be replaced by a rename without
//   changing what its names see (it has other hard links, or its folder
//   takes no new file) is updated in place. The new bytes are staged in an
//   unnamed temporary file; at Commit a copy of the old content is kept
//   (synced), then the new bytes are copied in, the file is cut to their
//   length and synced, and the copy is dropped. A failure on the way copies
//   the old content back at once. The copy goes to the caller's keep folder
//   /var/tmp/tidelink-keep-<uid>, named <device>-<inode> of the file in
//   hex; the folder is made with mode 0700 and checked on its descriptor
//   (the caller's, not a link, no bit for group or others). When a folder
//   of that name exists with another owner or a wider mode (or cannot be
//   used at all), the copy goes beside the file instead, as
//   ".<name>.tmp-tl-keep" (0600, the caller's); only when neither place
//   takes it is the write refused, with the reason. Nobody else can thus
//   stop a user's writes.
// - The kept copy after a kill (or a power loss): the next Open of the file
//   by any writer of the same user puts the old content back before
//   anything else and removes the copy, unless the file's content was
//   changed after the killed write. That is judged on the content's own
//   marks only: the file is the one the copy was made of (device, inode,
//   birth time), its modification time is not later than the copy's (which
//   follows every step of the write) by more than 2 s, and its length lies
//   between the old and the new content's. A change of mode, owner, links,
//   name or extended attributes never counts. A copy that fails the test is
//   not removed: it is set aside under a name of its own in the same place
//   ("<device>-<inode>.aside-<seconds>" in the keep folder,
//   ".<name>.tmp-tl-aside-<seconds>" beside the file), Notice() and a line
//   on standard error name it and say why, and Open goes on.
// - Opening the keep folder sweeps it of what no live writer holds and is
//   of no use: pieces of copies being made (the file itself was not yet
//   touched), lock files, and copies (kept or set aside) whose writer's
//   last step is more than kKeepMaxAgeDays (30) days old. A copy is never
//   removed because its file cannot be found now (a folder renamed, a drive
//   not mounted yet). Only the caller's own files are touched. The next
//   Open of a file also removes, under its writers' lock, the pieces of
//   its copy that a killed writer left (no live writer of it makes one
//   then).
//   Limits: until that next Open, other readers see the torn file; a reader
//   during the write may see a mix. A hard link is never split.
// - Two writers of one file never tear it. They share the writers' lock,
//   which lives where only the file's writers reach: the lock file
//   "<device>-<inode>.lock" in the caller's keep folder, or, when that
//   folder cannot be used, ".<name>.tmp-tl-lock" beside the file (0600,
//   the caller's). Both are removed when let go. A process that can only
//   read the file cannot open either, so it cannot hold up a writer. Only
//   when neither place takes the lock (another user made the keep folder's
//   name first, and the file's folder takes no new file of the caller's or
//   another user made the lock's name there) is the lock an flock on the
//   file itself, which a reader of the file can hold: then a write waits
//   for it at most kBusyWaitMs. An in-place Commit holds the lock
//   (exclusive) from the kept copy to the final sync; another writer's
//   in-place Commit, a Commit that replaces the file by a rename, the
//   put-back at Open (exclusive) and ReadCurrent (shared) wait for it, at
//   most kBusyWaitMs (10 s), and then fail with EBUSY and the reason
//   ("is being written by another writer of this user", or, on the file
//   itself, "is locked by another process that has it open"). Each Commit
//   then finds the name still leading to the file it opened, or is refused
//   (EAGAIN): the later writer's content wins whole. Hard links of one
//   file in two folders share the lock only through the keep folder.
// - A read-modify-write (INI files, the registry store) reads the old
//   content with ReadCurrent: from the descriptor pinned at Open under the
//   link rule above, never by the name again. Commit refuses (EAGAIN) when
//   the name no longer leads to the file found at Open, and the new file
//   gets no permission bit that the file read lacks. So no write reads,
//   copies or exposes a file it would refuse to write.
// - A read-only file of the caller (no owner write bit; for root no write
//   bit at all) is refused (EACCES) even for a user who could replace it.
// - A directory is never removed or replaced (EISDIR); nor is any other
//   non-regular file (a device, pipe or socket: EINVAL). Nothing is ever
//   opened in a way that blocks on a pipe put at the name.
// - Options::notSameAs: files the output must not be (an input, a
//   template): compared by device and inode after the link is resolved;
//   refused with EEXIST.
// - Writes past the process's file size limit (RLIMIT_FSIZE) are refused
//   with EFBIG before any byte goes beyond it, so SIGXFSZ is never raised by
//   the writer, whatever its disposition.
// - On any failure the destination is unchanged and no temporary or empty
//   file is left behind.
//
// Every error counts: a short or failed write, a failed sync, close or
// rename gives false, with the errno in Error() and a sentence ending in
// the errno's text in ErrorText(). Not thread-safe: one object per thread.
// Two writers (threads or processes) of one file do not tear it (see
// above): the locks are flocks of separate opens, so two threads of one
// process exclude each other as two processes do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCheckedFileWriter {
 public:
  // The longest wait for another writer of the same file (its in-place
  // Commit, or the restore of a killed one) in Open, ReadCurrent and
  // Commit; past it the call fails with EBUSY and the reason.
  static constexpr int kBusyWaitMs = 10000;
  // How long a kept copy that no write put back stays in the keep folder.
  static constexpr int kKeepMaxAgeDays = 30;

  // What to do with a destination that belongs to another user.
  enum class OtherOwner {
    kRefuse,   // refuse it (EACCES): files whose owner matters (settings)
    kReplace,  // replace it by a new file of the caller's (derived outputs)
  };
  struct Options {
    mode_t newMode = 0666;    // mode of a new file
    bool applyUmask = true;   // newMode less the process umask
    mode_t maxMode = 07777;   // the file (new or replaced) gets at most these bits
    std::vector<std::string> notSameAs;  // files the destination must not be
    OtherOwner otherOwner = OtherOwner::kRefuse;
    // For a read-modify-write (Open, ReadCurrent, Commit) of a file that
    // others change the same way: Open also takes the lock of the file's
    // name, held until Commit or Abort (waits at most kBusyWaitMs, then
    // EBUSY), so that two such writers of one name take turns; and Commit
    // refuses (EAGAIN, "changed since it was read") when the file's content
    // is no longer what ReadCurrent read (or, without ReadCurrent, when a
    // file appeared or the file was replaced since Open): a writer that
    // skips the lock (a hand edit) never has its change lost either. The
    // refused writer reads again and retries. The name's lock lives where
    // the writers' lock does (in the keep folder, or ".<name>.tmp-tl-rmw"
    // beside the file); where neither place takes it, the check at Commit
    // alone holds.
    bool readModifyWrite = false;
  };

  CCheckedFileWriter();
  // An open writer that was not committed is aborted.
  ~CCheckedFileWriter();
  CCheckedFileWriter(const CCheckedFileWriter&) = delete;
  CCheckedFileWriter& operator=(const CCheckedFileWriter&) = delete;

  // Prepares a write of path ('\' separators allowed): resolves it, puts
  // back the old content of a file torn by a killed in-place write or sets
  // its copy aside (see above; under the writers' lock: waits at most
  // kBusyWaitMs for another writer's in-place Commit, then EBUSY), removes
  // the caller's own left-over temporary files of that file. False when the
  // path is refused (see above) or nothing could be opened; the writer
  // stays closed then and Error()/ErrorText() say why. An open writer is
  // aborted first.
  bool Open(const std::string& path);
  bool Open(const std::string& path, const Options& options);
  // Appends bytes at the end of what was written. False after any error;
  // later calls then fail too.
  bool Write(const char* data, size_t size);
  // Writes bytes at an offset of the new content (for formats that patch
  // their header at the end). The same error rules as Write.
  bool WriteAt(uint64_t offset, const char* data, size_t size);
  // Puts the new content in place and closes. True only when every step
  // succeeded; on false the destination is unchanged (in place: its old
  // content was put back, or, when even that failed, stays kept for the
  // next Open, as ErrorText() says). Refused (EAGAIN) when the name no
  // longer leads to the file found at Open. Waits for another writer's
  // in-place Commit of the file at most kBusyWaitMs (then EBUSY). Never
  // blocks on what is at the name.
  bool Commit();
  // Reads the content of the file found at Open (the one Commit replaces
  // or writes in place) from the descriptor pinned at Open, never by its
  // name again, under the writers' lock, shared (another writer's in-place
  // Commit is waited for, at most kBusyWaitMs, then EBUSY). 0 with *content
  // (empty for a new file) and *st (when given, the file read); or the
  // errno (EFBIG past maxSize; EAGAIN when the pinned file cannot be opened
  // again) with ErrorText(). After it, the replacement gets no permission
  // bit the file read lacks. For every read-modify-write.
  int ReadCurrent(std::string* content, size_t maxSize, struct stat* st = nullptr);
  // What Open or Commit did besides the write that the user should know
  // (a kept copy set aside, and where); empty when nothing. Also written to
  // standard error.
  const std::string& Notice() const { return m_notice; }
  // Whether the destination existed at Open.
  bool Existed() const { return m_exists; }
  // Drops what was written; the destination is unchanged. Idempotent.
  void Abort();
  bool IsOpen() const { return m_mode != NONE; }

  // errno of the last failure (0 when none) and its sentence.
  int Error() const { return m_error; }
  const std::string& ErrorText() const { return m_errorText; }
  // The file the writer replaces, as a path text (the link's target for a
  // followed link).
  const std::string& Target() const { return m_target; }

  // Whole-file convenience: Open, Write, Commit. errorText (when given)
  // receives the reason of a failure.
  static bool WriteWhole(const std::string& path, const std::string& bytes,
                         std::string* errorText = nullptr);
  static bool WriteWhole(const std::string& path, const std::string& bytes, const Options& options,
                         std::string* errorText = nullptr);

  // The file a write of path would change, under the link policy above:
  // 0 and *target (a path text), or the errno of the refusal (ELOOP for a
  // refused link). Only a name for messages and lock files: the writer
  // resolves the path again by descriptor.
  static int ResolveTarget(const std::string& path, std::string* target,
                           std::string* why = nullptr);

 private:
  enum Mode { NONE, REPLACE, STAGED };
  struct WritersLockHolder;  // the writers' lock, held for one step
  void Reset();
  bool Fail(int err, const std::string& text);
  bool DropTemp(int err, const std::string& text);
  void Notify(const std::string& text);
  int TakeLock(int op, WritersLockHolder* holder);
  bool CheckExisting(const Options& options, bool* foreign);
  bool PutBackTorn();
  bool OpenStaged();
  bool OpenReplace(const Options& options, bool foreign);
  int ReadAll(int fd, std::string* content, size_t maxSize);
  bool CommitReplace();
  bool CommitStaged();
  bool CheckLimit(uint64_t end);
  int StillAtName() const;
  bool StillAsRead();

  Mode m_mode = NONE;
  int m_fd = -1;            // the temporary file (beside the target, or unnamed)
  int m_dir = -1;           // the target's folder
  bool m_dirReadable = false;  // m_dir may be synced and listed
  int m_dest = -1;          // STAGED: the destination, open for writing
  int m_pin = -1;           // the destination found at Open (O_PATH): keeps its number
  bool m_failed = false;
  bool m_exists = false;    // the destination existed at Open
  struct ::stat m_destStat {};  // and was this file
  uint64_t m_end = 0;       // end of the new content
  std::string m_path;       // the path given
  std::string m_target;     // resolved destination (text)
  std::string m_name;       // its name in m_dir
  std::string m_temp;       // REPLACE: the temporary file's name in m_dir
  mode_t m_tempMode = 0;    // REPLACE: the temporary file's mode
  int m_error = 0;
  std::string m_errorText;
  std::string m_notice;
  bool m_checkUnchanged = false;  // Options::readModifyWrite
  std::unique_ptr<WritersLockHolder> m_nameLock;  // Options::readModifyWrite
  bool m_read = false;            // ReadCurrent gave m_readContent
  std::string m_readContent;      // what ReadCurrent read (when checked)
  size_t m_readMax = 0;
};

namespace plat {

// Opens the last name of path with flags (O_NOFOLLOW and O_CLOEXEC always
// added; mode for a new file) after walking its folders from a folder
// descriptor under the writer's link rule (a link in a folder of the path
// is followed only when it belongs to the caller or to root). For the files
// that are not written whole: logs and lock files. Returns the descriptor,
// or -1 with errno and the reason (ending in the errno's text) in *why.
int OpenInCheckedFolder(const std::string& path, int flags, mode_t mode, std::string* why);

// Opens path for reading the way the writer finds it for a write (the same
// walk and link rule: a link of another user, a link to another user's
// file and a dangling link are refused with ELOOP), by the descriptor found,
// never by the name again. For a file read now and written later (the DID
// table). Returns a blocking descriptor of a regular file, with *st, or -1
// with errno (ENOENT: none there; EISDIR: a folder; EINVAL: not a regular
// file) and the reason in *why.
int OpenCheckedForRead(const std::string& path, std::string* why, struct stat* st);

// Opens a log file for appending, the one way the library and the tools
// open their logs: its folders walked as OpenInCheckedFolder does, never
// through a symbolic link at the name (O_NOFOLLOW), never a file
// of another user, a file with other hard links or anything but a regular
// file, and never blocking on a pipe at the name; a new file (or, with
// fresh, one made with O_EXCL after a roll-over) gets mode 0600, and a file
// of the caller that group or others may read is narrowed to 0600. Returns
// the descriptor, or -1 with the reason (ending in the errno's text where
// there is one) in *why.
int OpenOwnLogFile(const std::string& path, bool fresh, std::string* why);

}  // namespace plat
