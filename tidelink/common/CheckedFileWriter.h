// Writes one file, whole or in pieces, so that a failed write never leaves
// the destination cut, and a successful one changes only the file the path
// names, keeping what kind of thing that path is:
//
// - a regular file (or a new one) in a writable folder: the bytes go to a
//   temporary file beside it (its mode and owner copied), which is flushed
//   and renamed over the destination at Commit;
// - a symbolic link: the write goes through to the link's target, the link
//   stays a link (a dangling link creates its target, as an open would);
// - a file with more than one hard link, or a writable file in a folder
//   where no temporary file can be made: the bytes are kept in an unnamed
//   temporary file first; Commit reserves the space in the destination and
//   then copies them in place, so every name of the file sees them;
// - a file that is read-only (no write permission bit, or no write access):
//   refused, nothing changes;
// - a folder: refused; a device or pipe: written directly.
//
// Every error counts: a short or failed write, a failed flush, close or
// rename gives false. Not thread-safe; one writer per file at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CCheckedFileWriter {
 public:
  CCheckedFileWriter() = default;
  // An open writer that was not committed is aborted: the destination keeps
  // its content.
  ~CCheckedFileWriter();
  CCheckedFileWriter(const CCheckedFileWriter&) = delete;
  CCheckedFileWriter& operator=(const CCheckedFileWriter&) = delete;

  // Prepares a write of path ('\' separators allowed). False when the path
  // is refused (see above) or nothing could be opened; the writer stays
  // closed then.
  bool Open(const std::string& path);
  // Appends bytes. False after any error; later calls then fail too.
  bool Write(const char* data, size_t size);
  // Puts the written bytes in place and closes. True only when every step
  // succeeded. On false the destination is unchanged, except a device (as
  // far as it was written) and an in-place copy that fails after its space
  // was reserved.
  bool Commit();
  // Drops what was written; the destination is unchanged. Idempotent.
  void Abort();
  bool IsOpen() const { return m_mode != NONE; }

  // Whole-file convenience: Open, Write, Commit.
  static bool WriteWhole(const std::string& path, const std::string& bytes);

 private:
  enum Mode { NONE, REPLACE, STAGED, DIRECT };
  void Reset();
  bool OpenStaged();

  Mode m_mode = NONE;
  int m_fd = -1;            // temporary file (REPLACE, STAGED) or the device (DIRECT)
  bool m_failed = false;
  uint64_t m_size = 0;      // bytes written so far
  std::string m_target;     // resolved destination
  std::string m_temp;       // REPLACE: the temporary file beside the target
};
