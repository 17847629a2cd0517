// MF4 writer of the device tool: CAN frames into an MDF 4.10 file made from
// the header template APPconfig/basehdr.mf4 beside the program (see
// Mf4Template.h for what the template describes).
//
// For each frame of L data bytes (L <= 127) the writer appends
//   0x01, f64 time (seconds), u32 (1 | (id & 0x1FFFFFFF) << 2),
//   u8 (L & 0x7F) << 1, u8 (L & 0x0F) << 2, the first min(L, 8) bytes padded
//   with zeros to 8, u64 offset of this frame's record 2 among all record-2
//   bodies (sum of 4 + L of the frames before);
//   0x02, u32 L, the L bytes;
// so a frame adds 36 + L bytes. The file stays a valid unfinalised MDF file
// while frames are appended; ReleaseFile finalises it: data block length,
// both channel groups' cycle counts, the VLSD byte total, then the
// identification block ("MDF     ", no unfinalised flags), in that order.
//
// Threads: one thread at a time (the window's thread); no lock inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mf4Template.h"
#include "platform/checked_file_writer.h"

// A new file written at explicit offsets through the one file writer
// (platform/checked_file_writer.h): its bytes reach the path only at
// Commit; Close before Commit leaves the path as it was.
class mDirectFile {
 public:
  mDirectFile();
  virtual ~mDirectFile();
  mDirectFile(const mDirectFile&) = delete;
  mDirectFile& operator=(const mDirectFile&) = delete;

  // Drops an uncommitted file (the path is unchanged); position and size
  // become all ones / 0. Safe to call twice.
  virtual void Close();

  // Starts the new content of the path under the writer's policy. False
  // when the writer refuses the path (ErrorText says why).
  bool Create(const std::string& path,
              const CCheckedFileWriter::Options& options = CCheckedFileWriter::Options());
  // Puts the written bytes in place (synced) and closes.
  bool Commit();
  bool IsOpen() const { return m_writer.IsOpen(); }
  // Writes all bytes at the offset: false when closed or when not every
  // byte was written.
  bool WriteAt(uint64_t offset, size_t count, const void* bytes);
  // The new content is synced by Commit; true while open.
  bool Sync();
  uint64_t Position() const { return m_position; }
  uint64_t HighestPosition() const { return m_highest; }
  const std::string& ErrorText() const { return m_writer.ErrorText(); }

 private:
  CCheckedFileWriter m_writer;
  uint64_t m_position;
  uint64_t m_highest;
};

class CMf4Logger {
 public:
  // Data length the records can describe (7-bit DataLength channel).
  static constexpr uint32_t kMaxDataLength = 127;

  // MF4 folder = program folder + "/MF4Db", created when it is not a folder.
  CMf4Logger();
  // Finalises and closes a file that is still open.
  ~CMf4Logger();
  CMf4Logger(const CMf4Logger&) = delete;
  CMf4Logger& operator=(const CMf4Logger&) = delete;

  // Starts a new output file from the template. False (nothing written)
  // when the template is missing or is not a template the writer can
  // append to, or when the file writer refuses the path. A file still open
  // is finalised first. The output is never the template (options add
  // other files it must not be, and the mode cap). Nothing reaches the path
  // before ReleaseFile.
  bool NewFile(const std::string& path);
  bool NewFile(const std::string& path, CCheckedFileWriter::Options options);

  // Appends one frame (time in seconds). The standard flag and the
  // direction are not stored. With no file open, a file
  // "_<time stamp>.mf4" is started in the MF4 folder first. False when the
  // length is above kMaxDataLength, the bytes are missing, no file could be
  // started, or an earlier write failed.
  bool WriteCanFrame(double time, double time2, bool standard, uint32_t id, uint8_t direction,
                     uint32_t length, const uint8_t* data);

  // Writes what is buffered, finalises the file and puts it in place. True
  // when every write of this file succeeded (also true when no file was
  // open); on false the path is unchanged.
  bool ReleaseFile();
  // Drops the open file: the path is unchanged.
  void AbandonFile();

  bool IsOpen() const { return m_file && m_file->IsOpen(); }
  // Frames given to the current (or last released) file.
  uint64_t FrameCount() const { return m_frames; }
  // Of those, frames whose bytes were written without error.
  uint64_t FramesWritten() const { return m_framesWritten; }
  const std::string& FileName() const { return m_strFileName; }
  const std::string& Mf4Folder() const { return m_strMf4Folder; }
  // Reason of the last failure ("" when none).
  const std::string& LastError() const { return m_strError; }

  // The template path: program folder + "/APPconfig/basehdr.mf4".
  static std::string TemplatePath();

 private:
  bool Flush();
  bool Finalise();

  std::string m_strMf4Folder;
  std::string m_strFileName;
  uint64_t m_writeOffset;
  std::unique_ptr<mDirectFile> m_file;

  mf4::TemplateLayout m_layout;
  std::string m_buffer;       // records not yet written
  uint64_t m_frames = 0;
  uint64_t m_framesWritten = 0;
  uint64_t m_bufferedFrames = 0;  // frames in m_buffer
  uint64_t m_vlsdOffset = 0;  // sum of 4 + L of the frames so far
  uint64_t m_dataBytes = 0;   // sum of L
  bool m_writeFailed = false;
  std::string m_strError;
};
