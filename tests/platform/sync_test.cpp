// Events, waits, critical sections and the per-thread last error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/winapi.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates the elapsed time to whole milliseconds, so a caller's lower bound passes only if at
// least that many full milliseconds really passed.
long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(Events, AutoResetReleasesOneWaitManualResetStays) {
  // The auto-reset event starts signalled so that the first zero-timeout wait consumes it. The
  // manual-reset event starts signalled so that repeated waits can show it staying set.
  HANDLE autoEv = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manualEv = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(autoEv, nullptr);
  ASSERT_NE(manualEv, nullptr);

  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);  // initially set
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);   // cleared by that wait
  EXPECT_EQ(SetEvent(autoEv), TRUE);
  EXPECT_EQ(SetEvent(autoEv), TRUE);  // setting twice still releases once
  // Two sets on an auto-reset event collapse into one signal, so this wait succeeds and the next
  // one times out.
  EXPECT_EQ(WaitForSingleObject(autoEv, 10), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);

  // A successful wait on a manual-reset event does not clear it, so three waits in a row all
  // succeed until ResetEvent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ResetEvent(manualEv), TRUE);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_TIMEOUT);

  EXPECT_EQ(CloseHandle(autoEv), TRUE);
  EXPECT_EQ(CloseHandle(manualEv), TRUE);
}

TEST(Events, TimedWaitsLastTheirTime) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Checks two lengths so that the timeout is proven to follow its argument rather than being
  // fixed.
  for (DWORD ms : {20u, 60u}) {
    const auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(ev, ms), WAIT_TIMEOUT);
    const long long took = MsSince(t0);
    EXPECT_GE(took, static_cast<long long>(ms));
    EXPECT_LT(took, static_cast<long long>(ms) + testsupport::Slack(500));  // lower bound exact, upper load-scaled
  }
  // The same handle listed twice must still time out after the full 40 ms when nothing sets it.
  HANDLE two[2] = {ev, ev};
  const auto t0 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 40), WAIT_TIMEOUT);
  EXPECT_GE(MsSince(t0), 40);
  CloseHandle(ev);
}

TEST(Events, WaitWakesWhenAnotherThreadSets) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const auto t0 = Clock::now();
  std::thread setter([ev] {
    Sleep(30);  // paces the setter: the wait blocks before the set
    SetEvent(ev);
  });
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  // The required 25 ms is 5 ms below the setter's 30 ms sleep. This shows the wait really blocked
  // until the set, with slight room for timer rounding.
  EXPECT_GE(MsSince(t0), 25);
  setter.join();
  CloseHandle(ev);
}

TEST(Events, WaitAnyGivesTheLowestSignalledIndex) {
  HANDLE evs[4];
  for (HANDLE& e : evs) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, evs, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(evs[2]);
  SetEvent(evs[1]);
  // evs[2] was set first, but wait-any must report the lowest signalled index, 1. It consumes only
  // that auto-reset event.
  EXPECT_EQ(WaitForMultipleObjects(4, evs, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Only the released auto-reset event was consumed.
  EXPECT_EQ(WaitForMultipleObjects(4, evs, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(4, evs, FALSE, 0), WAIT_TIMEOUT);

  std::thread setter([&evs] {
    Sleep(20);  // paces the setter: the wait blocks before the set
    SetEvent(evs[3]);
  });
  // Blocks on all four events until the setter signals index 3. kHangMs bounds the wait so a lost
  // wake-up fails the test instead of hanging it.
  EXPECT_EQ(WaitForMultipleObjects(4, evs, FALSE, testsupport::kHangMs), WAIT_OBJECT_0 + 3);
  setter.join();

  // Each call here must return WAIT_FAILED: wait-all, zero handles, and one more than
  // MAXIMUM_WAIT_OBJECTS. The zero timeout keeps these calls from blocking.
  EXPECT_EQ(WaitForMultipleObjects(4, evs, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, evs, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, evs, FALSE, 0), WAIT_FAILED);
  for (HANDLE e : evs) CloseHandle(e);
}

TEST(Events, AutoResetReleasesOneWaiterManualResetReleasesAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    HANDLE ev = CreateEventA(nullptr, manual, FALSE, nullptr);
    std::atomic<int> released{0};
    // A zero entry means that waiter has not yet recorded its thread id. The readiness check below
    // reads these from the main thread, so they are atomic.
    std::atomic<pid_t> tids[4] = {};
    std::vector<std::thread> waiters;
    // Those not released give up after this (load-scaled: set only once
    // all wait, they must still wait when it comes).
    const DWORD limit = DWORD(testsupport::Slack(1500));
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, i] {
        tids[i] = testsupport::CurrentThreadId();
        // Every waiter that times out leaves the count alone. So the count equals the number of
        // waiters the single SetEvent released: 1 for auto-reset, 4 for manual-reset.
        if (WaitForSingleObject(ev, limit) == WAIT_OBJECT_0) ++released;
      });
    }
    // Set once all four block in their wait.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      for (auto& t : tids)
        if (t == 0 || !testsupport::InTimedConditionWait(t)) return false;
      return true;
    }));
    SetEvent(ev);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), manual ? 4 : 1);
    CloseHandle(ev);
  }
}

