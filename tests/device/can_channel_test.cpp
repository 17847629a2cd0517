// The CAN channel driven in-process on a recording double of the device
// link: what reaches the adapter, in which order, and what the application
// is told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/LastError.h"
#include "device/ESP32_S3_CAN.h"
#include "device/IdSource.h"
#include "j2534.h"
#include "support/RecordingDeviceLink.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"

namespace {

using testsupport::CRecordingDeviceLink;
using testsupport::kTagFail;
using testsupport::kTagOkay;
using testsupport::kTagWrte;

constexpr uint32_t kCan = 5;
constexpr uint32_t kSendOne = 0x1003, kClose = 0x1004, kFilter = 0x2010, kPeriodicStart = 0x2012,
                   kPeriodicStop = 0x2013, kBatch = 0x2014, kFilterRemove = 0x2015;

PASSTHRU_MSG CanMsg(uint32_t id, std::vector<uint8_t> data) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = CAN;
  m.Data[0] = static_cast<uint8_t>(id >> 24);
  m.Data[1] = static_cast<uint8_t>(id >> 16);
  m.Data[2] = static_cast<uint8_t>(id >> 8);
  m.Data[3] = static_cast<uint8_t>(id);
  for (size_t i = 0; i < data.size(); ++i) m.Data[4 + i] = data[i];
  m.DataSize = 4 + data.size();
  return m;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An adapter that answers every request OKAY on channel 5 (echoing
// command and argument), except what a test scripts otherwise.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.OnSend = [this](size_t index, const DeviceRequest& r) {
      std::function<bool(size_t, const DeviceRequest&)> script;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        script = script_;
      }
      if (script && script(index, r)) return;
      link_.Inject(kCan, kTagOkay, r.command, r.argument);
    };
    channel_.reset(new CESP32_S3_CAN(&link_, 41, 42));
  }
  void TearDown() override {
    if (channel_) channel_->Shutdown();
    channel_.reset();
    // Late answers still under way reach the link before it goes.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return lateAnswers_ == 0; }));
  }
  // Answers the request OKAY after ms milliseconds, from a thread of its own.
  void AnswerLater(const DeviceRequest& r, int ms) {
    ++lateAnswers_;
    std::thread([this, r, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the adapter's scripted answer time
      link_.Inject(kCan, kTagOkay, r.command, r.argument);
      --lateAnswers_;
    }).detach();
  }
  // The script returns true when it answered (or chose silence) itself.
  void Script(std::function<bool(size_t, const DeviceRequest&)> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> out;
    for (const DeviceRequest& r : link_.Sent()) out.push_back(r.command);
    return out;
  }
  long Write(std::vector<PASSTHRU_MSG> msgs, DWORD timeout, DWORD* sent = nullptr) {
    DWORD accepted = 0;
    const long r = channel_->SendpassthruMsg(msgs.data(), static_cast<DWORD>(msgs.size()), timeout,
                                             &accepted);
    if (sent) *sent = accepted;
    return r;
  }

  CRecordingDeviceLink link_;
  std::unique_ptr<CESP32_S3_CAN> channel_;
  std::mutex mutex_;
  std::function<bool(size_t, const DeviceRequest&)> script_;
  std::atomic<int> lateAnswers_{0};
};

// Frames accepted before a disconnect or a shutdown go out first, and
// nothing goes out after the port's close command.
TEST_F(ChannelTest, AcceptedFramesGoOutBeforeTheEnd) {
  enum End { kDisconnect, kShutdown };
  for (End end : {kDisconnect, kShutdown}) {
    SCOPED_TRACE(end);
    TearDown();
    link_.OnSend = nullptr;
    SetUp();
    // The adapter holds its answer to the first frame until the end is on
    // its way, so the transmit thread is still busy (or the frame keeps its
    // place) when the end comes; every later frame is answered at once.
    // The held answer comes from one thread that is joined below, so no
    // answer of this round can reach the next round's channel.
    struct Held {
      std::mutex mutex;
      std::condition_variable cv;
      bool ending = false;
      std::vector<DeviceRequest> requests;
    };
    // Shared with the script, which outlives this round when it fails early.
    std::shared_ptr<Held> h = std::make_shared<Held>();
    Script([h](size_t, const DeviceRequest& r) {
      if (r.command != kSendOne) return false;
      std::lock_guard<std::mutex> lock(h->mutex);
      if (h->ending) return false;
      h->requests.push_back(r);
      h->cv.notify_all();
      return true;
    });
    const size_t before = link_.SentCount();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(0x7E0, {uint8_t(i)})}, 0));
    {
      std::unique_lock<std::mutex> lock(h->mutex);
      ASSERT_TRUE(h->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !h->requests.empty(); }));
      // Only one frame is out: the others wait for its answer.
      EXPECT_EQ(1u, h->requests.size());
      h->ending = true;
    }
    std::thread answer([this, h] {
      for (const DeviceRequest& r : h->requests) link_.Inject(kCan, kTagOkay, r.command, r.argument);
    });
    if (end == kDisconnect) {
      EXPECT_EQ(STATUS_NOERROR, channel_->PassThruDisconnect(2000));
      DWORD sent = 0;
      EXPECT_EQ(ERR_INVALID_CHANNEL_ID, Write({CanMsg(0x7E0, {1})}, 0, &sent));
    }
    channel_->Shutdown();
    answer.join();
    std::vector<uint32_t> commands = Commands();
    commands.erase(commands.begin(), commands.begin() + before);
    size_t frames = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i] == kSendOne) ++frames;
      if (commands[i] == kClose) {
        EXPECT_EQ(commands.size() - 1, i) << "something went out after the close";
      }
    }
    EXPECT_EQ(10u, frames);
  }
}

