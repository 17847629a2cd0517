#include "common/FileLogMsg.h"

#include "platform/checked_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <platform/winapi.h>

#include "common/Registry.h"
#include "common/Util.h"

const char CFileLogMsg::kRegistryKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
const char CFileLogMsg::kVersionText[] = "1.0.0.0";

namespace {

std::atomic<CFileLogMsg*> g_instance{nullptr};
std::mutex g_instanceMutex;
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
  CFileLogMsg* log = g_instance.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  log = g_instance.load(std::memory_order_relaxed);
  if (log == nullptr) {
    log = new CFileLogMsg();
    log->WriteInitLine();
    g_instance.store(log, std::memory_order_release);
  }
  return log;
}

void CFileLogMsg::Shutdown() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  CFileLogMsg* log = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  if (log != nullptr) {
    log->CloseFile();
    if (g_retired) g_retired->push_back(log);
  }
}

void CFileLogMsg::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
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
  boost::recursive_mutex::scoped_lock lock(m_mutex);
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
  boost::recursive_mutex::scoped_lock lock(m_mutex);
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
  ssize_t written = writev(fd, parts, 3);
  // Write errors are not reported.
  if (written > 0) {
    m_uSize += static_cast<uint64_t>(written);
    if (m_uSize >= m_uMaxSize) RollOver();
  }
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
  const int old = m_fd.exchange(-1);
  if (old >= 0) close(old);
  m_uSize = 0;
  // rename never follows a link; the new file is made afresh (O_EXCL), so
  // nothing planted at the name in between is written.
  int fd = -1;
  if (::rename(m_strPath.c_str(), (m_strPath + ".1").c_str()) == 0) {
    fd = OpenLog(m_strPath, true);
  } else {
    const int err = errno;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      std::fprintf(stderr, "tidelink: log roll-over of %s failed, logging is off: %s\n",
                   m_strPath.c_str(), std::strerror(err));
    }
  }
  m_fd = fd;
  if (fd < 0) m_uMask = 0;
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
  boost::recursive_mutex::scoped_lock lock(m_mutex);
  Log(level, "\n[HEXDUMP] Address: 0x%08X len: 0x%X (%d)", uint32_t(reinterpret_cast<uintptr_t>(bytes)), length,
      int(length));
  for (uint32_t offset = 0; offset < length; offset += bytesPerLine) {
    uint32_t count = std::min(bytesPerLine, length - offset);
    char address[24];
    snprintf(address, sizeof(address), "0x%08X: ", offset);
    Log(level, "%s \t %s", address, HexTextAll(bytes + offset, count).c_str());
  }
}

void CFileLogMsg::LockRelease() { boost::recursive_mutex::scoped_lock lock(m_mutex); }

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