// Two threads hand a token back and forth through auto-reset events, one
// side with WaitForMultipleObjects: no wake-up may be lost.
TEST(Events, PingPongLosesNoWakeUp) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Stop is manual-reset so that it stays set. The responder sees it even if it is inside a wait
  // or between waits when the set happens.
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  constexpr int kRounds = 20000;
  std::atomic<int> answered{0};
  std::thread responder([&] {
    // Stop is at index 0, so wait-any reports it ahead of a pending ping.
    HANDLE both[2] = {stop, ping};
    for (;;) {
      const DWORD r = WaitForMultipleObjects(2, both, FALSE, 5000);
      // Stop, a timeout or a failure all end the responder, so a lost ping shows up as a short
      // answered count.
      if (r != WAIT_OBJECT_0 + 1) break;
      ++answered;
      SetEvent(pong);
    }
  });
  int ok = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    // The 5000 ms limit turns a lost pong into an early break. The shortfall then appears in ok,
    // not as a hang.
    if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) break;
    ++ok;
  }
  SetEvent(stop);
  responder.join();
  EXPECT_EQ(ok, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(stop);
}

// Several consumers wait for any of two auto-reset events while producers
// set them: every release is backed by a set, and nobody hangs.
TEST(Events, ConcurrentWaitAnyNeverReleasesMoreThanSet) {
  HANDLE evs[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                   CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<bool> run{true};
  std::atomic<long> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (run) {
        // Each return other than WAIT_TIMEOUT counts as one release. The 20 ms timeout lets
        // consumers recheck run after the setter stops.
        if (WaitForMultipleObjects(2, evs, FALSE, 20) != WAIT_TIMEOUT) ++taken;
      }
    });
  }
  long sets = 0;
  for (int i = 0; i < 5000; ++i) {
    // Alternates between the two events. Sets on an event that is still signalled merge, so
    // releases can be fewer than sets but never more.
    SetEvent(evs[i & 1]);
    ++sets;
    if (i % 64 == 0) Sleep(1);  // paces the setter: the consumers get turns
  }
  // Gives consumers time to take at least one signal before run is cleared. Otherwise the lower
  // bound below could fail only because of scheduling.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return taken > 0; }));
  run = false;
  for (auto& t : consumers) t.join();
  EXPECT_LE(taken.load(), sets);
  EXPECT_GT(taken.load(), 0);
  CloseHandle(evs[0]);
  CloseHandle(evs[1]);
}

TEST(Events, InvalidHandles) {
  SetLastError(0);
  EXPECT_EQ(SetEvent(nullptr), FALSE);
  // SetLastError(0) first ensures that this error code comes from SetEvent(nullptr), not from an
  // earlier call.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(CloseHandle(nullptr), FALSE);
  // A handle value the test never obtained from CreateEventA must also be refused.
  EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(~uintptr_t{0})), FALSE);
}

TEST(CriticalSection, RecursiveForItsOwnerExclusiveForOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  // TryEnter by the owner succeeds and adds a third level of ownership. It takes three leaves
  // before another thread can enter.
  EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE);
  auto otherTries = [&cs] {
    BOOL got = FALSE;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  EXPECT_EQ(otherTries(), FALSE);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Two of the three entries are released, so one level remains and the other thread is still
  // refused.
  EXPECT_EQ(otherTries(), FALSE);  // still held once
  LeaveCriticalSection(&cs);
  // After the third leave, the other thread's TryEnter succeeds, and that thread leaves at once.
  EXPECT_EQ(otherTries(), TRUE);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        EnterCriticalSection(&cs);
        // Each iteration nests two entries under contention from four threads. Any lost exclusion
        // shows as a total below 4 × 10000 = 40000.
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1, not 0, so the check can tell that the new thread read 0 rather than never reading
  // at all.
  DWORD seen = 1;
  std::thread t([&seen] {
    seen = GetLastError();
    SetLastError(ERROR_TIMEOUT);
  });
  t.join();
  EXPECT_EQ(seen, 0u);
  // The thread's ERROR_TIMEOUT must not leak into the main thread's last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Uuid, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&made, i] {
      for (int j = 0; j < 500; ++j) made[i].push_back(plat::NewUuidText());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // 4 threads × 500 texts = 2000. Any duplicate, within a thread or across threads, makes the set
  // smaller.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