TEST_F(ChannelTest, WriteWithTimeoutReturnsWhenHandedOver) {
  struct Row {
    const char* name;
    bool adapterSilent;  // batch replies never come
    DWORD timeout;
    long status;
    DWORD sent;
  };
  const std::vector<Row> rows = {
      {"timeout 0 queues", false, 0, STATUS_NOERROR, 3},
      {"handed over and answered", false, 1000, STATUS_NOERROR, 3},
      // The first batch waits 1000 ms for its answer, so the second batch
      // is not handed over within 300 ms.
      {"adapter too slow", true, 300, ERR_TIMEOUT, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool silent = row.adapterSilent;
    Script([silent](size_t, const DeviceRequest& r) { return silent && r.command == kBatch; });
    if (row.adapterSilent) {
      ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(1, {1}), CanMsg(2, {2})}, 0));
    }
    std::vector<PASSTHRU_MSG> msgs = {CanMsg(0x7E0, {1}), CanMsg(0x7E1, {2}), CanMsg(0x7E2, {3})};
    DWORD sent = 99;
    EXPECT_EQ(row.status, Write(msgs, row.timeout, &sent));
    EXPECT_EQ(row.sent, sent);
    channel_->PassThruIoctl(CLEAR_TX_BUFFER, nullptr, nullptr, 0);
    // Nothing to wait for between rows: what a row's write left queued is
    // cleared or answered alike; the silent row is the last, and the stop
    // ends its wait.
  }
}

TEST_F(ChannelTest, DeadLinkTakesNothing) {
  SCONFIG loop = {LOOPBACK, 1};
  SCONFIG_LIST list = {1, &loop};
  ASSERT_EQ(STATUS_NOERROR, channel_->PassThruIoctl(SET_CONFIG, &list, nullptr, 0));
  link_.SetUp(false);
  DWORD sent = 7;
  for (DWORD timeout : {0ul, 1000ul}) EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, Write({CanMsg(1, {1})}, timeout, &sent));
  EXPECT_EQ(0u, sent);
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  DWORD filterId = 1;
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED,
            channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, channel_->PassThruConnect(500000, 0, 41, 42));
  EXPECT_EQ(0u, link_.SentCount());
  // No loopback echo of frames that never left: nothing queued, and the
  // reader learns that the link is down.
  PASSTHRU_MSG rx[2];
  DWORD requested = 2, count = 0;
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, channel_->ReceivepassthruMsg(rx, &requested, &count, 0));
  EXPECT_EQ(0u, count);
}

