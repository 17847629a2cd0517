// A checked lock order (debug and sanitizer builds): each ranked mutex has a
// rank from the list in ARCHITECTURE.md ("Locks and their order"), outer
// locks lower. A thread may take a ranked mutex only while every ranked
// mutex it holds has a lower rank, or is that same mutex (recursive
// mutexes). An out-of-order take aborts at once with both names, before it
// blocks, whether or not the deadlock would have happened.
//
// The check is compiled in when NDEBUG is not defined, under AddressSanitizer
// or ThreadSanitizer (the sanitizer configurations), or when
// TIDELINK_LOCK_RANKS is defined; else a RankedMutex is its mutex and
// nothing more.
//
// RankedMutex<M> is a Lockable (lock, try_lock, unlock; try_lock_until for
// timed mutexes) usable with
// std::lock_guard / boost::lock_guard; it is locked and unlocked on the same
// thread, like the mutexes it wraps.
#pragma once

#if !defined(NDEBUG) || defined(TIDELINK_LOCK_RANKS) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
#define TL_LOCK_RANKS_CHECKED 1
#else
#define TL_LOCK_RANKS_CHECKED 0
#endif

namespace tl {

// The ranked locks, outermost first (ARCHITECTURE.md lists them all).
enum LockRank : int {
  kRankHubLinks = 100,  // CUSBTin::m_linkLock, the link table
  kRankHubSend = 110,   // CUSBTin::m_sendLock
  kRankHub = 120,       // CUSBTin::m_hubLock
  kRankSlipCodec = 200  // CSlipCodec's lock
};

#if TL_LOCK_RANKS_CHECKED
// Checks the take against the ranks this thread holds (aborts on an
// out-of-order take) and records it.
void LockRankEnter(int rank, const void* mutex, const char* name);
// Records the release.
void LockRankLeave(const void* mutex);
#else
inline void LockRankEnter(int, const void*, const char*) {}
inline void LockRankLeave(const void*) {}
#endif

template <typename Mutex>
class RankedMutex {
 public:
  RankedMutex(LockRank rank, const char* name) : m_rank(rank), m_name(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    LockRankEnter(m_rank, this, m_name);
    m_mutex.lock();
  }
  bool try_lock() {
    LockRankEnter(m_rank, this, m_name);
    if (m_mutex.try_lock()) return true;
    LockRankLeave(this);
    return false;
  }
  // Timed mutexes only: waits at most until t.
  template <typename TimePoint>
  bool try_lock_until(const TimePoint& t) {
    LockRankEnter(m_rank, this, m_name);
    if (m_mutex.try_lock_until(t)) return true;
    LockRankLeave(this);
    return false;
  }
  void unlock() {
    m_mutex.unlock();
    LockRankLeave(this);
  }

 private:
  Mutex m_mutex;
  const int m_rank;
  const char* const m_name;
};

}  // namespace tl
