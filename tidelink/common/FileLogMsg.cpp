#include "common/FileLogMsg.h"

#include "platform/checked_file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <platform/winapi.h>

#include "common/Registry.h"
#include "common/Util.h"
#include "tidelink/version.h"

const char CFileLogMsg::kRegistryKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
const char CFileLogMsg::kVersionText[] = TIDELINK_VERSION;

namespace {

std::atomic<CFileLogMsg*> g_log{nullptr};
std::mutex g_logMutex;
// Loggers taken out of service by Shutdown: kept alive, as other threads may
// still hold them.
std::vector<CFileLogMsg*>* g_retired = new std::vector<CFileLogMsg*>();

}  // namespace

const char* CLogLevels::LevelWord(uint32_t level, bool* isLevel) {
  if (isLevel != nullptr) *isLevel = true;
  switch (level) {
    case LEVEL_DEBUG: return "DEBUG";
    case LEVEL_INFO: return "INFO";
    case LEVEL_NOTICE: return "NOTICE";
    case LEVEL_WARNING: return "WARNING";
    case LEVEL_ERROR: return "ERROR";
    case LEVEL_SEVERE: return "SEVERE";
    case LEVEL_FATAL: return "FATAL";
    case LEVEL_NONE: return "NONE";
    default:
      if (isLevel != nullptr) *isLevel = false;
      return "Default";
  }
}

CFileLogMsg* CFileLogMsg::GetInstance() {
  CFileLogMsg* log = g_log.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  std::lock_guard<std::mutex> lock(g_logMutex);
  log = g_log.load(std::memory_order_relaxed);
  if (log == nullptr) {
    log = new CFileLogMsg();
    log->WriteInitLine();
    g_log.store(log, std::memory_order_release);
  }
  return log;
}

void CFileLogMsg::Shutdown() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  CFileLogMsg* log = g_log.exchange(nullptr, std::memory_order_acq_rel);
  if (log != nullptr) {
    log->CloseFile();
    if (g_retired) g_retired->push_back(log);
  }
}

void CFileLogMsg::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  delete g_log.exchange(nullptr, std::memory_order_acq_rel);
  if (g_retired) {
    for (CFileLogMsg* log : *g_retired) delete log;
    delete g_retired;
    g_retired = nullptr;
  }
}

CFileLogMsg::CFileLogMsg() {
  m_szLine[0] = '\0';
  m_strFolder = CUtil::GetInstance()->GetExeFolder();
  CRegistry* reg = CRegistry::GetInstance();
  DWORD enable = 0;
  if (!reg->ReadDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "Enablelog", enable) || enable == 0) return;
  std::string path;
  if (!reg->ReadString(HKEY_LOCAL_MACHINE, kRegistryKey, "Logfile2534", path) || path.empty()) return;
  DWORD maxSize = 0;
  if (reg->ReadDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "LogfileMaxSize", maxSize) && maxSize != 0) {
    m_uMaxSize = std::max<uint64_t>(maxSize, 4096);
  }
  // Appended up to the size limit; the log shows the application's traffic,
  // so a new file is readable by its owner only.
  m_strPath = plat::NativePath(path);
  m_fd = OpenLog(m_strPath, false);
  if (m_fd >= 0) {
    struct stat st {};
    if (fstat(m_fd, &st) == 0) m_uSize = static_cast<uint64_t>(st.st_size);
    m_uMask = LEVEL_INFO;
  }
}

CFileLogMsg::~CFileLogMsg() { CloseFile(); }

void CFileLogMsg::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
  m_uMask = 0;
}

void CFileLogMsg::WriteInitLine() {
  Log(LEVEL_DEFAULT, "Log Init :(Build Date:%s, Build Time:%s) Fw Version <%s>", __DATE__, __TIME__, kVersionText);
}

