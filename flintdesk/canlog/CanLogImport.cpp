#include "CanLogImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Mf4Logger.h"
#include "common/CrcUtil.h"
#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

const char* const CCanLogImport::kDoneText = "Data Extraction done!";

std::string CCanLogImport::FailureText(const CanLogResult& result) {
  return "Data Extraction failed!\n" + result.error;
}

namespace {

bool StartsWith(const char* p, size_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(p, prefix, k) == 0;
}

bool Contains(const char* p, size_t n, const char* what) {
  return ::memmem(p, n, what, std::strlen(what)) != nullptr;
}

const char* Find(const char* p, const char* end, char c) {
  return p < end ? static_cast<const char*>(std::memchr(p, c, size_t(end - p))) : nullptr;
}

bool Accepted(const char* line, size_t n) {
  return StartsWith(line, n, "INFO") && !Contains(line, n, "LogCANMsg");
}

// The time text: between the first '(' and the first ')' of the line.
bool TimeText(const char* line, const char* end, const char*& t, size_t& tn) {
  const char* open = Find(line, end, '(');
  const char* close = Find(line, end, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  t = open + 1;
  tn = size_t(close - t);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a file line by line through a fixed buffer (memory does not grow
// with the file; a line longer than the buffer is taken in pieces, and
// such a line is skipped).
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd), m_buf(kSize) {}
  // Next line without its end; false at the end of the file or on an error.
  bool Next(const char*& line, size_t& n, bool& whole) {
    for (;;) {
      const char* start = m_buf.data() + m_pos;
      const char* nl = Find(start, m_buf.data() + m_len, '\n');
      if (nl != nullptr) {
        line = start;
        n = size_t(nl - start);
        m_pos = size_t(nl - m_buf.data()) + 1;
        whole = !m_cut;
        m_cut = false;
        TrimCr(line, n);
        return true;
      }
      if (m_eof) {
        if (m_pos >= m_len) return false;
        line = start;
        n = m_len - m_pos;
        m_pos = m_len;
        whole = !m_cut;
        m_cut = false;
        TrimCr(line, n);
        return true;
      }
      if (m_pos == 0 && m_len == m_buf.size()) {
        // A line longer than the buffer: drop what is held, mark it cut.
        m_len = 0;
        m_cut = true;
      } else {
        std::memmove(m_buf.data(), m_buf.data() + m_pos, m_len - m_pos);
        m_len -= m_pos;
        m_pos = 0;
      }
      ssize_t r;
      do {
        r = ::read(m_fd, m_buf.data() + m_len, m_buf.size() - m_len);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        m_error = true;
        m_eof = true;
      } else if (r == 0) {
        m_eof = true;
      } else {
        m_len += size_t(r);
      }
    }
  }
  bool Error() const { return m_error; }

 private:
  static constexpr size_t kSize = 1 << 20;
  static void TrimCr(const char*& line, size_t& n) {
    if (n > 0 && line[n - 1] == '\r') --n;
  }
  int m_fd;
  std::vector<char> m_buf;
  size_t m_pos = 0, m_len = 0;
  bool m_eof = false, m_error = false, m_cut = false;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : m_fd(fd) {}
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd;
};

}  // namespace

bool CCanLogImport::ParseTimeText(const char* t, size_t n, double& seconds) {
  // Blanks around the number are allowed.
  while (n > 0 && (*t == ' ' || *t == '\t')) ++t, --n;
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  if (n == 0) return false;
  // The accepted form (digits, optionally '.' and digits, at least one
  // digit); the value is then read exactly (correctly rounded, as strtod).
  size_t i = 0, digits = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < n && t[i] == '.') {
    for (++i; i < n && t[i] >= '0' && t[i] <= '9'; ++i) ++digits;
  }
  if (i != n || digits == 0) return false;
  double value = 0;
  const char* last = t + n;
  if (*t == '.') {
    // from_chars needs a digit before the point.
    std::string text = "0" + std::string(t, n);
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  } else {
    const auto res = std::from_chars(t, last, value);
    if (res.ec != std::errc() || res.ptr != last) return false;
  }
  seconds = value;
  return true;
}

