// The one file writer of the library and the tools. Every file they write
// (registry store, INI files, the DID table and its ".bad" copy, the
// simulator tool's JSON, the CAN-log import outputs, firmware, catalogue and
// downloaded files, key files) goes through it. Its policy:
//
// - A new file is written beside the target (a hidden temporary file in the
//   target's folder), synced, and renamed over the target only when it is
//   complete. A reader sees the old or the new file, never a part.
// - The destination keeps its mode and owner (the replacement gets both
//   before the rename; a caller may cap the mode, see Options::maxMode). A
//   new file gets Options::newMode (less the umask when applyUmask).
// - A symbolic link at the destination is followed only to a file owned by
//   the calling user: every link of the chain and the final file must
//   belong to the caller (effective uid), and the final file must exist.
//   The link stays a link and its target gets the new bytes. A link owned by
//   someone else, a link to another user's file and a dangling link are
//   refused (ELOOP); nothing changes.
// - A regular file that cannot be replaced by a rename without changing
//   what its names see (it has other hard links, its folder takes no new
//   file, or its owner cannot be given to the replacement) is updated in
//   place: the bytes are staged in an unnamed temporary file, at Commit the
//   file's space is reserved first (a full disk or a size limit then fails
//   before any byte of it changes), then the bytes are copied in, the file
//   is cut to their length and synced. A hard link is never split.
// - A read-only file (no write bit, or no write access) is refused (EACCES)
//   even for a user who could replace it; a writable file in a read-only
//   folder is written in place (above).
// - A directory is never removed or replaced (EISDIR); nor is any other
//   non-regular file (a device, pipe or socket: EINVAL).
// - Options::notSameAs: files the output must not be (an input, a
//   template): compared by device and inode after the link is resolved;
//   refused with EEXIST.
// - On any failure the destination is unchanged and no temporary or empty
//   file is left behind (the one exception: an I/O error while copying in
//   place after the space was reserved).
//
// Every error counts: a short or failed write, a failed sync, close or
// rename gives false, with the errno in Error() and a sentence in
// ErrorText(). Not thread-safe; one writer per file at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CCheckedFileWriter {
 public:
  struct Options {
    mode_t newMode = 0666;    // mode of a new file
    bool applyUmask = true;   // newMode less the process umask
    mode_t maxMode = 07777;   // the file (new or replaced) gets at most these bits
    std::vector<std::string> notSameAs;  // files the destination must not be
  };

  CCheckedFileWriter() = default;
  // An open writer that was not committed is aborted.
  ~CCheckedFileWriter();
  CCheckedFileWriter(const CCheckedFileWriter&) = delete;
  CCheckedFileWriter& operator=(const CCheckedFileWriter&) = delete;

  // Prepares a write of path ('\' separators allowed). False when the path
  // is refused (see above) or nothing could be opened; the writer stays
  // closed then and Error()/ErrorText() say why.
  bool Open(const std::string& path);
  bool Open(const std::string& path, const Options& options);
  // Appends bytes at the end of what was written. False after any error;
  // later calls then fail too.
  bool Write(const char* data, size_t size);
  // Writes bytes at an offset of the new content (for formats that patch
  // their header at the end). The same error rules as Write.
  bool WriteAt(uint64_t offset, const char* data, size_t size);
  // Puts the new content in place and closes. True only when every step
  // succeeded; on false the destination is unchanged.
  bool Commit();
  // Drops what was written; the destination is unchanged. Idempotent.
  void Abort();
  bool IsOpen() const { return m_mode != NONE; }

  // errno of the last failure (0 when none) and its sentence.
  int Error() const { return m_error; }
  const std::string& ErrorText() const { return m_errorText; }
  // The file the writer replaces (the link's target for a followed link).
  const std::string& Target() const { return m_target; }

  // Whole-file convenience: Open, Write, Commit. errorText (when given)
  // receives the reason of a failure.
  static bool WriteWhole(const std::string& path, const std::string& bytes,
                         std::string* errorText = nullptr);
  static bool WriteWhole(const std::string& path, const std::string& bytes, const Options& options,
                         std::string* errorText = nullptr);

  // The file a write of path would change, under the link policy above:
  // 0 and *target, or the errno of the refusal (ELOOP for a refused link).
  static int ResolveTarget(const std::string& path, std::string* target,
                           std::string* why = nullptr);

 private:
  enum Mode { NONE, REPLACE, STAGED };
  void Reset();
  bool Fail(int err, const std::string& text);
  bool OpenStaged();
  bool CommitStaged();

  Mode m_mode = NONE;
  int m_fd = -1;            // the temporary file (beside the target, or unnamed)
  bool m_failed = false;
  uint64_t m_end = 0;       // end of the new content
  std::string m_path;       // the path given
  std::string m_target;     // resolved destination
  std::string m_temp;       // REPLACE: the temporary file beside the target
  int m_error = 0;
  std::string m_errorText;
};

namespace plat {

// Opens a log file for appending, the one way the library and the tools
// open their logs: never through a symbolic link (O_NOFOLLOW), never a file
// of another user, a file with other hard links or anything but a regular
// file; a new file (or, with fresh, one made with O_EXCL after a
// roll-over) gets mode 0600, and a file of the caller that group or others
// may read is narrowed to 0600. Returns the descriptor, or -1 with the
// reason in *why.
int OpenOwnLogFile(const std::string& path, bool fresh, std::string* why);

}  // namespace plat
