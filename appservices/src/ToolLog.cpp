/*
 * Provides the tools' file logger as a single lazily built instance. The constructor is given the
 * executable's folder and writes nothing unless a "ledgrin_Log" folder exists there. It enables
 * one level bit for each level subfolder present, then opens a file named by the current local
 * day. In this build Log accepts every call and writes nothing.
 */
#include "appservices/ToolLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "common/FileLogMsg.h"
#include "common/Util.h"
#include "platform/checked_file_writer.h"
#include "platform/winapi.h"
#include "tidelink/version.h"

CToolFileLogMsg* CToolFileLogMsg::GetInstance() {
  // The function-local static runs the lambda once, on the first call; the banner goes through
  // Log.
  static CToolFileLogMsg* instance = [] {
    CToolFileLogMsg* logger = new CToolFileLogMsg(CUtil::GetInstance()->GetExeFolder());
    logger->Log(0xFFFF, "CFileLogMsg::GetInstance:(Build Date:%s, Build Time:%s) Fw Version <%s>",
                __DATE__, __TIME__, TIDELINK_VERSION);
    return logger;
  }();
  return instance;
}

CToolFileLogMsg::CToolFileLogMsg(const std::string& programFolder) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[32];
  // Months and days are zero-padded, so month 3 and day 7 become "03" and "07" after the year.
  std::snprintf(date, sizeof(date), "%d_%02d_%02d", now.wYear, now.wMonth, now.wDay);
  const std::string logFolder = plat::JoinPath(programFolder, "ledgrin_Log");
  CUtil* util = CUtil::GetInstance();
  // Without the log folder, no level is enabled and no file is opened.
  if (!util->DirExists(logFolder.c_str())) return;
  // One folder per level, named by the level's word.
  for (int i = 0; i < kLevelCount; ++i) {
    // Bit i is the level whose word names a folder, so the level mask mirrors the folders present.
    if (util->DirExists(plat::JoinPath(logFolder, LevelWord(1u << i)).c_str())) m_uMask |= 1u << i;
  }
  m_strLogName = plat::JoinPath(logFolder, "ledgrin_Log_");
  // Keeps the whole day number of the current local time.
  m_dDayNumber = std::floor(CFileLogMsg::DayNumber(now.wYear, now.wMonth, now.wDay, now.wHour,
                                                   now.wMinute, now.wSecond));
  const std::string file = m_strLogName + date + ".txt";
  m_fd = plat::OpenOwnLogFile(file, false, nullptr);  // no link, only our own file
}

CToolFileLogMsg::~CToolFileLogMsg() {
  if (m_fd >= 0) ::close(m_fd);
}

// Every call reports success without writing.
bool CToolFileLogMsg::Log(uint32_t, const char*, ...) { return true; }
