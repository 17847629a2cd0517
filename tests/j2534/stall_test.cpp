// A stalled or refusing adapter through the exports: every export
// that waits for the transmit queue ends within its bound whatever the queue
// holds, a Close from another thread ends a Disconnect in progress, and a
// frame the adapter refuses is never counted or echoed as sent.
//
// The stall is the emulator's SetReading(false): it stops reading the
// pseudo-terminal, so the library's writes pile up in the terminal's buffer
// until it refuses more, and nothing is answered.
//
// Time bounds: the lower bound is checked exactly; the upper bound has
// generous slack, since the tests must pass with every core busy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_port.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using Clock = std::chrono::steady_clock;

using testsupport::ElapsedMs;
using testsupport::WaitUntil;

// The bounds documented in ESP32_S3_CAN.h for a serial link (send time-out
// about 0.11 s): a drain ends within one command's send time-out and reply
// wait (kCommandWaitMs), plus the command in progress.
constexpr long kDrainBoundMs = 2 * (110 + 1000);
// Generous slack for a loaded machine (upper bounds only).
constexpr long kSlackMs = 8000;

class StallTest : public CanChannelTest {
 protected:
  // Queues n single frames with Timeout 0 (each accepted at once).
  void QueueFrames(int n) {
    PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
    for (int i = 0; i < n; ++i) {
      unsigned long num = 1;
      ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &num, 0)) << "frame " << i;
      ASSERT_EQ(1ul, num);
    }
  }
  void SetLoopback(bool on) {
    SCONFIG param = {LOOPBACK, on ? 1ul : 0ul};
    SCONFIG_LIST list = {1, &param};
    ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(can_, SET_CONFIG, &list, nullptr));
  }
  std::string LastError() {
    char text[120] = {0};
    if (pt_.GetLastError(text) != STATUS_NOERROR) return "(none)";
    return text;
  }
  // Messages the channel holds now (echoes included). An echo is queued
  // before the write that carried it returns, so no wait is needed.
  // True once a Disconnect or Close of the channel has begun: from then on
  // the channel takes no write. The probe's data size is too short for CAN,
  // so before that it is refused as ERR_INVALID_MSG and queues nothing.
  bool ClosingBegun() {
    PASSTHRU_MSG probe = CanMsg(0x7E0, {});
    probe.DataSize = 2;
    unsigned long num = 1;
    return pt_.WriteMsgs(can_, &probe, &num, 0) == ERR_INVALID_CHANNEL_ID;
  }
  unsigned long Pending() {
    std::vector<PASSTHRU_MSG> msgs(16);
    unsigned long num = static_cast<unsigned long>(msgs.size());
    pt_.ReadMsgs(can_, msgs.data(), &num, 0);
    return num;
  }
};

// ------------------------------------------------------------ the stall table

enum class Op { Close, Disconnect, PassFilter, Write1000 };

struct StallCase {
  Op op;
  int queued;
  const char* name;
};

class StallTable : public StallTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTable, EndsWithinItsBound) {
  const StallCase& c = GetParam();
  OpenCan();
  emu_->SetReading(false);
  QueueFrames(c.queued);
  const auto start = Clock::now();
  long result = STATUS_NOERROR;
  long lowerMs = 0;
  long boundMs = kDrainBoundMs;
  switch (c.op) {
    case Op::Close:
      result = pt_.Close(deviceId_);
      open_ = false;
      EXPECT_EQ(STATUS_NOERROR, result);
      break;
    case Op::Disconnect:
      result = pt_.Disconnect(can_);
      // The drain, then the close command's own wait (2 s, not repeated
      // after a time-out).
      boundMs += 2000 + 110;
      // Nothing was answered: never success.
      EXPECT_NE(STATUS_NOERROR, result);
      // With nothing queued the close command goes out and waits its 2 s.
      if (c.queued == 0) lowerMs = 2000;
      break;
    case Op::PassFilter: {
      PASSTHRU_MSG mask = CanMsg(0x7FF, {}), pattern = CanMsg(0x7E8, {});
      unsigned long filter = 0;
      result = pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &filter);
      EXPECT_TRUE(result == ERR_TIMEOUT || result == ERR_FAILED) << result;
      // Alone in the queue, the filter waits its full reply time (1 s).
      if (c.queued == 0) lowerMs = 1000;
      break;
    }
    case Op::Write1000: {
      PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x10, 0x01});
      unsigned long num = 1;
      result = pt_.WriteMsgs(can_, &msg, &num, 1000);
      EXPECT_EQ(ERR_TIMEOUT, result);
      EXPECT_EQ(0ul, num);
      lowerMs = 1000;
      boundMs = 1000;
      break;
    }
  }
  const long took = ElapsedMs(start);
  RecordProperty("took_ms", static_cast<int>(took));
  std::printf("[ stall ] %-28s queued %4d: %ld ms (result %ld)\n", c.name, c.queued, took, result);
  EXPECT_GE(took, lowerMs);
  EXPECT_LT(took, boundMs + kSlackMs);
  emu_->SetReading(true);
}

