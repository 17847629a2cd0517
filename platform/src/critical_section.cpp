// Critical sections: a recursive mutex, as a Windows critical section is
// re-entrant for the thread that owns it.
#include <mutex>

#include "platform/winapi.h"

namespace {
std::recursive_mutex* Impl(CRITICAL_SECTION* cs) {
  return static_cast<std::recursive_mutex*>(cs->impl);
}
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  cs->impl = new std::recursive_mutex();
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (cs == nullptr) return;
  delete Impl(cs);
  cs->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { Impl(cs)->lock(); }

void LeaveCriticalSection(CRITICAL_SECTION* cs) { Impl(cs)->unlock(); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return Impl(cs)->try_lock() ? TRUE : FALSE; }
