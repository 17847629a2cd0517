// The received-message queue and read shared by the CAN, ISO 15765, J1939
// and ISO 9141 channels: the read rules, the bound and its drop report, and
// wake-ups that race with arriving messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "device/ReceivedMessages.h"
#include "../support/Timing.h"
#include "../support/ThreadState.h"

namespace {

using Clock = std::chrono::steady_clock;
using Rule = CReceivedMessages::WakeRule;

CReceivedMessages::Message Msg(uint8_t tag, size_t size = 6) {
  CReceivedMessages::Message m;
  m.protocolId = 6;
  m.timestamp = tag;
  m.data.assign(size, static_cast<char>(tag));
  return m;
}

long Ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct ReadCase {
  const char* name;
  Rule rule;
  int queued;
  DWORD wanted;
  DWORD timeout;
  int arriveAfterMs;  // -1: nothing arrives during the read
  long status;
  DWORD count;
  long minMs, maxMs;
};

TEST(ReceivedMessages, ReadRules) {
  const ReadCase cases[] = {
      {"enough queued", Rule::kAll, 3, 2, 1000, -1, STATUS_NOERROR, 2, 0, 100},
      {"empty, no wait", Rule::kAll, 0, 1, 0, -1, STATUS_NOERROR, 0, 0, 100},
      {"empty, times out", Rule::kAll, 0, 1, 100, -1, ERR_TIMEOUT, 0, 90, 1000},
      {"all: partial after time-out", Rule::kAll, 2, 5, 80, -1, ERR_TIMEOUT, 2, 70, 1000},
      {"all: woken when enough", Rule::kAll, 1, 2, 3000, 50, STATUS_NOERROR, 2, 40, 1500},
      {"first: partial after time-out", Rule::kFirstArrival, 2, 5, 80, -1, STATUS_NOERROR, 2, 70, 1000},
      {"first: one arrival ends a read of 3", Rule::kFirstArrival, 0, 3, 3000, 50, STATUS_NOERROR, 1, 40, 1500},
      {"first: empty times out", Rule::kFirstArrival, 0, 1, 100, -1, ERR_TIMEOUT, 0, 90, 1000},
      // The CAN read: W handed over plus what is still queued.
      {"counting: enough queued counts the rest", Rule::kAllCountingQueued, 5, 2, 0, -1,
       STATUS_NOERROR, 5, 0, 100},
      {"counting: W 0 counts the queue", Rule::kAllCountingQueued, 3, 0, 1000, -1, STATUS_NOERROR,
       3, 0, 100},
      {"counting: empty, no wait", Rule::kAllCountingQueued, 0, 0, 0, -1, STATUS_NOERROR, 0, 0, 100},
      {"counting: fewer, no wait", Rule::kAllCountingQueued, 2, 5, 0, -1, STATUS_NOERROR, 2, 0, 100},
      {"counting: partial after time-out", Rule::kAllCountingQueued, 2, 5, 80, -1, ERR_TIMEOUT, 2,
       70, 1000},
      {"counting: woken when enough", Rule::kAllCountingQueued, 1, 2, 3000, 50, STATUS_NOERROR, 2,
       40, 1500},
  };
  for (const ReadCase& c : cases) {
    CReceivedMessages q(16);
    for (int i = 0; i < c.queued; ++i) q.Push(Msg(static_cast<uint8_t>(i + 1)));
    std::thread pusher;
    if (c.arriveAfterMs >= 0) {
      pusher = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.arriveAfterMs));  // paces the arrival the case names
        q.Push(Msg(0x55));
      });
    }
    std::vector<PASSTHRU_MSG> out(8);
    DWORD count = 99;
    const auto start = Clock::now();
    const long status = q.Read(out.data(), c.wanted, &count, c.timeout, c.rule);
    const long took = Ms(start);
    if (pusher.joinable()) pusher.join();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_GE(took, c.minMs) << c.name;
    EXPECT_LE(took, testsupport::Slack(c.maxMs)) << c.name;  // lower bound exact, upper load-scaled
  }
}