INSTANTIATE_TEST_SUITE_P(
    Stalled, StallTable,
    ::testing::Values(StallCase{Op::Close, 0, "Close"}, StallCase{Op::Close, 1, "Close"},
                      StallCase{Op::Close, 2000, "Close"},
                      StallCase{Op::Disconnect, 0, "Disconnect"},
                      StallCase{Op::Disconnect, 1, "Disconnect"},
                      StallCase{Op::Disconnect, 2000, "Disconnect"},
                      StallCase{Op::PassFilter, 0, "PassFilter"},
                      StallCase{Op::PassFilter, 1, "PassFilter"},
                      StallCase{Op::PassFilter, 2000, "PassFilter"},
                      StallCase{Op::Write1000, 0, "Write1000"},
                      StallCase{Op::Write1000, 1, "Write1000"},
                      StallCase{Op::Write1000, 2000, "Write1000"}),
    [](const ::testing::TestParamInfo<StallCase>& info) {
      return std::string(info.param.name) + "_after_" + std::to_string(info.param.queued);
    });

// The frames a drain dropped are reported: PassThruGetLastError says so.
TEST_F(StallTest, DroppedFramesAreReported) {
  OpenCan();
  emu_->SetReading(false);
  QueueFrames(2000);
  EXPECT_NE(STATUS_NOERROR, pt_.Disconnect(can_));
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    const std::string text = LastError();
    if (text == "(none)") break;
    reported = text.find("queued messages not sent") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  emu_->SetReading(true);
}

// A Close from another thread ends a Disconnect in progress: both return
// within the drain's bound.
TEST_F(StallTest, CloseEndsADisconnectInProgress) {
  OpenCan();
  emu_->SetReading(false);
  QueueFrames(2000);
  std::atomic<bool> done{false};
  std::atomic<long> took{-1};
  const auto start = Clock::now();
  std::thread disconnect([&] {
    pt_.Disconnect(can_);
    took = ElapsedMs(start);
    done = true;
  });
  // The Close comes while the Disconnect drains the stalled queue.
  EXPECT_TRUE(WaitUntil([&] { return ClosingBegun(); }));
  const auto closeStart = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
  const long closeTook = ElapsedMs(closeStart);
  disconnect.join();
  std::printf("[ stall ] Close during Disconnect: close %ld ms, disconnect %ld ms\n", closeTook,
              took.load());
  EXPECT_LT(closeTook, kDrainBoundMs + kSlackMs);
  EXPECT_LT(took.load(), 300 + kDrainBoundMs + 2110 + kSlackMs);
  emu_->SetReading(true);
}

// A write with a Timeout that waits behind a stalled queue learns that its
// frame was not sent when a drain drops the queue.
TEST_F(StallTest, AWaitingWriteLearnsItsFramesWereDropped) {
  OpenCan();
  emu_->SetReading(false);
  QueueFrames(2000);
  std::atomic<long> result{-1};
  std::atomic<unsigned long> sent{99};
  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = testsupport::CurrentThreadId();
    PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x10, 0x01});
    unsigned long num = 1;
    result = pt_.WriteMsgs(can_, &msg, &num, 20000);
    sent = num;
  });
  // The Disconnect comes once the write is queued and waits for its frame.
  EXPECT_TRUE(WaitUntil([&] {
    return writerTid != 0 && testsupport::InTimedConditionWait(writerTid);
  }));
  const auto start = Clock::now();
  pt_.Disconnect(can_);
  writer.join();
  EXPECT_LT(ElapsedMs(start), kDrainBoundMs + 2110 + kSlackMs);
  EXPECT_EQ(ERR_FAILED, result.load());
  EXPECT_EQ(0ul, sent.load());
  emu_->SetReading(true);
}

