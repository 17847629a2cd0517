// File logger of the pass-thru library.
//
// When the registry value "Enablelog" of the library's key is non-zero and
// "Logfile2534" names a file, every record is appended to that file as
// CR LF, the line, CR LF. A line is the level word, a blank, the local date
// "%d-%02d-%02d:,", the time "%02d:%02d:%02d:%03d  ", "\t ," and the message.
// The library enables INFO only; a level value that is none of the eight
// level bits is written whatever the mask, with the word "Default".
//
// The file is opened with plat::OpenOwnLogFile (platform/checked_file_writer.h):
// never through a symbolic link, never a file of another user or with other
// hard links; such a file is refused (one line on standard error, logging
// off). The roll-over renames the file to "<name>.1" and makes a fresh 0600
// file (O_EXCL).
//
// Several processes may log to one file (the device tool and a diagnostic
// application share "Logfile2534"). The size that starts a roll-over is the
// file's, whoever wrote it. Each record is written under a shared flock of
// the file after checking that the name still leads to it; a roll-over
// renames under the exclusive flock. A process whose name now leads to
// another file (another process rolled over) opens that file and writes
// there, so no record goes to a renamed file and nobody's logging stops
// because another process rolled over first. The waits for the flock are
// bounded (kLockWaitMs): past it a record is written without the lock and a
// roll-over waits for the next record.
//
// Under a file size limit (RLIMIT_FSIZE, `ulimit -f`) no record is written
// past it: the first record that does not fit turns logging off, with one
// line on standard error, and SIGXFSZ never ends the host process because
// of the log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/uio.h>

#include <mutex>

// The eight level bits and their words, shared by the library's logger and
// the tools' logger.
class CLogLevels {
 public:
  enum : uint32_t {
    LEVEL_DEBUG = 0x01,
    LEVEL_INFO = 0x02,
    LEVEL_NOTICE = 0x04,
    LEVEL_WARNING = 0x08,
    LEVEL_ERROR = 0x10,
    LEVEL_SEVERE = 0x20,
    LEVEL_FATAL = 0x40,
    LEVEL_NONE = 0x80,
  };
  static constexpr int kLevelCount = 8;

  // "DEBUG" ... "NONE" for a level bit; "Default" for any other value (then
  // *isLevel, when given, is false).
  static const char* LevelWord(uint32_t level, bool* isLevel = nullptr);
};

class CFileLogMsg : public CLogLevels {
 public:
  enum : uint32_t {
    LEVEL_DEFAULT = 0xFFFF,  // the initial line
  };
  // Size of the line buffer; longer lines are cut to it.
  static constexpr size_t kLineSize = 16384;
  // The library's settings key (HKEY_LOCAL_MACHINE).
  static const char kRegistryKey[];
  // Size past which the log file rolls over once to "<name>.1" (the DWORD
  // setting "LogfileMaxSize" in bytes overrides it; at least 4096).
  static constexpr uint64_t kDefaultMaxSize = 64ull * 1024 * 1024;
  static const char kVersionText[];

  // The process-wide logger: created once, thread-safely; its first
  // creation writes the initial line.
  static CFileLogMsg* GetInstance();
  // Closes the log file and clears the process-wide pointer, so that the
  // next GetInstance makes a new logger. The old object stays valid (with
  // no file) for threads that still hold it.
  static void Shutdown();
  // Frees the logger and every retired one. Only for the library's unload,
  // once no thread of the library runs any more.
  static void ReleaseInstance();

  // Reads the registry switches and opens the log file (the library's
  // configuration); a new file is readable by its owner only. Usable
  // directly for a logger of one's own.
  CFileLogMsg();
  virtual ~CFileLogMsg();

  CFileLogMsg(const CFileLogMsg&) = delete;
  CFileLogMsg& operator=(const CFileLogMsg&) = delete;

  // Writes the initial line ("Log Init :..." with build date, time and the
  // project's version, TIDELINK_VERSION: "1.0.0.0") at the default level.
  void WriteInitLine();

  // Writes one record when the level is enabled or is not a level bit. A
  // null format writes "A NULL message is sent for logging.".
  void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogV(uint32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  // The local time as "%02d:%02d:%02d:%03d  ".
  std::string TimeText();
  // Each byte as "%02X "; the length is taken as its low 16 bits and 1 to
  // 4095 bytes are converted, any other length gives an empty text.
  std::string HexText(const uint8_t* bytes, uint32_t length);
  // The same without a limit.
  std::string HexTextAll(const uint8_t* bytes, uint32_t length);
  // Writes a header record "[HEXDUMP] Address: ..." and one record per
  // bytesPerLine bytes ("0x%08X: " offset, then the bytes).
  void HexDump(uint32_t level, const uint8_t* bytes, uint32_t length, uint32_t bytesPerLine);

  // Takes the logger's mutex and releases it (waits for a record being
  // written).
  void LockRelease();

  // Modified Julian day with the fraction of the day.
  static double DayNumber(int year, int month, int day, int hours, int minutes, int seconds);
  double DayNumberNow();

  double GetDayNumber() const { return m_dDayNumber; }
  uint32_t GetMask() const { return m_uMask; }
  bool HasFile() const { return m_fd >= 0; }
  std::string GetFolder() const { return m_strFolder; }
  std::string GetLogName() const { return m_strLogName; }

 private:
  void CloseFile();
  // Renames the full file to "<name>.1" (replacing an older one) and starts
  // a new one. Called with m_mutex held.
  void RollOver();
  // plat::OpenOwnLogFile, with a refusal said once on standard error.
  static int OpenLog(const std::string& path, bool fresh);
  // Writes one record (see the top of this file). Called with m_mutex held.
  void WriteRecord(const struct iovec* parts, int count);
  // The record did not fit under the process's file size limit: logging
  // goes off, said once on standard error. Called with m_mutex held.
  void StopAtSizeLimit(uint64_t limit);
  // Opens the file at the name again; false (logging off) when refused.
  bool Reopen();

  static constexpr int kLockWaitMs = 2000;

  double m_dDayNumber = 0;
  std::atomic<uint32_t> m_uMask{0};
  std::string m_strFolder;
  [[maybe_unused]] uint32_t m_uReserved = 0;
  std::string m_strLogName;
  std::recursive_mutex m_mutex;
  std::atomic<int> m_fd{-1};
  std::string m_strPath;   // the open log file
  uint64_t m_uSize = 0;    // its size
  uint64_t m_uMaxSize = kDefaultMaxSize;
  char m_szLine[kLineSize];
};
