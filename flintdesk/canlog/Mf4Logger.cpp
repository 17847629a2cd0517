/*
 * Writes CAN frames into an MF4 file built from a header template: NewFile copies the template,
 * marks the copy as unfinished and writes it at offset 0. WriteCanFrame then appends one fixed
 * 36-byte record plus the frame's data bytes to an in-memory buffer, and Flush writes that buffer
 * after everything already written. ReleaseFile fills in the counts at offsets taken from the
 * parsed template layout, restores the finished identification and commits the file through
 * mDirectFile, a thin wrapper over CCheckedFileWriter. AbandonFile closes without committing. The
 * write offset, frame counters and sticky write-failure flag carry state between these calls.
 */
#include "Mf4Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/BoostFileUtils.h"
#include "common/Util.h"

// ---------------------------------------------------------------- mDirectFile

mDirectFile::mDirectFile() : m_position(~uint64_t(0)), m_highest(0) {}

mDirectFile::~mDirectFile() { mDirectFile::Close(); }

// Aborting drops whatever the writer holds uncommitted; the all-ones position then marks the
// object as having no open file.
void mDirectFile::Close() {
  m_writer.Abort();
  m_position = ~uint64_t(0);
  m_highest = 0;
}

// Any earlier file is closed first, so Create never writes on top of an unfinished one.
bool mDirectFile::Create(const std::string& path, const CCheckedFileWriter::Options& options) {
  Close();
  if (path.empty() || !m_writer.Open(path, options)) return false;
  m_position = 0;
  return true;
}

// The position and high mark are reset whether or not the commit succeeded.
bool mDirectFile::Commit() {
  const bool ok = m_writer.Commit();
  m_position = ~uint64_t(0);
  m_highest = 0;
  return ok;
}

bool mDirectFile::WriteAt(uint64_t offset, size_t count, const void* bytes) {
  if (!m_writer.WriteAt(offset, static_cast<const char*>(bytes), count)) return false;
  m_position = offset + count;
  if (m_position > m_highest) m_highest = m_position;
  return true;
}

bool mDirectFile::Sync() { return m_writer.IsOpen(); }

// ---------------------------------------------------------------- CMf4Logger

