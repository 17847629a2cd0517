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

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace testsupport
