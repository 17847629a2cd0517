// Last error, tick counts, Sleep and the calendar time.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/winapi.h"

namespace {
// Each thread reads and sets only its own code, which starts at 0.
thread_local DWORD t_lastError = 0;

// The time is split into whole seconds and a 0-999 millisecond rest, and the seconds are broken
// down as local or UTC time; a null st is ignored.
void FillSystemTime(SYSTEMTIME* st, bool local) {
  if (st == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs);
  const time_t t = static_cast<time_t>(secs.count());
  struct tm tmv {};
  if (local) {
    localtime_r(&t, &tmv);
  } else {
    gmtime_r(&t, &tmv);
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  st->wYear = static_cast<WORD>(tmv.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tmv.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tmv.tm_wday);
  st->wDay = static_cast<WORD>(tmv.tm_mday);
  st->wHour = static_cast<WORD>(tmv.tm_hour);
  st->wMinute = static_cast<WORD>(tmv.tm_min);
  // A leap second reads as :59, as Windows never reports :60.
  st->wSecond = static_cast<WORD>(tmv.tm_sec > 59 ? 59 : tmv.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms.count());
}
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

uint64_t GetTickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The 32-bit cut wraps every 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

// Sleep(0) yields the rest of the time slice.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void GetLocalTime(SYSTEMTIME* st) { FillSystemTime(st, true); }

void GetSystemTime(SYSTEMTIME* st) { FillSystemTime(st, false); }