// A filter start queued behind frames on a silent adapter, when a
// Disconnect's drain drops the queue: its reason names its own command, not
// a count of queued messages.
TEST_F(StallTest, ADroppedFilterStartSaysSo) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanSend, tlemu::ReplyPolicy::Silent());
  QueueFrames(20);
  std::atomic<long> result{-1};
  std::string reason;
  std::atomic<pid_t> tid{0};
  std::thread filter([&] {
    tid = testsupport::CurrentThreadId();
    PASSTHRU_MSG mask = CanMsg(0x7FF, {}), pattern = CanMsg(0x7E8, {});
    unsigned long id = 0;
    result = pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &id);
    reason = LastError();
  });
  // The filter start waits for its queued command.
  EXPECT_TRUE(WaitUntil([&] { return tid != 0 && testsupport::InTimedConditionWait(tid); }));
  pt_.Disconnect(can_);
  filter.join();
  EXPECT_EQ(ERR_FAILED, result.load());
  EXPECT_EQ("PASS filter not started: adapter silent or send refused", reason);
  EXPECT_EQ(0u, Requests(tlemu::kCmdCanFilter).size()) << "the dropped filter went out";
}

// ------------------------------------------------------------ refusals

struct RefusalCase {
  int messages;  // 1: one 0x1003 frame; more: one 0x2014 batch
  bool loopback;
  const char* name;
};

class RefusalTable : public StallTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTable, ARefusedFrameIsNotSent) {
  const RefusalCase& c = GetParam();
  OpenCan();
  SetLoopback(c.loopback);
  // A refused single frame reads as the library's own text; a refused batch
  // as the adapter's.
  const char* adapterText = c.messages == 1 ? "CAN Port Not Open" : "Invalid CAN Frame";
  const char* text =
      c.messages == 1 ? "Fail to send CAN Frame, Please check connection." : adapterText;
  emu_->SetPolicy(c.messages == 1 ? tlemu::kCmdCanSend : tlemu::kCmdCanBatch,
                  tlemu::ReplyPolicy::Fail(adapterText));
  std::vector<PASSTHRU_MSG> msgs;
  for (int i = 0; i < c.messages; ++i) msgs.push_back(CanMsg(0x7E0 + i, {0x02, 0x3E, 0x00}));

  // Timeout > 0: ERR_FAILED, nothing counted, the text ready at once.
  unsigned long num = static_cast<unsigned long>(msgs.size());
  EXPECT_EQ(ERR_FAILED, pt_.WriteMsgs(can_, msgs.data(), &num, 1000));
  EXPECT_EQ(0ul, num);
  EXPECT_EQ(text, LastError());
  EXPECT_EQ(0ul, Pending()) << "a refused frame was echoed";

  // Timeout 0: queued, then refused: the text is kept, no echo. The write
  // with a Timeout behind it returns once both were answered (the queue
  // keeps its order).
  num = static_cast<unsigned long>(msgs.size());
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, msgs.data(), &num, 0));
  EXPECT_EQ(msgs.size(), num);
  num = static_cast<unsigned long>(msgs.size());
  EXPECT_EQ(ERR_FAILED, pt_.WriteMsgs(can_, msgs.data(), &num, 1000));
  EXPECT_EQ(0ul, num);
  EXPECT_EQ(3u, Requests(c.messages == 1 ? tlemu::kCmdCanSend : tlemu::kCmdCanBatch).size());
  EXPECT_EQ(0ul, Pending()) << "a refused frame was echoed";
  EXPECT_EQ(text, LastError());

  // Accepted again: counted and (with LOOPBACK) echoed.
  emu_->ClearPolicy(c.messages == 1 ? tlemu::kCmdCanSend : tlemu::kCmdCanBatch);
  num = static_cast<unsigned long>(msgs.size());
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, msgs.data(), &num, 1000));
  EXPECT_EQ(msgs.size(), num);
  if (c.loopback) {
    std::vector<PASSTHRU_MSG> echoes(msgs.size());
    unsigned long got = static_cast<unsigned long>(echoes.size());
    EXPECT_EQ(STATUS_NOERROR, pt_.ReadMsgs(can_, echoes.data(), &got, 1000));
    EXPECT_EQ(msgs.size(), got);
  }
}

