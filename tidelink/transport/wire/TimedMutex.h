// The write locks of the links and the hub's send lock: a recursive mutex
// whose lock can give up at a deadline, so that a sender waits for the link
// only until its call's deadline.
//
// Built on a mutex and a condition variable rather than
// std::recursive_timed_mutex: its steady-clock wait (pthread_mutex_clocklock)
// is not seen by ThreadSanitizer, which then reports every unlock after it.
// Happens-before runs through the inner mutex as for any lock; the
// sanitizer's lock-order check does not see this lock (the hub's rank check
// does, for the send lock).
//
// A Lockable (lock, try_lock, try_lock_until, unlock) for std::lock_guard and
// std::unique_lock. The thread that holds it may take it again; it is free
// once unlocked as often as locked, on that thread. Waiters are not served
// in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CTimedMutex {
 public:
  CTimedMutex() = default;
  CTimedMutex(const CTimedMutex&) = delete;
  CTimedMutex& operator=(const CTimedMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    m_free.wait(g, [&] { return m_depth == 0 || m_owner == self; });
    Take(self);
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_depth != 0 && m_owner != self) return false;
    Take(self);
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> g(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (!m_free.wait_until(g, deadline, [&] { return m_depth == 0 || m_owner == self; }))
      return false;
    Take(self);
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_depth == 0 || --m_depth != 0) return;
      m_owner = std::thread::id();
    }
    m_free.notify_all();
  }

 private:
  void Take(std::thread::id self) {
    m_owner = self;
    ++m_depth;
  }

  std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  unsigned m_depth = 0;
};
