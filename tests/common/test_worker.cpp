// The one worker-thread shape (tl::Worker): starts once, stops once (also
// before a start, twice, from several threads and from its own body), and
// a stop wakes a waiting body at once, whether it waits on the worker's own
// wake or on its owner's. No case sleeps for a fixed time: each waits for a
// condition, and the long deadlines only end a hung run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Worker.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHung = 60s;          // ends a hung case only
constexpr auto kForever = 3600000ms;  // a wait nothing but a wake ends

// Runs f on another thread; true when it returned within the deadline. A
// call that hangs (a stop that never wakes its body) ends the test program
// with a message: nothing could join or free what it uses.
template <typename F>
bool ReturnsWithin(F f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([f, done]() mutable {
    f();
    done->set_value();
  }).detach();
  if (returned.wait_for(kHung) == std::future_status::ready) return true;
  std::fprintf(stderr, "hung: the call did not return within %lld s\n",
               static_cast<long long>(kHung.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// Waits until pred holds (or the deadline).
template <typename P>
bool Eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + kHung;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Worker, StartsOnceUntilStopped) {
  tl::Worker worker;
  std::atomic<int> bodies{0};
  auto body = [&] {
    ++bodies;
    while (worker.WaitFor(kForever)) {
    }
  };
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Started());
  ASSERT_TRUE(worker.Start(body));
  EXPECT_TRUE(worker.Running());
  EXPECT_TRUE(worker.Started());
  EXPECT_FALSE(worker.Start(body));  // one thread at a time
  ASSERT_TRUE(Eventually([&] { return bodies == 1; }));
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Started());
  EXPECT_EQ(bodies, 1);
  // Joined: an owner that opens again starts a new thread.
  ASSERT_TRUE(worker.Start(body));
  ASSERT_TRUE(Eventually([&] { return bodies == 2; }));
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
}

TEST(Worker, StopTwiceAndStopBeforeStartDoNothingMore) {
  tl::Worker never;
  never.Stop();  // nothing started: returns at once
  never.Stop();
  EXPECT_FALSE(never.Running());

  tl::Worker worker;
  std::atomic<int> wakes{0};
  worker.Stop();  // before the start: the start still runs
  ASSERT_TRUE(worker.Start([&] { while (worker.WaitFor(kForever)) {} }, [&] { ++wakes; }));
  EXPECT_TRUE(worker.Running());
  ASSERT_TRUE(ReturnsWithin([&] {
    worker.Stop();
    worker.Stop();
  }));
  EXPECT_EQ(wakes, 1);  // the second stop neither wakes nor joins again
}

TEST(Worker, StopWakesABodyWaitingOnItsOwnWake) {
  tl::Worker worker;
  std::atomic<bool> waiting{false}, ended{false};
  worker.Start([&] {
    waiting = true;
    while (worker.WaitFor(kForever)) {
    }
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
  EXPECT_TRUE(ended);
}

TEST(Worker, StopCallsTheOwnersWake) {
  // The body waits on its owner's condition variable, as owners with their
  // own queue do; only the owner's wake can end that wait.
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  tl::Worker worker;
  worker.Start(
      [&] {
        std::unique_lock<std::mutex> lock(m);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !worker.Running(); });
      },
      [&] {
        std::lock_guard<std::mutex> lock(m);
        cv.notify_all();
      });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kHung, [&] { return waiting; }));
  }
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
}

TEST(Worker, WakeEndsOneWaitAndIsKeptUntilTheNextWait) {
  tl::Worker worker;
  std::atomic<int> rounds{0};
  worker.Wake();  // before the start: the start clears it
  worker.Start([&] {
    while (worker.WaitFor(kForever)) ++rounds;
  });
  worker.Wake();  // kept if the body is not waiting yet
  ASSERT_TRUE(Eventually([&] { return rounds == 1; }));
  worker.Wake();
  ASSERT_TRUE(Eventually([&] { return rounds == 2; }));
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
  EXPECT_EQ(rounds, 2);
}

TEST(Worker, WaitForEndsAfterItsTimeoutWhileRunning) {
  tl::Worker worker;
  std::atomic<int> timeouts{0};
  worker.Start([&] {
    while (worker.WaitFor(1ms)) ++timeouts;
  });
  ASSERT_TRUE(Eventually([&] { return timeouts >= 3; }));
  worker.Stop();
}

TEST(Worker, ConcurrentStopsAllReturnAfterTheOneJoin) {
  tl::Worker worker;
  std::atomic<bool> ended{false};
  std::atomic<int> wakes{0};
  worker.Start(
      [&] {
        while (worker.WaitFor(kForever)) {
        }
        ended = true;
      },
      [&] { ++wakes; });
  std::atomic<int> returnedEnded{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      worker.Stop();
      if (ended) ++returnedEnded;  // each Stop returns only after the join
    });
  }
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(returnedEnded, 4);
  EXPECT_EQ(wakes, 1);
}

TEST(Worker, StopFromTheBodyClearsTheFlagAndALaterStopJoins) {
  tl::Worker worker;
  std::atomic<bool> stoppedItself{false};
  worker.Start([&] {
    worker.Stop();  // may not join itself: returns
    stoppedItself = !worker.Running();
  });
  ASSERT_TRUE(Eventually([&] { return stoppedItself.load(); }));
  EXPECT_TRUE(worker.Started());  // not joined yet
  EXPECT_FALSE(worker.Start([] {}));
  ASSERT_TRUE(ReturnsWithin([&] { worker.Stop(); }));
  EXPECT_FALSE(worker.Started());
}

TEST(Worker, BodyEndingOnItsOwnIsJoinedByStopAndTheDestructor) {
  std::atomic<bool> ended{false};
  {
    tl::Worker worker;
    worker.Start([&] { ended = true; });
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_TRUE(worker.Running());  // the flag is the owner's to clear
  }  // the destructor joins
  std::atomic<bool> started{false};
  ASSERT_TRUE(ReturnsWithin([&] {
    tl::Worker w;
    w.Start([&] {
      started = true;
      while (w.WaitFor(kForever)) {
      }
    });
    Eventually([&] { return started.load(); });
  }));  // the destructor stops a waiting body
}

TEST(Worker, OnWorkerThreadIsTrueOnlyInTheBody) {
  tl::Worker worker;
  std::promise<bool> inBody;
  worker.Start([&] { inBody.set_value(worker.OnWorkerThread()); });
  EXPECT_TRUE(inBody.get_future().get());
  EXPECT_FALSE(worker.OnWorkerThread());
  worker.Stop();
  EXPECT_FALSE(worker.OnWorkerThread());
}

}  // namespace
