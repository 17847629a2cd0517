// Events and waits.
//
// Each event has its own mutex and condition variable, so threads that use
// different events never meet on a shared lock. A thread waiting for any of
// several events registers a small waiter record with each of them; SetEvent
// wakes the event's own waiters and every registered multi-waiter, which then
// try to take the events in index order.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kernel_object.h"
#include "platform/winapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// One thread blocked in WaitForMultipleObjects.
struct MultiWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool notified = false;

  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      notified = true;
    }
    cv.notify_one();
  }
};

class Event final : public plat::detail::KernelObject {
 public:
  static constexpr uint32_t kKind = 0x45564E54u;  // "EVNT"

  Event(bool manualReset, bool initialState)
      : KernelObject(kKind), manualReset_(manualReset), signalled_(initialState) {}

  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (singleWaiters_ > 0) {
      if (manualReset_) {
        cv_.notify_all();
      } else {
        cv_.notify_one();
      }
    }
    for (MultiWaiter* w : multiWaiters_) w->Notify();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }

  // Takes the signal when it is there (an auto-reset event is cleared).
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return AcquireLocked();
  }

  // false on time-out. A deadline of nullptr waits without limit.
  bool Wait(const Clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (AcquireLocked()) return true;
    ++singleWaiters_;
    bool got = false;
    while (!got) {
      if (deadline == nullptr) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        got = AcquireLocked();
        break;
      }
      got = AcquireLocked();
    }
    --singleWaiters_;
    return got;
  }

  void AddWaiter(MultiWaiter* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    multiWaiters_.push_back(w);
  }

  void RemoveWaiter(MultiWaiter* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(multiWaiters_.begin(), multiWaiters_.end(), w);
    if (it != multiWaiters_.end()) multiWaiters_.erase(it);
  }

 private:
  bool AcquireLocked() {
    if (!signalled_) return false;
    if (!manualReset_) signalled_ = false;
    return true;
  }

  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
  int singleWaiters_ = 0;
  std::vector<MultiWaiter*> multiWaiters_;
};

Event* EventFromHandle(HANDLE h) {
  return plat::detail::KernelObject::FromHandleAs<Event>(h);
}

}  // namespace

HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, LPCSTR /*name*/) {
  auto* ev = new Event(manualReset != FALSE, initialState != FALSE);
  return ev->AsHandle();
}

BOOL SetEvent(HANDLE event) {
  Event* ev = EventFromHandle(event);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  Event* ev = EventFromHandle(event);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
  Event* ev = EventFromHandle(event);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (milliseconds == 0) return ev->TryAcquire() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  if (milliseconds == INFINITE) {
    ev->Wait(nullptr);
    return WAIT_OBJECT_0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  return ev->Wait(&deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* events, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || events == nullptr || waitAll != FALSE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Event* evs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    evs[i] = EventFromHandle(events[i]);
    if (evs[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  auto tryAll = [&]() -> DWORD {
    for (DWORD i = 0; i < count; ++i) {
      if (evs[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
    }
    return WAIT_TIMEOUT;
  };

  DWORD result = tryAll();
  if (result != WAIT_TIMEOUT || milliseconds == 0) return result;

  const bool infinite = milliseconds == INFINITE;
  const Clock::time_point deadline =
      infinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);

  MultiWaiter waiter;
  for (DWORD i = 0; i < count; ++i) evs[i]->AddWaiter(&waiter);
  // Registered first, tested second: a SetEvent in between leaves the
  // notified flag set, so no wake-up is lost.
  for (;;) {
    result = tryAll();
    if (result != WAIT_TIMEOUT) break;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (infinite) {
      waiter.cv.wait(lock, [&] { return waiter.notified; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.notified; })) {
      lock.unlock();
      result = tryAll();
      break;
    }
    waiter.notified = false;
  }
  for (DWORD i = 0; i < count; ++i) evs[i]->RemoveWaiter(&waiter);
  return result;
}

BOOL CloseHandle(HANDLE handle) {
  plat::detail::KernelObject* obj = plat::detail::KernelObject::FromHandle(handle);
  if (obj == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete obj;
  return TRUE;
}