void CFileLogMsg::Log(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void CFileLogMsg::LogV(uint32_t level, const char* format, va_list args) {
  if (m_fd.load(std::memory_order_relaxed) < 0) return;  // logging is off
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const int fd = m_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  bool isLevel = false;
  const char* word = LevelWord(level, &isLevel);
  if (isLevel && (m_uMask & level) == 0) return;

  SYSTEMTIME st;
  GetLocalTime(&st);
  int n = snprintf(m_szLine, kLineSize, "%s %d-%02d-%02d:,%02d:%02d:%02d:%03d  \t ,", word, st.wYear, st.wMonth,
                   st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  size_t len = n > 0 ? std::min(size_t(n), kLineSize - 1) : 0;
  if (format == nullptr) {
    n = snprintf(m_szLine + len, kLineSize - len, "%s", "A NULL message is sent for logging.");
  } else {
    n = vsnprintf(m_szLine + len, kLineSize - len, format, args);
  }
  if (n > 0) len = std::min(len + size_t(n), kLineSize - 1);  // a longer line is cut

  static char crlf[] = "\r\n";
  struct iovec parts[3] = {{crlf, 2}, {m_szLine, len}, {crlf, 2}};
  WriteRecord(parts, 3);
}

namespace {

// flock with a bounded wait: true when taken within waitMs.
bool LockWithin(int fd, int operation, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The process's file size limit (RLIMIT_FSIZE, `ulimit -f`); UINT64_MAX
// when none.
uint64_t FileSizeLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(rl.rlim_cur);
}

// writev past the file size limit raises SIGXFSZ, which ends the process
// unless the host handles it. Under a limit the write runs with the signal
// blocked on this thread, and a signal the write raised (EFBIG) is taken
// off again before the thread's mask is put back.
ssize_t WriteWithinLimit(int fd, const struct iovec* parts, int count) {
  sigset_t xfsz, old;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  if (::pthread_sigmask(SIG_BLOCK, &xfsz, &old) != 0) return ::writev(fd, parts, count);
  const ssize_t written = ::writev(fd, parts, count);
  const int err = errno;
  if (written < 0 && err == EFBIG) {
    const struct timespec now {};
    while (::sigtimedwait(&xfsz, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return written;
}

// Whether the name still leads to the open file (another process may have
// renamed it away in a roll-over).
bool NameIsFile(const std::string& path, int fd) {
  struct stat byName {}, open {};
  return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &open) == 0 &&
         byName.st_dev == open.st_dev && byName.st_ino == open.st_ino;
}

}  // namespace

bool CFileLogMsg::Reopen() {
  const int old = m_fd.exchange(-1);
  if (old >= 0) ::close(old);
  const int fd = OpenLog(m_strPath, false);
  if (fd < 0) {
    m_uMask = 0;
    return false;
  }
  m_fd = fd;
  return true;
}

void CFileLogMsg::WriteRecord(const struct iovec* parts, int count) {
  // Several processes may log to one file. Each record is written under a
  // shared flock of the file, after checking that the name still leads to
  // it; a roll-over renames under the exclusive flock. So no record goes to
  // a file that another process has renamed away: the writer sees the new
  // name and opens the new file instead.
  int fd = m_fd.load();
  bool locked = false;
  for (int attempt = 0; fd >= 0 && attempt < 4; ++attempt) {
    locked = LockWithin(fd, LOCK_SH, kLockWaitMs);
    if (NameIsFile(m_strPath, fd)) break;
    if (locked) ::flock(fd, LOCK_UN);
    locked = false;
    if (!Reopen()) return;  // said once on standard error; logging is off
    fd = m_fd.load();
  }
  if (fd < 0) return;
  // Under a file size limit a record that would pass it is not written:
  // the log stops there (said once) instead of raising SIGXFSZ.
  const uint64_t limit = FileSizeLimit();
  ssize_t written = -1;
  bool atLimit = false;
  if (limit == UINT64_MAX) {
    written = ::writev(fd, parts, count);
  } else {
    uint64_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    struct stat st {};
    atLimit = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) + size > limit;
    if (!atLimit) {
      // Another process may have appended since: the write may still meet
      // the limit (EFBIG, or a short write up to it).
      written = WriteWithinLimit(fd, parts, count);
      atLimit = (written < 0 && errno == EFBIG) ||
                (written >= 0 && static_cast<uint64_t>(written) < size && ::fstat(fd, &st) == 0 &&
                 static_cast<uint64_t>(st.st_size) >= limit);
    }
  }
  // Other write errors are not reported. The size is the file's, whoever
  // wrote it.
  const off_t end = written > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (locked) ::flock(fd, LOCK_UN);
  if (atLimit) {
    StopAtSizeLimit(limit);
    return;
  }
  if (end > 0) {
    m_uSize = static_cast<uint64_t>(end);
    if (m_uSize >= m_uMaxSize) RollOver();
  }
}

void CFileLogMsg::StopAtSizeLimit(uint64_t limit) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    std::fprintf(stderr,
                 "tidelink: log file %s reached the file size limit (%llu bytes), logging is off\n",
                 m_strPath.c_str(), static_cast<unsigned long long>(limit));
  }
  CloseFile();
}

int CFileLogMsg::OpenLog(const std::string& path, bool fresh) {
  std::string why;
  const int fd = plat::OpenOwnLogFile(path, fresh, &why);
  if (fd < 0) {
    // Said once per process; logging stays off.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      std::fprintf(stderr, "tidelink: log file refused, logging is off: %s\n", why.c_str());
    }
  }
  return fd;
}

