// Where another thread of the test process is: lets a test wait until a
// call running on its own thread has reached the wait it stands for,
// instead of giving it a fixed head start.
//
// Read from /proc/self/task/<tid>/syscall (Linux): the system call a
// blocked thread sits in and its arguments. A condition-variable wait with
// a time-out (wait_for, wait_until) blocks in futex with
// FUTEX_WAIT_BITSET and a time-out; a mutex lock blocks in FUTEX_WAIT, a
// sleep in nanosleep, so neither is taken for such a wait.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// The calling thread's kernel id, for the checks below.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread tid is blocked in a condition-variable wait with a
// time-out. False while it runs, sits in any other call, or has ended.
inline bool InTimedConditionWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  std::istringstream fields(line);
  long number = -1;
  unsigned long long word = 0, op = 0, value = 0, timeout = 0;
  if (!(fields >> number >> std::hex >> word >> op >> value >> timeout)) return false;
  if (number != SYS_futex) return false;
  const unsigned long long command = op & FUTEX_CMD_MASK;
  return command == FUTEX_WAIT_BITSET && timeout != 0;
}

// True while thread tid is blocked in a condition-variable wait, with or
// without a time-out (FUTEX_WAIT_BITSET; a mutex lock is FUTEX_WAIT).
inline bool InConditionWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  std::istringstream fields(line);
  long number = -1;
  unsigned long long word = 0, op = 0;
  if (!(fields >> number >> std::hex >> word >> op)) return false;
  return number == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// True while thread tid sits in poll or ppoll (a send waiting for room).
inline bool InPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
  return number == SYS_poll || number == SYS_ppoll;
}

// Waits until thread tid has sat in poll, with no progress (the counter
// progress() unchanged), for 300 ms in a row: a link whose peer does not
// read is full, not just between two hand-overs of the kernel. False when
// done() became true first or limitMs passed.
inline bool WaitStuckInPoll(pid_t tid, const std::function<unsigned long long()>& progress,
                            const std::function<bool()>& done, int limitMs = 60000) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  unsigned long long seen = progress();
  auto since = Clock::now();
  while (Clock::now() < end) {
    if (done()) return false;
    const unsigned long long now = progress();
    if (tid == 0 || !InPoll(tid) || now != seen) {
      seen = now;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::milliseconds(300)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll pace
  }
  return false;
}

}  // namespace testsupport