INSTANTIATE_TEST_SUITE_P(Refused, RefusalTable,
                         ::testing::Values(RefusalCase{1, false, "Single"},
                                           RefusalCase{1, true, "SingleLoopback"},
                                           RefusalCase{3, false, "Batch"},
                                           RefusalCase{3, true, "BatchLoopback"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// A silent (not dead) adapter: a write with a Timeout is not reported sent.
TEST_F(StallTest, ASilentAdapterDoesNotConfirmWrites) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanSend, tlemu::ReplyPolicy::Silent());
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
  unsigned long num = 1;
  const auto start = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, pt_.WriteMsgs(can_, &msg, &num, 300));
  EXPECT_GE(ElapsedMs(start), 300);
  EXPECT_EQ(0ul, num);
}

// An ISO 15765 write with a Timeout, behind a FLOW_CONTROL filter start that
// waits on a silent adapter: its wait for the channel's turn counts in its
// Timeout, so it ends then (not when the filter start gives up, 2 s).
TEST_F(StallTest, AnIsoWriteBehindASilentFilterStartKeepsItsTimeout) {
  OpenQuietAdapter();
  unsigned long iso = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &iso));
  for (uint32_t command : {tlemu::kCmdCanFilter, tlemu::kCmdCanFilterRemove, tlemu::kCmdIsoSend}) {
    emu_->SetPolicy(command, tlemu::ReplyPolicy::Silent());
  }
  std::atomic<pid_t> filterTid{0};
  long filterResult = -1;
  std::thread filter([&] {
    filterTid = testsupport::CurrentThreadId();
    PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {}),
                 flow = CanMsg(0x7E0, {});
    mask.ProtocolID = pattern.ProtocolID = flow.ProtocolID = ISO15765;
    unsigned long id = 0;
    filterResult = pt_.StartMsgFilter(iso, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &id);
  });
  // The filter start waits for its reply.
  ASSERT_TRUE(WaitUntil(
      [&] { return filterTid != 0 && testsupport::InTimedConditionWait(filterTid); }));
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x3E, 0x00});
  msg.ProtocolID = ISO15765;
  unsigned long num = 1;
  constexpr long kTimeoutMs = 200;
  const auto start = Clock::now();
  const long result = pt_.WriteMsgs(iso, &msg, &num, kTimeoutMs);
  const long took = ElapsedMs(start);
  std::printf("[ stall ] ISO 15765 write behind a silent filter start: %ld ms (result %ld)\n",
              took, result);
  EXPECT_EQ(ERR_TIMEOUT, result);
  EXPECT_EQ(0ul, num);
  EXPECT_GE(took, kTimeoutMs);
  EXPECT_LT(took, kTimeoutMs + testsupport::Slack(500));
  filter.join();
  EXPECT_NE(STATUS_NOERROR, filterResult);
}

// Writers on an unanswering adapter, each starting while the one before it
// waits: each returns within the bound the README gives, counted from its
// own call, and nothing goes out twice. CAN: its Timeout. ISO 15765: its
// Timeout and at most one earlier write's kept place (3 s); the wait for the
// writes ahead counts in the Timeout, so a write whose Timeout passed
// before its turn sends nothing.
struct WritersCase {
  unsigned long protocol;
  int writers;
  const char* name;
};

class WritersTable : public StallTest, public ::testing::WithParamInterface<WritersCase> {};

