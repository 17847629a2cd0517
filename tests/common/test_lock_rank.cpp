// The lock-rank check (tl::RankedMutex): takes in rank order and recursive
// takes of one mutex pass; a take of a lower or equal rank while a higher
// one is held aborts with both names, before it could block. Built with
// the check compiled in (TIDELINK_LOCK_RANKS), whatever the configuration.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/thread/recursive_mutex.hpp>

#include "common/LockRank.h"

namespace {

static_assert(TL_LOCK_RANKS_CHECKED, "the test is built with the check compiled in");

using Plain = tl::RankedMutex<std::mutex>;
using Recursive = tl::RankedMutex<boost::recursive_mutex>;

TEST(LockRank, TakesInRankOrderPass) {
  Plain links(tl::kRankHubLinks, "links");
  Plain send(tl::kRankHubSend, "send");
  Recursive hub(tl::kRankHub, "hub");
  Plain codec(tl::kRankSlipCodec, "codec");
  {
    std::lock_guard<Plain> a(links);
    std::lock_guard<Plain> b(send);
    std::lock_guard<Recursive> c(hub);
    std::lock_guard<Recursive> again(hub);  // recursive take of the same mutex
    std::lock_guard<Plain> d(codec);
  }
  // Skipping ranks, and releasing out of order, leave a consistent record.
  links.lock();
  codec.lock();
  links.unlock();
  codec.unlock();
  std::lock_guard<Recursive> c(hub);
  std::lock_guard<Plain> d(codec);
  // Another thread holds nothing of this one's.
  std::thread([&] { std::lock_guard<Plain> a(links); }).join();
}

TEST(LockRankDeathTest, OutOfOrderTakeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    tl::LockRank held, taken;
  };
  const Case cases[] = {
      {tl::kRankHub, tl::kRankHubSend},        // inner, then outer
      {tl::kRankSlipCodec, tl::kRankHub},      // the codec, then the hub
      {tl::kRankHubSend, tl::kRankHubLinks},   // send, then the link table
      {tl::kRankHub, tl::kRankHub},            // two mutexes of one rank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " then " << c.taken);
    EXPECT_DEATH(
        {
          Plain held(c.held, "the held lock");
          Plain taken(c.taken, "the taken lock");
          std::lock_guard<Plain> a(held);
          std::lock_guard<Plain> b(taken);
        },
        "lock order violated: taking the taken lock .* while holding the held lock");
  }
}

TEST(LockRankDeathTest, TryLockIsCheckedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Plain inner(tl::kRankHub, "inner");
        Plain outer(tl::kRankHubLinks, "outer");
        std::lock_guard<Plain> a(inner);
        if (outer.try_lock()) outer.unlock();
      },
      "taking outer");
}

}  // namespace