// A send the link does not take (it stalled, went down, or was closed under
// it) drops the whole transmit queue at once, reported as a drain does, and
// nothing more goes into that link; while the link is not accepting, a write
// is refused at once with the link's reason and nothing is queued.
TEST_F(ChannelTest, ARefusedSendDropsTheQueueAndNothingMoreIsSent) {
  struct Row {
    HubSendResult how;
    long waitedWrite;  // the status of a write with a Timeout behind it
  };
  for (const Row& row : {Row{HubSendResult::kStalled, ERR_FAILED},
                         Row{HubSendResult::kLinkDown, ERR_DEVICE_NOT_CONNECTED},
                         Row{HubSendResult::kInterrupted, ERR_DEVICE_NOT_CONNECTED}}) {
    SCOPED_TRACE(static_cast<int>(row.how));
    TearDown();
    link_.OnSend = nullptr;
    link_.FailSends(false);
    link_.Stall("");
    SetUp();
    // The first frame's send holds the transmit thread until the rest is
    // queued; then the link refuses every send.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    const size_t held = link_.SentCount();  // the index of the next send
    Script([&, held](size_t index, const DeviceRequest&) {
      if (index != held) return false;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
      return false;
    });
    const size_t refusedBefore = link_.Refused(), sentBefore = link_.SentCount();
    ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(1, {1})}, 0));
    ASSERT_TRUE(link_.WaitForSent(sentBefore + 1, testsupport::kHangMs));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(2, {2})}, 0));
    link_.FailSends(true, row.how);
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    // The drop is reported although no drain waited.
    std::string text;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      std::string t;
      while (channel_->GetLastError(t)) text += t + "|";
      return text.find("9 queued messages not sent") != std::string::npos;
    })) << text;
    // One send was refused; the rest of the queue never met the link.
    EXPECT_EQ(1u, link_.Refused() - refusedBefore);
    EXPECT_EQ(1u, link_.SentCount() - sentBefore);
    // A write that waits learns from its own send's outcome, with the reason.
    DWORD sent = 9;
    std::string first;
    {
      tl::lasterror::CallScope scope;
      EXPECT_EQ(row.waitedWrite, scope.End(Write({CanMsg(3, {3})}, 1000, &sent)));
      tl::lasterror::TakeReason(first);
    }
    EXPECT_EQ(0u, sent);
    EXPECT_NE(std::string::npos, first.find("recording link failed the send")) << first;
  }
  // A link not accepting refuses at once: nothing queued, nothing sent.
  link_.FailSends(false);
  const size_t refusedBefore = link_.Refused(), sentBefore = link_.SentCount();
  link_.Stall("TCP link stalled: a send found no room before its deadline");
  std::string first;
  {
    tl::lasterror::CallScope scope;
    EXPECT_EQ(ERR_FAILED, scope.End(Write({CanMsg(4, {4})}, 0)));
    tl::lasterror::TakeReason(first);
  }
  EXPECT_NE(std::string::npos, first.find("TCP link stalled")) << first;
  EXPECT_EQ(refusedBefore, link_.Refused());
  EXPECT_EQ(sentBefore, link_.SentCount());
  link_.Stall("");
}

// The transmit thread waits for a batch reply while the application starts
// a periodic message whose first try reaches the adapter damaged: only the
// periodic start is sent again, and it succeeds.
TEST_F(ChannelTest, DamagedFrameReportReachesItsOwnRequest) {
  std::atomic<int> periodicTries{0};
  Script([&](size_t, const DeviceRequest& r) {
    if (r.command == kBatch) {
      AnswerLater(r, 200);
      return true;
    }
    if (r.command == kPeriodicStart && periodicTries++ == 0) {
      link_.Inject(kCan, kTagFail, 0xFFF0, r.command, "Data Frame CRC Error");
      return true;
    }
    return false;
  });
  ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(1, {1}), CanMsg(2, {2})}, 0));
  ASSERT_TRUE(link_.WaitForSent(1, testsupport::kHangMs));
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  DWORD id = 0;
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruStartPeriodicMsg(&periodic, &id, 100));
  EXPECT_NE(0u, id);
  EXPECT_EQ(2u, link_.CountSent(kPeriodicStart));
  EXPECT_EQ(1u, link_.CountSent(kBatch));
  channel_->Shutdown();  // before the script's locals go
}

// A late FAIL of one periodic stop does not answer the stop of another.
TEST_F(ChannelTest, LateReplyOfAnotherArgumentDoesNotAnswer) {
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  DWORD a = 0, b = 0;
  ASSERT_EQ(STATUS_NOERROR, channel_->PassThruStartPeriodicMsg(&periodic, &a, 100));
  ASSERT_EQ(STATUS_NOERROR, channel_->PassThruStartPeriodicMsg(&periodic, &b, 100));
  Script([&](size_t, const DeviceRequest& r) {
    if (r.command != kPeriodicStop) return false;
    if (r.argument == a) return true;  // answered late, below
    link_.Inject(kCan, kTagFail, kPeriodicStop, a, "stopped too late");
    link_.Inject(kCan, kTagOkay, kPeriodicStop, b);
    return true;
  });
  EXPECT_EQ(ERR_TIMEOUT, channel_->PassThruStopPeriodicMsg(a));
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruStopPeriodicMsg(b));
  channel_->Shutdown();  // before the script's locals go
}

