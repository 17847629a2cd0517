// Critical-section lock used by the thread-safe queues.
#pragma once

#include <platform/winapi.h>

// A critical section owned by one object: re-entrant for the thread that
// holds it, as Windows critical sections are.
class COSDMutex {
 public:
  COSDMutex();
  virtual ~COSDMutex();

  COSDMutex(const COSDMutex&) = delete;
  COSDMutex& operator=(const COSDMutex&) = delete;

  void Lock();
  void Unlock();

 private:
  CRITICAL_SECTION m_cs;
};

// Holds a COSDMutex for the lifetime of a scope.
class COSDMutexGuard {
 public:
  explicit COSDMutexGuard(COSDMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~COSDMutexGuard() { m_mutex.Unlock(); }
  COSDMutexGuard(const COSDMutexGuard&) = delete;
  COSDMutexGuard& operator=(const COSDMutexGuard&) = delete;

 private:
  COSDMutex& m_mutex;
};