TEST(ReceivedMessages, HandsOverOldestFirstWithTheirFields) {
  CReceivedMessages q(16);
  q.Push(Msg(1, 4));
  q.Push(Msg(2, 4128));
  std::vector<PASSTHRU_MSG> out(2);
  std::memset(out.data(), 0xEE, sizeof(PASSTHRU_MSG) * 2);
  DWORD count = 0;
  ASSERT_EQ(q.Read(out.data(), 2, &count, 0, Rule::kAll), STATUS_NOERROR);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0].DataSize, 4u);
  EXPECT_EQ(out[0].Timestamp, 1u);
  EXPECT_EQ(out[0].Data[4], 0);  // the rest of the data field is cleared
  EXPECT_EQ(out[1].DataSize, 4128u);
  EXPECT_EQ(out[1].Data[4127], 2);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(ReceivedMessages, BoundDropsTheOldest) {
  CReceivedMessages q(3);
  for (uint8_t i = 1; i <= 5; ++i) q.Push(Msg(i));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  std::vector<PASSTHRU_MSG> out(3);
  DWORD count = 0;
  q.Read(out.data(), 3, &count, 0, Rule::kAll);
  EXPECT_EQ(out[0].Timestamp, 3u);
  q.Push(Msg(9));
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
}

// A message pushed at any moment around the reader's look at the queue
// wakes it at once: no wake-up is lost.
TEST(ReceivedMessages, NoLostWakeUps) {
  for (Rule rule : {Rule::kAll, Rule::kFirstArrival}) {
    for (int i = 0; i < 300; ++i) {
      CReceivedMessages q(16);
      std::atomic<bool> go{false};
      std::atomic<Clock::rep> pushedAt{0};
      std::thread pusher([&] {
        while (!go) {
        }
        // A short busy spin of a varying length (not yields: on a core
        // other programs keep busy, each yield can cost a whole time slice).
        for (volatile int spin = 0; spin < (i % 50) * 200; spin = spin + 1) {
        }
        pushedAt = Clock::now().time_since_epoch().count();
        q.Push(Msg(1));
      });
      PASSTHRU_MSG out;
      DWORD count = 0;
      go = true;
      // The spin may take long on a busy machine: the read waits as long as
      // a hung test, and the wake-up is timed from the push.
      const long status = q.Read(&out, 1, &count, testsupport::kHangMs, rule);
      const auto returned = Clock::now();
      pusher.join();
      ASSERT_EQ(status, STATUS_NOERROR) << i;
      ASSERT_EQ(count, 1u) << i;
      const auto woken = returned - Clock::time_point(Clock::duration(pushedAt.load()));
      ASSERT_LT(woken, testsupport::Slack(std::chrono::milliseconds(2000))) << i;  // woken by the push: load-scaled bound
    }
  }
}

// Every drop reaches the drop report with the number dropped in all; only
// the first of a run says so. A batch is pushed as one.
TEST(ReceivedMessages, DropReportSeesEveryDrop) {
  std::vector<std::pair<uint64_t, bool>> reports;
  CReceivedMessages q(3, "test", [&](uint64_t n, bool first) { reports.emplace_back(n, first); });
  for (uint8_t i = 1; i <= 4; ++i) q.Push(Msg(i));  // drops 1
  std::vector<CReceivedMessages::Message> batch;
  for (uint8_t i = 5; i <= 7; ++i) batch.push_back(Msg(i));
  q.PushAll(std::move(batch));  // drops 2, 3, 4: the same run
  std::vector<PASSTHRU_MSG> out(3);
  DWORD count = 0;
  q.Read(out.data(), 1, &count, 0, Rule::kAll);
  q.Push(Msg(8));  // room again: no drop, the run ends
  q.Push(Msg(9));  // drops 5: a new run
  const std::vector<std::pair<uint64_t, bool>> expected = {
      {1, true}, {2, false}, {3, false}, {4, false}, {5, true}};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(q.Dropped(), 5u);
  ASSERT_EQ(q.Read(out.data(), 3, &count, 0, Rule::kAll), STATUS_NOERROR);
  EXPECT_EQ(out[0].Timestamp, 7u);
  EXPECT_EQ(out[2].Timestamp, 9u);
}

// A batch arrives whole: a reader waiting for two of a batch of three
// finds all three queued, and counts the third under the CAN read's rule.
TEST(ReceivedMessages, BatchIsSeenWhole) {
  for (int i = 0; i < 200; ++i) {
    CReceivedMessages q(16);
    std::thread pusher([&] {
      std::vector<CReceivedMessages::Message> batch = {Msg(1), Msg(2), Msg(3)};
      q.PushAll(std::move(batch));
    });
    std::vector<PASSTHRU_MSG> out(2);
    DWORD count = 0;
    const long status = q.Read(out.data(), 2, &count, testsupport::kHangMs, Rule::kAllCountingQueued);
    pusher.join();
    ASSERT_EQ(status, STATUS_NOERROR) << i;
    ASSERT_EQ(count, 3u) << i;
  }
}

