// Time in the tests, made to hold on a busy machine.
//
// Two kinds of waits:
//  - A test that waits for something to happen (a list filled, a frame
//    received, a record written) waits for the condition with WaitUntil and
//    a generous limit (kHangMs) that only ends a hung test; never a fixed
//    sleep followed by one look. Where nothing can be counted, a counter in
//    the fixture or the emulator makes it countable, or a marker sent after
//    the event is waited for (once it arrived, what came before it has, and
//    what must not have come can be checked). A sleep is left only where it
//    paces a sender or bounds a "nothing more happens" look after the
//    positive case, with its reason beside it.
//  - A test that checks a time bound because the behaviour is a deadline
//    (open deadline, close promptness, read Timeout) checks the lower bound
//    exactly and the upper bound with Slack(): the nominal margin times
//    TimeScale().
//
// TimeScale() = TIDELINK_TEST_TIME_SCALE (default 1; e.g. 3 under valgrind
// or on a very slow machine) times the load measured once, on first use, in
// the test process: the wall time a 40 ms busy loop of this thread needs per
// CPU time it gets (1 on an idle machine, about 5 when five runnable threads
// share each core), at least 1 and at most 20. The scale is printed once on
// stderr when it is above 1.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace testsupport {

// Limit of a wait for a condition: only a hung test reaches it.
constexpr int kHangMs = 60000;

namespace timing_detail {

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall time per CPU time of a busy loop of this thread: the share of a core
// the test's threads get right now, inverted.
inline double MeasureLoad() {
  using Clock = std::chrono::steady_clock;
  const auto wall0 = Clock::now();
  const double cpu0 = ThreadCpuSeconds();
  volatile unsigned sink = 0;
  // Spin until the thread has had 40 ms of CPU, or 2 s of wall time passed.
  while (ThreadCpuSeconds() - cpu0 < 0.040 && Clock::now() - wall0 < std::chrono::seconds(2)) {
    for (int i = 0; i < 10000; ++i) sink = sink + unsigned(i);
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  if (cpu <= 0) return 20;
  return wall / cpu;
}

inline double EnvScale() {
  const char* v = std::getenv("TIDELINK_TEST_TIME_SCALE");
  if (v == nullptr || *v == '\0') return 1;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  return (end != v && f >= 1 && f <= 1000) ? f : 1;
}

}  // namespace timing_detail

// The factor of every upper time bound (see above); measured once.
inline double TimeScale() {
  static const double scale = [] {
    const double load = std::min(20.0, std::max(1.0, timing_detail::MeasureLoad()));
    const double s = timing_detail::EnvScale() * load;
    if (s > 1.05) std::fprintf(stderr, "[timing] upper time bounds scaled by %.2f (load %.2f)\n", s, load);
    return s;
  }();
  return scale;
}

// An upper-bound margin of ms milliseconds on an idle machine, scaled for
// this machine's load: check took < deadline + Slack(margin).
inline long long Slack(long long ms) { return std::llround(double(ms) * TimeScale()); }
template <class Rep, class Period>
std::chrono::milliseconds Slack(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(Slack(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Polls pred every pollMs until it holds (true) or limitMs passed (false,
// after a last look).
inline bool WaitUntil(const std::function<bool()>& pred, int limitMs = kHangMs, int pollMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));  // polls the condition
  }
  return true;
}

// Whole milliseconds since a steady-clock time point.
inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

}  // namespace testsupport
