// One worker thread with the one stop shape of the project: run flag, wake,
// join.
//
//   tl::Worker worker;
//   worker.Start([this] { while (worker.Running()) { ...; worker.WaitFor(25ms); } },
//                [this] { SetEvent(m_hEvent); });   // optional owner wake
//   ...
//   worker.Stop();   // run flag cleared, woken, joined
//
// Start(body, wake) runs body on a new thread with the run flag set. It
// starts once: while a thread of this worker exists (running, or ended but
// not yet joined by Stop) a further Start does nothing and returns false.
// After Stop has joined, Start may run a new thread (owners that open and
// close again reuse their worker).
//
// The body ends when Running() turns false (or earlier, on its own: a dead
// link, a finished job). It waits either on the worker's own wake (WaitFor,
// Wake) or on something of its owner (an event, a condition variable, a
// blocking read); then the owner hands Start a wake function that ends that
// wait, and the body checks Running() after every wake.
//
// Stop(): clears the run flag, wakes (the worker's own wake, then the
// owner's wake function, if any) and joins. It is idempotent: a second
// Stop, and a Stop before any Start, do nothing more; concurrent Stops from
// several threads all return after the one join. The caller must not hold a
// lock the body takes while it waits for it. Called on the worker's own
// thread (from the body), Stop clears the flag and wakes but does not join
// (a thread cannot join itself); the next Stop from another thread, or the
// destructor, joins.
//
// The destructor stops. Destroying a worker on its own thread detaches the
// thread instead of joining it; the body must then return without touching
// its owner again.
//
// Owners stop their workers before they free anything the body uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tl {

class Worker {
 public:
  using Body = std::function<void()>;
  using WakeFn = std::function<void()>;

  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts body on a new thread with the run flag set; `wake` (optional)
  // ends whatever the body waits on besides the worker's own wake. False
  // (and nothing started) while a thread of this worker exists, or when the
  // system gives no thread.
  bool Start(Body body, WakeFn wake = nullptr);
  // Run flag cleared, wake, join; see above for repeated calls and calls
  // from the worker's own thread.
  void Stop();

  // The run flag: true from Start until Stop. Any thread.
  bool Running() const { return m_run.load(std::memory_order_acquire); }
  // True while a thread of this worker exists (not yet joined).
  bool Started() const;
  // True on the worker's own thread.
  bool OnWorkerThread() const;

  // Wakes a body waiting in WaitFor once (a wake that comes while it does
  // not wait is kept for its next wait). Any thread.
  void Wake();
  // On the worker's thread: waits until woken (Wake or Stop) or until
  // `timeout` has passed. Returns Running().
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  void WakeAll();

  std::atomic<bool> m_run{false};
  std::atomic<std::thread::id> m_workerId{};
  // Start, Stop and the join: one at a time.
  mutable std::mutex m_joinMutex;
  std::thread m_thread;
  WakeFn m_wake;
  // The worker's own wake.
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCv;
  bool m_woken = false;
};

}  // namespace tl
