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
// once unlocked as often as locked, on that thread. Waiters are served in
// the order they came (a waiter that gives up leaves the line), so a sender
// behind others waits for those ahead of it only, never for later ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class CTimedMutex {
 public:
  CTimedMutex() = default;
  CTimedMutex(const CTimedMutex&) = delete;
  CTimedMutex& operator=(const CTimedMutex&) = delete;

  void lock() { Acquire(nullptr); }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_depth != 0 && m_owner == self) {
      ++m_depth;
      return true;
    }
    if (m_depth != 0 || !m_line.empty()) return false;
    Take(self);
    return true;
  }
  bool try_lock_until(const std::chrono::steady_clock::time_point& deadline) {
    return Acquire(&deadline);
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
  // Waits in line until the lock is free and this caller is first (or the
  // deadline, when given, passed: false).
  bool Acquire(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> g(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_depth != 0 && m_owner == self) {
      ++m_depth;
      return true;
    }
    const uint64_t ticket = m_nextTicket++;
    m_line.push_back(ticket);
    auto mine = [&] { return m_depth == 0 && m_line.front() == ticket; };
    if (deadline == nullptr) {
      m_free.wait(g, mine);
    } else if (!m_free.wait_until(g, *deadline, mine)) {
      m_line.erase(std::find(m_line.begin(), m_line.end(), ticket));
      g.unlock();
      m_free.notify_all();  // the next in line may be first now
      return false;
    }
    m_line.pop_front();
    Take(self);
    return true;
  }

  std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  unsigned m_depth = 0;
  std::deque<uint64_t> m_line;  // one entry per waiting thread
  uint64_t m_nextTicket = 0;
};