bool CCanLogImport::ParseTextLine(const char* line, size_t n, std::string& out) {
  if (!Accepted(line, n)) return false;
  const char* end = line + n;
  const char* t;
  size_t tn;
  if (!TimeText(line, end, t, tn)) return false;
  const char* colon = Find(line, end, ':');
  if (colon == nullptr) return false;
  const char* rem = colon + 1;
  const char* open = Find(rem, end, '(');
  const char* close = Find(rem, end, ')');
  if (open == nullptr || close == nullptr) return false;
  const bool tx = Contains(rem, size_t(open - rem), "OUT");
  out.append(t, tn);
  out.append(tx ? " Tx  " : " Rx  ");
  out.append(close + 1, size_t(end - close - 1));
  out.push_back('\n');
  return true;
}

bool CCanLogImport::ParseMf4Line(const char* line, size_t n, CanLogFrame& f) {
  if (!Accepted(line, n)) return false;
  const char* end = line + n;
  const char* t;
  size_t tn;
  if (!TimeText(line, end, t, tn)) return false;
  const char* colon = Find(line, end, ':');
  if (colon == nullptr) return false;
  // Words of the remainder, split at blanks and parentheses.
  const char* word[4];
  size_t len[4];
  int count = 0;
  const char* start = colon + 1;
  for (const char* p = start;; ++p) {
    if (p == end || *p == ' ' || *p == '(' || *p == ')') {
      if (count == 4) return false;
      word[count] = start;
      len[count] = size_t(p - start);
      ++count;
      if (p == end) break;
      start = p + 1;
    }
  }
  if (count != 4) return false;
  double seconds;
  if (!ParseTimeText(t, tn, seconds)) return false;
  // Identifier: 1 to 8 hexadecimal digits, at most 29 bits.
  if (len[2] == 0 || len[2] > 8) return false;
  uint32_t id = 0;
  for (size_t i = 0; i < len[2]; ++i) {
    int v = HexValue(word[2][i]);
    if (v < 0) return false;
    id = (id << 4) | uint32_t(v);
  }
  if (id > 0x1FFFFFFF) return false;
  // Data: an even number of digits, 2 to 254 (at most 127 bytes).
  if (len[3] == 0 || len[3] % 2 != 0 || len[3] > 2 * CMf4Logger::kMaxDataLength) return false;
  for (size_t i = 0; i < len[3]; ++i)
    if (HexValue(word[3][i]) < 0) return false;
  if (CrcUtil::GetInstance()->HexToBytes(uint8_t(len[3]), word[3], f.data) == 0) return false;
  f.length = uint32_t(len[3] / 2);
  f.id = id;
  f.tx = Contains(word[0], len[0], "OUT");
  f.time = seconds;
  return true;
}

bool CCanLogImport::DeriveOutputPath(const std::string& input, Mode mode, std::string& output) {
  const size_t slash = input.find_last_of("/\\");
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  if (nameAt >= input.size()) return false;
  const std::string name = input.substr(nameAt);
  if (name == "." || name == "..") return false;
  const size_t dot = input.find_last_of('.');
  // Only a '.' inside the file name (not its first character) starts an
  // extension.
  const bool hasExtension = dot != std::string::npos && dot > nameAt;
  output = (hasExtension ? input.substr(0, dot) : input) + (mode == Mode::Text ? ".txt" : ".mf4");
  return true;
}