TEST_F(ChannelTest, ClearingStopsWhatTheAdapterRuns) {
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  std::set<uint32_t> periodicIds, filterIds;
  for (int i = 0; i < 3; ++i) {
    DWORD id = 0;
    ASSERT_EQ(STATUS_NOERROR, channel_->PassThruStartPeriodicMsg(&periodic, &id, 100));
    periodicIds.insert(id);
    PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8 + i, {});
    DWORD filterId = 100 + i;
    ASSERT_EQ(STATUS_NOERROR, channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId));
    filterIds.insert(filterId);
  }
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruIoctl(CLEAR_PERIODIC_MSGS, nullptr, nullptr, 0));
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruIoctl(CLEAR_MSG_FILTERS, nullptr, nullptr, 0));
  channel_->Shutdown();  // the queued filter removals go out first
  std::set<uint32_t> stopped, removed;
  for (const DeviceRequest& r : link_.Sent()) {
    if (r.command == kPeriodicStop) stopped.insert(r.argument);
    if (r.command == kFilterRemove) removed.insert(r.argument);
  }
  EXPECT_EQ(periodicIds, stopped);
  EXPECT_EQ(filterIds, removed);
}

TEST_F(ChannelTest, ClearTxBufferDropsQueuedFrames) {
  Script([&](size_t, const DeviceRequest& r) { return r.command == kBatch; });  // holds the thread 1 s
  ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(1, {1}), CanMsg(2, {2})}, 0));
  ASSERT_TRUE(link_.WaitForSent(1, testsupport::kHangMs));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(STATUS_NOERROR, Write({CanMsg(3, {3})}, 0));
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruIoctl(CLEAR_TX_BUFFER, nullptr, nullptr, 0));
  channel_->Shutdown();
  EXPECT_EQ(0u, link_.CountSent(kSendOne));
}

TEST_F(ChannelTest, IoctlResultsTellTheTruth) {
  struct Row {
    DWORD id;
    bool list;
    long status;
  };
  std::vector<Row> rows = {{GET_CONFIG, false, ERR_NULL_PARAMETER},
                           {SET_CONFIG, false, ERR_NULL_PARAMETER},
                           {READ_VBATT, false, ERR_NOT_SUPPORTED},
                           {READ_PROG_VOLTAGE, false, ERR_NOT_SUPPORTED},
                           {CLEAR_TX_BUFFER, false, STATUS_NOERROR},
                           {CLEAR_RX_BUFFER, false, STATUS_NOERROR},
                           {CLEAR_PERIODIC_MSGS, false, STATUS_NOERROR},
                           {CLEAR_MSG_FILTERS, false, STATUS_NOERROR}};
  for (DWORD id : {0x00ul, 0x04ul, 0x05ul, 0x06ul}) rows.push_back({id, false, ERR_INVALID_IOCTL_ID});
  for (DWORD id = 0x0F; id <= 0x20; ++id) rows.push_back({id, false, ERR_INVALID_IOCTL_ID});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const int64_t t0 = NowMs();
    EXPECT_EQ(row.status, channel_->PassThruIoctl(row.id, nullptr, nullptr, 10000));
    EXPECT_LT(NowMs() - t0, testsupport::Slack(100));  // at once: load-scaled bound
  }
  // Parameters the channel does not know are refused, the known ones kept.
  SCONFIG params[2] = {{LOOPBACK, 1}, {0x20 /* unknown */, 1}};
  SCONFIG_LIST list = {2, params};
  EXPECT_EQ(ERR_NOT_SUPPORTED, channel_->PassThruIoctl(SET_CONFIG, &list, nullptr, 0));
  EXPECT_EQ(ERR_NOT_SUPPORTED, channel_->PassThruIoctl(GET_CONFIG, &list, nullptr, 0));
  list.NumOfParams = 1;
  params[0].Value = 0;
  EXPECT_EQ(STATUS_NOERROR, channel_->PassThruIoctl(GET_CONFIG, &list, nullptr, 0));
  EXPECT_EQ(0u, params[0].Value);  // loopback stayed off
  EXPECT_EQ(0u, link_.SentCount());
}