void CFileLogMsg::RollOver() {
  const int fd = m_fd.load();
  if (fd < 0) return;
  // Alone on the file: no process writes to it while it is renamed. When the
  // lock is not had in time, the next record tries again.
  if (!LockWithin(fd, LOCK_EX, kLockWaitMs)) return;
  struct stat st {};
  if (!NameIsFile(m_strPath, fd) || ::fstat(fd, &st) != 0 || uint64_t(st.st_size) < m_uMaxSize) {
    // Another process rolled over first: write on in the file at the name.
    ::flock(fd, LOCK_UN);
    if (!NameIsFile(m_strPath, fd)) Reopen();
    return;
  }
  // rename never follows a link; the new file is made afresh (O_EXCL), or is
  // the one another process made for the name in between (same checks).
  if (::rename(m_strPath.c_str(), (m_strPath + ".1").c_str()) != 0) {
    const int err = errno;
    ::flock(fd, LOCK_UN);
    if (err == ENOENT) {
      Reopen();  // renamed by another process meanwhile
      return;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      std::fprintf(stderr, "tidelink: log roll-over of %s failed, logging is off: %s\n",
                   m_strPath.c_str(), std::strerror(err));
    }
    CloseFile();
    return;
  }
  const int fresh = plat::OpenOwnLogFile(m_strPath, true, nullptr);
  m_fd = -1;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  m_uSize = 0;
  if (fresh >= 0) {
    m_fd = fresh;
  } else {
    Reopen();
  }
}

std::string CFileLogMsg::TimeText() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char text[32];
  snprintf(text, sizeof(text), "%02d:%02d:%02d:%03d  ", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

std::string CFileLogMsg::HexText(const uint8_t* bytes, uint32_t length) {
  uint32_t n = length & 0xFFFF;
  if (bytes == nullptr || n == 0 || n >= 4096) return std::string();
  return HexTextAll(bytes, n);
}

std::string CFileLogMsg::HexTextAll(const uint8_t* bytes, uint32_t length) {
  std::string text;
  if (bytes == nullptr) return text;
  text.reserve(size_t(length) * 3);
  char digits[4];
  for (uint32_t i = 0; i < length; ++i) {
    snprintf(digits, sizeof(digits), "%02X ", bytes[i]);
    text += digits;
  }
  return text;
}

void CFileLogMsg::HexDump(uint32_t level, const uint8_t* bytes, uint32_t length, uint32_t bytesPerLine) {
  if (bytes == nullptr) return;
  if (bytesPerLine == 0) bytesPerLine = 16;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Log(level, "\n[HEXDUMP] Address: 0x%08X len: 0x%X (%d)", uint32_t(reinterpret_cast<uintptr_t>(bytes)), length,
      int(length));
  for (uint32_t offset = 0; offset < length; offset += bytesPerLine) {
    uint32_t count = std::min(bytesPerLine, length - offset);
    char address[24];
    snprintf(address, sizeof(address), "0x%08X: ", offset);
    Log(level, "%s \t %s", address, HexTextAll(bytes + offset, count).c_str());
  }
}

void CFileLogMsg::LockRelease() { std::lock_guard<std::recursive_mutex> lock(m_mutex); }

double CFileLogMsg::DayNumber(int year, int month, int day, int hours, int minutes, int seconds) {
  long y = year;
  long m = month;
  if (m == 1 || m == 2) {
    y -= 1;
    m += 12;
  }
  long whole = day + (153 * m - 457) / 5 + 365 * y + long(std::floor(y / 4.0)) - long(std::floor(y / 100.0)) +
               long(std::floor(y / 400.0)) - 678882;
  return double(whole) + hours / 24.0 + minutes / 1440.0 + seconds / 86400.0;
}

double CFileLogMsg::DayNumberNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return DayNumber(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}
