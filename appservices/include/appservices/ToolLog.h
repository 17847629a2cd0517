// The tools' logger.
//
// Same level bits as the library's logger, configured by folders beside the
// program: when "ledgrin_Log" exists, each existing level folder in it
// ("DEBUG", "INFO", ... "NONE") enables its level and the day's file
// "ledgrin_Log/ledgrin_Log_<yyyy>_<mm>_<dd>.txt" is opened (created empty).
// No folder is ever created. The tools keep their log calls, but every call
// writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/FileLogMsg.h"

class CToolFileLogMsg : public CLogLevels {
 public:
  // The process-wide logger (created once, thread-safely); the first call
  // logs the start banner.
  static CToolFileLogMsg* GetInstance();

  // Configures the logger from programFolder/ledgrin_Log.
  explicit CToolFileLogMsg(const std::string& programFolder);
  ~CToolFileLogMsg();
  CToolFileLogMsg(const CToolFileLogMsg&) = delete;
  CToolFileLogMsg& operator=(const CToolFileLogMsg&) = delete;

  // Writes nothing and returns true.
  bool Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  uint32_t GetMask() const { return m_uMask; }
  double GetDayNumber() const { return m_dDayNumber; }
  std::string GetLogName() const { return m_strLogName; }
  bool HasFile() const { return m_fd >= 0; }

 private:
  double m_dDayNumber = 0;
  uint32_t m_uMask = 0;
  std::string m_strLogName;
  int m_fd = -1;
};