TEST_P(WritersTable, EachWriteEndsWithinItsBound) {
  const WritersCase& c = GetParam();
  constexpr unsigned long kTimeoutMs = 2000;
  OpenCan();
  unsigned long channel = can_;
  uint32_t command = tlemu::kCmdCanSend;
  if (c.protocol == ISO15765) {
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &channel));
    command = tlemu::kCmdIsoSend;
  }
  emu_->SetPolicy(command, tlemu::ReplyPolicy::Silent());
  const size_t before = Requests(command).size();
  std::vector<std::thread> writers;
  std::vector<long> status(c.writers, -1), took(c.writers, -1);
  std::vector<std::string> reason(c.writers);
  std::vector<std::atomic<pid_t>> tids(c.writers);
  for (int i = 0; i < c.writers; ++i) {
    // Each writer starts once the one before it waits.
    if (i > 0) {
      ASSERT_TRUE(WaitUntil([&] {
        return tids[i - 1] != 0 && testsupport::InTimedConditionWait(tids[i - 1]);
      }));
    }
    writers.emplace_back([&, i] {
      tids[i] = testsupport::CurrentThreadId();
      PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x10, static_cast<uint8_t>(i)});
      msg.ProtocolID = c.protocol;
      unsigned long n = 1;
      const auto t0 = Clock::now();
      status[i] = pt_.WriteMsgs(channel, &msg, &n, kTimeoutMs);
      took[i] = ElapsedMs(t0);
      reason[i] = LastError();
    });
  }
  for (auto& t : writers) t.join();
  const long bound = c.protocol == ISO15765 ? kTimeoutMs + 3000 : kTimeoutMs;
  for (int i = 0; i < c.writers; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    std::printf("[ writers ] %s writer %d: %ld ms (bound %ld), %ld: %s\n", c.name, i, took[i],
                bound, status[i], reason[i].c_str());
    EXPECT_EQ(ERR_TIMEOUT, status[i]);
    EXPECT_LT(took[i], bound + testsupport::Slack(300));
    EXPECT_NE("(none)", reason[i]);
  }
  // Each frame out at most once (the silent adapter never asks again).
  emu_->ClearPolicy(command);
  Marker();
  EXPECT_LE(Requests(command).size(), before + c.writers + (c.protocol == CAN ? 1 : 0));
  std::vector<tlemu::Bytes> payloads;
  for (const tlemu::RxRecord& r : Requests(command)) payloads.push_back(r.msg.payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads.end(), std::adjacent_find(payloads.begin(), payloads.end()))
      << "a frame went out twice";
}