namespace {

// The line reading both conversions share: reads the input to its end,
// counts every line in r.lines and hands each whole one (a line longer than
// the reader's buffer is skipped) to onLine until that returns false.
// False when reading the input failed.
bool ReadLines(int in, CanLogResult& r, const std::function<bool(const char*, size_t)>& onLine) {
  LineReader reader(in);
  const char* line;
  size_t n;
  bool whole;
  while (reader.Next(line, n, whole)) {
    ++r.lines;
    if (whole && !onLine(line, n)) break;
  }
  return !reader.Error();
}

// Text mode: the lines' text form, written in pieces of about 1 MiB.
void ConvertText(int in, const std::string& input, const CCheckedFileWriter::Options& options,
                 CanLogResult& r) {
  CCheckedFileWriter out;
  if (!out.Open(r.outputPath, options)) {
    r.error = "cannot create " + r.outputPath + ": " + out.ErrorText();
    return;
  }
  std::string buffer;
  buffer.reserve(1 << 20);
  uint64_t pending = 0;  // lines in the buffer
  bool writeOk = true;
  auto flush = [&]() {
    if (writeOk && !buffer.empty()) writeOk = out.Write(buffer.data(), buffer.size());
    if (writeOk) r.converted += pending;
    pending = 0;
    buffer.clear();
  };
  const bool readOk = ReadLines(in, r, [&](const char* line, size_t n) {
    if (CCanLogImport::ParseTextLine(line, n, buffer)) ++pending;
    if (buffer.size() >= (1 << 20) - 4096) flush();
    return writeOk;
  });
  flush();
  if (!readOk) {
    out.Abort();
    r.error = "reading " + input + " failed";
    return;
  }
  if (!writeOk || !out.Commit()) {
    out.Abort();
    r.error = "writing " + r.outputPath + " failed after " + std::to_string(r.converted) +
              " lines: " + out.ErrorText() + "; the output was not changed";
    return;
  }
  r.ok = true;
}

// MF4 mode: each line's frame through the MF4 writer; *activeWriter (when
// given) points at the writer while it runs.
void ConvertMf4(int in, const std::string& input, const CCheckedFileWriter::Options& options,
                CMf4Logger** activeWriter, CanLogResult& r) {
  std::unique_ptr<CMf4Logger> writer(new CMf4Logger);
  struct ActiveWriter {
    CMf4Logger** slot;
    ActiveWriter(CMf4Logger** s, CMf4Logger* w) : slot(s) {
      if (slot) *slot = w;
    }
    ~ActiveWriter() {
      if (slot) *slot = nullptr;
    }
  } active(activeWriter, writer.get());
  if (!writer->NewFile(r.outputPath, options)) {
    r.error = writer->LastError();
    return;
  }
  CanLogFrame frame;
  bool writeOk = true;
  const bool readOk = ReadLines(in, r, [&](const char* line, size_t n) {
    if (!CCanLogImport::ParseMf4Line(line, n, frame)) return true;
    writeOk = writer->WriteCanFrame(frame.time, frame.time, frame.id <= 0x7FF, frame.id,
                                    frame.tx ? 1 : 0, frame.length, frame.data);
    return writeOk;
  });
  if (!readOk) {
    writer->AbandonFile();
    r.converted = writer->FramesWritten();
    r.error = "reading " + input + " failed";
    return;
  }
  const bool released = writeOk && writer->ReleaseFile();
  r.converted = writer->FramesWritten();
  if (!released) {
    writer->AbandonFile();
    r.error = "writing " + r.outputPath + " failed after " + std::to_string(r.converted) +
              " frames: " + writer->LastError() + "; the output was not changed";
    return;
  }
  r.ok = true;
}

}  // namespace

CanLogResult CCanLogImport::Convert(const std::string& input, Mode mode, const std::string& output,
                                    CMf4Logger** activeWriter) {
  CanLogResult r;
  if (m_busy) {
    r.error = "another conversion is running";
    return r;
  }
  m_busy = true;
  struct BusyGuard {
    bool& busy;
    ~BusyGuard() { busy = false; }
  } guard{m_busy};

  if (output.empty()) {
    if (!DeriveOutputPath(input, mode, r.outputPath)) {
      r.error = "no file name in " + input;
      return r;
    }
  } else {
    r.outputPath = output;
  }
  std::string why;
  const int in = plat::OpenFileForRead(input, &why);
  if (in < 0) {
    r.error = "cannot open " + why;
    return r;
  }
  FdCloser inCloser(in);
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    r.error = input + " is not a file";
    return r;
  }
  // The output is only our own: never the input, the MF4 template or the
  // registry store (compared by device and inode after the writer resolves
  // a link), and it gets no more permissions than the input.
  CCheckedFileWriter::Options options;
  options.newMode = 0666;
  options.maxMode = st.st_mode & 0666;
  options.notSameAs = {input, CMf4Logger::TemplatePath(), plat::RegistryStorePath()};
  // A derived output: a file another user left at its name is replaced by ours.
  options.otherOwner = CCheckedFileWriter::OtherOwner::kReplace;

  if (mode == Mode::Text) {
    ConvertText(in, input, options, r);
  } else {
    ConvertMf4(in, input, options, activeWriter, r);
  }
  return r;
}