// Close ends a wait: the CAN read reports the shortfall as a time-out, the
// other reads report none.
TEST(ReceivedMessages, CloseEndsAWaitingReadWithItsRulesStatus) {
  const std::pair<Rule, long> cases[] = {{Rule::kAll, STATUS_NOERROR},
                                         {Rule::kFirstArrival, STATUS_NOERROR},
                                         {Rule::kAllCountingQueued, ERR_TIMEOUT}};
  for (const auto& c : cases) {
    CReceivedMessages q(4);
    q.Push(Msg(1));
    const pid_t reader = testsupport::CurrentThreadId();
    std::thread closer([&] {
      testsupport::WaitUntil([&] { return testsupport::InTimedConditionWait(reader); });  // the read waits
      q.Close();
    });
    std::vector<PASSTHRU_MSG> out(3);
    DWORD count = 0;
    const auto start = Clock::now();
    const long status = q.Read(out.data(), 3, &count, 10000, c.first);
    closer.join();
    EXPECT_LT(Ms(start), testsupport::Slack(2000));  // woken, not the 10 s: load-scaled bound
    EXPECT_EQ(status, c.second);
    EXPECT_EQ(count, 1u);
    // Later reads do not wait.
    EXPECT_EQ(q.Read(out.data(), 1, &count, 10000, c.first),
              c.first == Rule::kAllCountingQueued ? ERR_TIMEOUT : STATUS_NOERROR);
  }
}

TEST(ReceivedMessages, CloseWakesAWaitingReader) {
  CReceivedMessages q(4);
  const pid_t reader = testsupport::CurrentThreadId();
  std::thread closer([&] {
    testsupport::WaitUntil([&] { return testsupport::InTimedConditionWait(reader); });  // the read waits
    q.Close();
  });
  PASSTHRU_MSG out;
  DWORD count = 0;
  const auto start = Clock::now();
  q.Read(&out, 1, &count, 10000, Rule::kAll);
  closer.join();
  EXPECT_LT(Ms(start), testsupport::Slack(2000));  // woken, not the 10 s: load-scaled bound
  EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// A watched link that goes down: what is queued is handed over first, then
// every read (each rule, Timeout 0 or not) returns ERR_DEVICE_NOT_CONNECTED
// with the link's reason, and a reader waiting when the link goes down
// learns it within the poll interval, not at the end of its Timeout.
TEST(ReceivedMessages, ADownLinkReachesReaders) {
  for (Rule rule : {Rule::kAll, Rule::kFirstArrival, Rule::kAllCountingQueued}) {
    SCOPED_TRACE(static_cast<int>(rule));
    CReceivedMessages q(8);
    std::atomic<bool> down{false};
    std::vector<std::string> reasons;
    q.WatchLink(
        [&](std::string* reason) {
          if (down) *reason = "peer hung up";
          return down.load();
        },
        [&](const std::string& reason) { reasons.push_back(reason); });
    q.Push(Msg(1));
    q.Push(Msg(2));
    down = true;
    PASSTHRU_MSG out[4];
    DWORD count = 0;
    const long first = q.Read(out, 4, &count, 0, rule);
    EXPECT_NE(ERR_DEVICE_NOT_CONNECTED, first);
    EXPECT_EQ(2u, count);
    for (DWORD timeoutMs : {0ul, 5000ul}) {
      const auto start = Clock::now();
      EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, q.Read(out, 1, &count, timeoutMs, rule));
      EXPECT_EQ(0u, count);
      EXPECT_LT(testsupport::ElapsedMs(start), testsupport::Slack(500));
    }
    ASSERT_EQ(2u, reasons.size());
    EXPECT_EQ("peer hung up", reasons[0]);

    // A reader waiting (Timeout 10 s) when the link goes down.
    down = false;
    std::atomic<long> result{-1};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
      tid = testsupport::CurrentThreadId();
      DWORD n = 0;
      result = q.Read(out, 1, &n, 10000, rule);
    });
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return tid != 0 && testsupport::InTimedConditionWait(tid); }));
    const auto lost = Clock::now();
    down = true;
    reader.join();
    EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, result.load());
    EXPECT_LT(testsupport::ElapsedMs(lost), testsupport::Slack(500));
  }
}

// Without a watch (or while the link is up) an empty queue reads as before.
TEST(ReceivedMessages, AnUpLinkReadsAsBefore) {
  CReceivedMessages q(8);
  q.WatchLink([](std::string*) { return false; }, [](const std::string&) {});
  PASSTHRU_MSG out[1];
  DWORD count = 0;
  EXPECT_EQ(STATUS_NOERROR, q.Read(out, 1, &count, 0, Rule::kAll));
  EXPECT_EQ(ERR_TIMEOUT, q.Read(out, 1, &count, 50, Rule::kAll));
  EXPECT_EQ(0u, count);
}

}  // namespace