INSTANTIATE_TEST_SUITE_P(Unanswered, WritersTable,
                         ::testing::Values(WritersCase{ISO15765, 2, "Iso2"},
                                           WritersCase{ISO15765, 3, "Iso3"},
                                           WritersCase{CAN, 2, "Can2"},
                                           WritersCase{CAN, 3, "Can3"}),
                         [](const ::testing::TestParamInfo<WritersCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace j2534test

namespace j2534test {
namespace {

// ------------------------------------------------------------ a silent adapter
// The link takes every request but the adapter answers none (the emulator's
// silent default policy). Close and Disconnect end within about 1 s
// whatever was queued (the first missed reply of a drain drops the queue),
// a PASS filter start drops nothing: at its bound (3 s + 2 s) it gives
// ERR_TIMEOUT with its own command withdrawn, and a Close ends the periodic
// starts of any number of threads at once (README, "Bounds on a stalled
// link").

// A frame written with Timeout 0 whose reply did not come.
constexpr const char* kNotConfirmedText = "No reply from the adapter: message not confirmed";

enum class SilentOp { Close, Disconnect, PassFilter, PeriodicThenClose };
struct SilentCase {
  SilentOp op;
  int queued;
  int threads;  // periodic starts in progress when the Close comes
  const char* name;
};

class SilentTable : public StallTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentTable, EndsWithinItsBound) {
  const SilentCase& c = GetParam();
  OpenCan();
  for (uint32_t command : {tlemu::kCmdCanSend, tlemu::kCmdCanBatch, tlemu::kCmdCanFilter,
                           tlemu::kCmdCanFilterRemove, tlemu::kCmdCanPeriodicStart,
                           tlemu::kCmdCanPeriodicStop, tlemu::kCmdCanClose}) {
    emu_->SetPolicy(command, tlemu::ReplyPolicy::Silent());
  }
  emu_->SetDefaultPolicy(tlemu::ReplyPolicy::Silent());
  if (c.threads == 0) {
    QueueFrames(c.queued);
    // The first frame missed its reply; the second, taken before the drain
    // begins, now waits for the first one's place (up to 3 s). The drain
    // must end that wait and drop the queue at its first missed reply.
    EXPECT_TRUE(WaitUntil([&] { return LastError() == kNotConfirmedText; }));
  }
  std::vector<std::thread> starters;
  std::vector<long> status(c.threads, -1), took(c.threads, -1);
  std::vector<std::string> reason(c.threads);
  std::vector<pid_t> tids(c.threads, 0);
  std::atomic<int> started{0};
  for (int i = 0; i < c.threads; ++i) {
    starters.emplace_back([&, i] {
      tids[i] = testsupport::CurrentThreadId();
      ++started;
      PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x80});
      unsigned long id = 0;
      const auto t0 = Clock::now();
      status[i] = pt_.StartPeriodicMsg(can_, &msg, &id, 100);
      took[i] = ElapsedMs(t0);
      if (status[i] != STATUS_NOERROR) reason[i] = LastError();
    });
  }
  // Every starter waits (for its turn, a place or its reply) before the Close.
  EXPECT_TRUE(WaitUntil([&] {
    if (started != c.threads) return false;
    for (pid_t t : tids) {
      if (t == 0 || !testsupport::InTimedConditionWait(t)) return false;
    }
    return true;
  }));
  // The frames come behind the starters: the transmit thread waits for its
  // turn behind their periodic starts, which the Close must end.
  if (c.threads != 0) QueueFrames(c.queued);
  const auto start = Clock::now();
  long result = STATUS_NOERROR;
  switch (c.op) {
    case SilentOp::Close:
    case SilentOp::PeriodicThenClose:
      result = pt_.Close(deviceId_);
      open_ = false;
      EXPECT_EQ(STATUS_NOERROR, result);
      break;
    case SilentOp::Disconnect:
      result = pt_.Disconnect(can_);
      EXPECT_NE(STATUS_NOERROR, result);
      break;
    case SilentOp::PassFilter: {
      PASSTHRU_MSG mask = CanMsg(0x7FF, {}), pattern = CanMsg(0x7E8, {});
      unsigned long filter = 0;
      result = pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &filter);
      EXPECT_EQ(ERR_TIMEOUT, result);
      // Its own command, never the queue: the frames stay queued.
      EXPECT_EQ("PASS filter not started: earlier commands still queued", LastError());
      break;
    }
  }
  const long tookMs = ElapsedMs(start);
  for (auto& t : starters) t.join();
  std::printf("[ silent ] %-20s queued %4d, %2d starters: %ld ms (result %ld)\n", c.name, c.queued,
              c.threads, tookMs, result);
  RecordProperty("took_ms", static_cast<int>(tookMs));
  // Close: about 1 s (the command in progress and the first missed reply).
  // Disconnect: that and its close command's 2 s. A PASS filter start: its
  // bound, 3 s + 2 s.
  const long bound = c.op == SilentOp::Disconnect   ? 1000 + 2000
                     : c.op == SilentOp::PassFilter ? 3000 + 2000
                                                    : 1000;
  if (c.op == SilentOp::PassFilter) {
    EXPECT_GE(tookMs, bound);
  }
  EXPECT_LT(tookMs, bound + testsupport::Slack(1000));
  for (int i = 0; i < c.threads; ++i) {
    SCOPED_TRACE("starter " + std::to_string(i));
    // Ended by the Close, never reported started; the reason says why.
    EXPECT_NE(STATUS_NOERROR, status[i]);
    EXPECT_NE(std::string("(none)"), reason[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Silent, SilentTable,
    ::testing::Values(SilentCase{SilentOp::Close, 2000, 0, "Close"},
                      SilentCase{SilentOp::Disconnect, 2000, 0, "Disconnect"},
                      SilentCase{SilentOp::PassFilter, 2000, 0, "PassFilter"},
                      SilentCase{SilentOp::PeriodicThenClose, 20, 1, "PeriodicClose"},
                      SilentCase{SilentOp::PeriodicThenClose, 20, 6, "PeriodicClose"},
                      SilentCase{SilentOp::PeriodicThenClose, 20, 12, "PeriodicClose"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.param.threads) + "threads";
    });

}  // namespace
}  // namespace j2534test
