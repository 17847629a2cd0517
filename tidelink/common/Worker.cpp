// The one worker-thread shape: run flag, wake, join.
#include "common/Worker.h"

#include <system_error>
#include <utility>

namespace tl {

Worker::~Worker() {
  if (OnWorkerThread()) {
    // Its own body destroys it: it cannot join itself.
    m_run.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_thread.joinable()) m_thread.detach();
    return;
  }
  Stop();
}

bool Worker::Start(Body body, WakeFn wake) {
  std::lock_guard<std::mutex> lock(m_joinMutex);
  // A thread that has ended but is not yet joined still counts, so a joinable std::thread is never
  // overwritten.
  if (m_thread.joinable()) return false;
  m_wake = std::move(wake);
  {
    std::lock_guard<std::mutex> w(m_wakeMutex);
    // Clears a wake left over from an earlier run, so the new body's first WaitFor does not return
    // at once.
    m_woken = false;
  }
  m_run.store(true, std::memory_order_release);
  try {
    m_thread = std::thread([this, body = std::move(body)] {
      // Stored on the new thread itself, so OnWorkerThread becomes true only inside the body.
      m_workerId.store(std::this_thread::get_id());
      body();
    });
  } catch (const std::system_error&) {
    // No thread to be had: nothing runs.
    m_run.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void Worker::Stop() {
  if (OnWorkerThread()) {
    m_run.store(false, std::memory_order_release);
    WakeAll();
    return;
  }
  std::lock_guard<std::mutex> lock(m_joinMutex);
  m_run.store(false, std::memory_order_release);
  if (!m_thread.joinable()) return;
  WakeAll();
  m_thread.join();
  // Reset after the join, so no later thread matches the old id.
  m_workerId.store(std::thread::id());
}

bool Worker::Started() const {
  std::lock_guard<std::mutex> lock(m_joinMutex);
  return m_thread.joinable();
}

bool Worker::OnWorkerThread() const { return m_workerId.load() == std::this_thread::get_id(); }

void Worker::Wake() {
  std::lock_guard<std::mutex> lock(m_wakeMutex);
  m_woken = true;
  m_wakeCv.notify_all();
}

void Worker::WakeAll() {
  Wake();
  // m_wake is written only by Start while no thread exists.
  if (m_wake) m_wake();
}

bool Worker::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  // The predicate also checks Running(), so a cleared run flag ends the wait. m_woken is reset
  // afterwards, so each Wake releases one wait.
  m_wakeCv.wait_for(lock, timeout, [this] { return m_woken || !Running(); });
  m_woken = false;
  return Running();
}

}  // namespace tl