TEST_F(ChannelTest, ArgumentsAreCheckedBeforeAnythingWaits) {
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  DWORD id = 0;
  for (DWORD interval : {0ul, 4ul, 65536ul}) {
    EXPECT_EQ(ERR_INVALID_TIME_INTERVAL, channel_->PassThruStartPeriodicMsg(&periodic, &id, interval));
  }
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {}), longPattern = CanMsg(0x7E8, {1});
  DWORD filterId = 5;
  EXPECT_EQ(ERR_NULL_PARAMETER, channel_->PassThruStartMsgFilter(PASS_FILTER, nullptr, &pattern, nullptr, &filterId));
  EXPECT_EQ(ERR_NULL_PARAMETER, channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, nullptr, nullptr, &filterId));
  EXPECT_EQ(ERR_NULL_PARAMETER, channel_->PassThruStartMsgFilter(FLOW_CONTROL_FILTER, &mask, &pattern, nullptr, &filterId));
  EXPECT_EQ(ERR_INVALID_MSG, channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, &longPattern, nullptr, &filterId));
  EXPECT_EQ(0u, link_.SentCount());
  // The adapter's refusal of a PASS filter is reported.
  Script([&](size_t, const DeviceRequest& r) {
    if (r.command != kFilter) return false;
    link_.Inject(kCan, kTagFail, kFilter, r.argument, "filter table full");
    return true;
  });
  EXPECT_EQ(ERR_FAILED, channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  channel_->Shutdown();  // before the script's locals go
}

// A start that the adapter answers only after the library gave up leaves
// nothing running: the library stops the message it asked for.
TEST_F(ChannelTest, TimedOutStartsAreUndone) {
  Script([&](size_t, const DeviceRequest& r) { return r.command == kPeriodicStart || r.command == kFilter; });
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  DWORD id = 0;
  EXPECT_EQ(ERR_TIMEOUT, channel_->PassThruStartPeriodicMsg(&periodic, &id, 100));
  ASSERT_EQ(1u, link_.CountSent(kPeriodicStop));
  std::vector<DeviceRequest> sent = link_.Sent();
  EXPECT_EQ(sent[0].argument, sent[1].argument);  // the identifier the library chose
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  DWORD filterId = 0x77;
  EXPECT_EQ(ERR_TIMEOUT, channel_->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  channel_->Shutdown();
  ASSERT_EQ(1u, link_.CountSent(kFilterRemove));
  for (const DeviceRequest& r : link_.Sent()) {
    if (r.command == kFilterRemove) {
      EXPECT_EQ(0x77u, r.argument);
    }
  }
}

// Identifiers stay unique even when the random source repeats itself.
TEST_F(ChannelTest, PeriodicIdentifiersAreUnique) {
  std::atomic<int> calls{0};
  tl::SetIdentifierTextSource([&] {
    // Every text twice: without the uniqueness rule the second start would
    // get the first one's identifier.
    const int n = calls++ / 2;
    return "00000000-0000-0000-0000-" + std::to_string(100000000000 + n);
  });
  PASSTHRU_MSG periodic = CanMsg(0x7DF, {2, 1, 0});
  std::set<DWORD> ids;
  for (int i = 0; i < 20; ++i) {
    DWORD id = 0;
    ASSERT_EQ(STATUS_NOERROR, channel_->PassThruStartPeriodicMsg(&periodic, &id, 100));
    ids.insert(id);
  }
  tl::SetIdentifierTextSource(nullptr);
  EXPECT_EQ(20u, ids.size());
  EXPECT_EQ(0u, ids.count(0));
}

TEST_F(ChannelTest, ReceiveQueueIsBounded) {
  // 20-byte frame records: flags, identifier, length, data.
  auto record = [](uint32_t n) {
    std::string r(20, '\0');
    r[4] = static_cast<char>(n);
    r[5] = static_cast<char>(n >> 8);
    r[6] = static_cast<char>(n >> 16);
    r[8] = 1;
    return r;
  };
  const uint32_t total = CESP32_S3_CAN::kMaxReceived + 10;
  const uint32_t perMessage = 200;
  for (uint32_t n = 0; n < total; n += perMessage) {
    std::string payload;
    for (uint32_t i = n; i < n + perMessage && i < total; ++i) payload += record(i);
    link_.Inject(kCan, kTagWrte, 0x1007, 0, payload);
  }
  PASSTHRU_MSG rx[1];
  // Wait until the receive thread has handled everything.
  ASSERT_TRUE(link_.WaitForHandled(kCan, testsupport::kHangMs));
  DWORD count = 0;
  DWORD requested = 1;
  count = 0;
  ASSERT_EQ(STATUS_NOERROR, channel_->ReceivepassthruMsg(rx, &requested, &count, 0));
  EXPECT_EQ(CESP32_S3_CAN::kMaxReceived, count);  // 1 delivered + the rest still queued
  // The oldest ten were dropped: the first delivered is frame 10.
  EXPECT_EQ(10u, rx[0].Data[3]);
}

}  // namespace