namespace {

constexpr size_t kFlushBytes = 1 << 20;  // records are written in pieces of about 1 MiB

// Stores the low `bytes` bytes of v, least significant first; e.g. PutLe(p, 0x0025, 2) gives
// p[0]=0x25, p[1]=0x00.
void PutLe(char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string CMf4Logger::TemplatePath() {
  return CUtil::GetInstance()->GetExeFolder() + "/APPconfig/basehdr.mf4";
}

// The MF4Db folder under the executable folder is created here; it receives the files that
// WriteCanFrame opens by itself.
CMf4Logger::CMf4Logger() : m_strFileName("none"), m_writeOffset(0), m_file(new mDirectFile) {
  m_strMf4Folder = CUtil::GetInstance()->GetExeFolder() + "/MF4Db";
  CBoostFileUtils* fu = CBoostFileUtils::GetInstance();
  if (!fu->IsDirectory(m_strMf4Folder)) fu->CreateDirectory(m_strMf4Folder);
}

// A file still open at destruction is finalised and committed, not dropped; callers that want it
// discarded call AbandonFile first.
CMf4Logger::~CMf4Logger() { ReleaseFile(); }

bool CMf4Logger::NewFile(const std::string& path) {
  return NewFile(path, CCheckedFileWriter::Options());
}

// The template is checked, read and parsed before any open file is released, so a bad template
// leaves the current output untouched.
bool CMf4Logger::NewFile(const std::string& path, CCheckedFileWriter::Options options) {
  if (!m_file) m_file.reset(new mDirectFile);
  m_strError.clear();
  const std::string tpl = TemplatePath();
  CBoostFileUtils* fu = CBoostFileUtils::GetInstance();
  if (!fu->FileExists(tpl)) {
    m_strError = "MF4 header template " + tpl + " not found";
    return false;
  }
  std::string bytes;
  if (fu->ReadBinaryFile(tpl, bytes, false, 16, false) == 0) {
    m_strError = "MF4 header template " + tpl + " cannot be read";
    return false;
  }
  mf4::TemplateLayout layout;
  std::string why;
  if (!mf4::ParseCanLogTemplate(bytes, layout, why)) {
    m_strError = "MF4 header template " + tpl + ": " + why;
    return false;
  }
  // The copy is unfinalised until it is released, whatever the template's
  // own identification says.
  std::memcpy(&bytes[0], "UnFinMF ", 8);
  PutLe(&bytes[60], 0x0025, 2);

  // The previous file is finalised before the counters are reset, because Finalise needs its
  // counts.
  if (m_file->IsOpen()) ReleaseFile();
  m_writeFailed = false;
  m_buffer.clear();
  m_frames = m_framesWritten = m_bufferedFrames = m_vlsdOffset = m_dataBytes = 0;
  // The template itself is added to the paths the output may not be.
  options.notSameAs.push_back(tpl);
  if (!m_file->Create(path, options)) {
    m_strError = "cannot create " + path + ": " + m_file->ErrorText();
    return false;
  }
  if (!m_file->WriteAt(0, bytes.size(), bytes.data())) {
    m_strError = "cannot write " + path + ": " + m_file->ErrorText();
    m_file->Close();
    return false;
  }
  // The layout is stored only after the header is on disk, so Finalise always uses the layout of
  // the file it patches.
  m_layout = layout;
  m_writeOffset = bytes.size();
  return true;
}

// The second time, the standard flag and the direction are accepted but not stored in the record.
bool CMf4Logger::WriteCanFrame(double time, double /*time2*/, bool /*standard*/, uint32_t id,
                               uint8_t /*direction*/, uint32_t length, const uint8_t* data) {
  if (length > kMaxDataLength || (length > 0 && data == nullptr)) return false;
  // With no open file, a file named after the current time stamp is started in the MF4Db folder.
  if (!IsOpen()) {
    m_strFileName = "_" + CUtil::GetInstance()->GetTimeStampText() + ".mf4";
    if (!NewFile(m_strMf4Folder + "/" + m_strFileName)) return false;
  }
  if (m_writeFailed) return false;

  char rec[31 + 5];
  std::memset(rec, 0, sizeof rec);
  rec[0] = 1;
  uint64_t bits;
  std::memcpy(&bits, &time, 8);
  PutLe(rec + 1, bits, 8);
  // The 29-bit id is shifted up two bits with bit 0 set; e.g. id 0x7E8 gives 0x1FA1.
  PutLe(rec + 9, 1u | ((id & 0x1FFFFFFFu) << 2), 4);
  // For length 3, byte 13 becomes 6 and byte 14 becomes 12; at most the first 8 data bytes are
  // copied into the record.
  rec[13] = char((length & 0x7F) << 1);
  rec[14] = char((length & 0x0F) << 2);
  if (length > 0) std::memcpy(rec + 15, data, length < 8 ? length : 8);
  // Each record holds the running offset before this frame; the offset then grows by 4 plus the
  // length, e.g. by 7 for 3 data bytes.
  PutLe(rec + 23, m_vlsdOffset, 8);
  rec[31] = 2;
  PutLe(rec + 32, length, 4);
  m_buffer.append(rec, sizeof rec);
  if (length > 0) m_buffer.append(reinterpret_cast<const char*>(data), length);

  ++m_frames;
  ++m_bufferedFrames;
  m_vlsdOffset += 4 + uint64_t(length);
  m_dataBytes += length;
  if (m_buffer.size() >= kFlushBytes) return Flush();
  return true;
}

// A failed write is sticky: the offset still advances and the buffer is discarded, so every later
// Flush returns false and only frames flushed before the failure count as written.
bool CMf4Logger::Flush() {
  if (m_buffer.empty()) return !m_writeFailed;
  if (!m_writeFailed && !m_file->WriteAt(m_writeOffset, m_buffer.size(), m_buffer.data())) {
    m_writeFailed = true;
    m_strError = "write failed: " + m_file->ErrorText();
  }
  if (!m_writeFailed) m_framesWritten += m_bufferedFrames;
  m_bufferedFrames = 0;
  m_writeOffset += m_buffer.size();
  m_buffer.clear();
  return !m_writeFailed;
}

bool CMf4Logger::Finalise() {
  char v[8];
  bool ok = Flush();
  // Records first on disk, then the counts that describe them, then the
  // identification block: a crash in between leaves a repairable file.
  ok = ok && m_file->Sync();
  // The value is 24 plus the bytes written past the layout size; 440 record bytes past it give
  // 464.
  PutLe(v, 24 + (m_writeOffset - m_layout.size), 8);
  ok = ok && m_file->WriteAt(m_layout.dtBlock + 8, 8, v);
  PutLe(v, m_frames, 8);
  ok = ok && m_file->WriteAt(m_layout.frameCg + 80, 8, v);
  ok = ok && m_file->WriteAt(m_layout.vlsdCg + 80, 8, v);
  PutLe(v, m_dataBytes, 8);  // low half cg_data_bytes, high half cg_inval_bytes
  ok = ok && m_file->WriteAt(m_layout.vlsdCg + 96, 8, v);
  ok = ok && m_file->Sync();
  ok = ok && m_file->WriteAt(0, 8, "MDF     ");
  PutLe(v, 0, 2);
  ok = ok && m_file->WriteAt(60, 2, v);
  ok = ok && m_file->Sync();
  if (!ok && m_strError.empty()) m_strError = "finalising failed: " + m_file->ErrorText();
  return ok;
}

// The file is closed in every case; a failed finalise or commit sets m_writeFailed, so a later
// call without an open file returns false.
bool CMf4Logger::ReleaseFile() {
  if (!m_file || !m_file->IsOpen()) return !m_writeFailed;
  bool ok = Finalise();
  if (ok && !m_file->Commit()) {
    ok = false;
    m_strError = m_file->ErrorText();
  }
  m_file->Close();
  if (!ok) m_writeFailed = true;
  return ok;
}

// Closing aborts the uncommitted writer, leaving the output as it was before NewFile.
void CMf4Logger::AbandonFile() {
  if (m_file) m_file->Close();
}
