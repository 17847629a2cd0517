// PassThruGetLastError through the exports: after each failed call the
// first PassThruGetLastError on the calling thread gives that failure's
// text - the adapter's refusal, a drop report, the library's own reason or,
// without one, the text of the status - although older texts are queued
// (the CAN channel keeps the replies to its commands, "Function call
// successful" among them). Each thread gets its own failure's text.
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_iso15765.h"
#include "../support/PassThruMsg.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using testsupport::Msg;

class LastErrorTest : public CanChannelTest {
 public:
  // The table's cases reach the fixture from outside it.
  using CanChannelTest::can_;
  using J2534Test::deviceId_;
  using J2534Test::emu_;
  using J2534Test::pt_;

  // The first text PassThruGetLastError gives now, "(none)" when it fails.
  std::string LastError() {
    char text[TL_J2534_TEXT_SIZE + 16];
    std::memset(text, 'x', sizeof(text));
    if (pt_.GetLastError(text) != STATUS_NOERROR) return "(none)";
    return std::string(text, strnlen(text, sizeof(text)));
  }
  // Opens CAN and leaves texts of answered commands queued ahead of what
  // the case does: frames written with Timeout 0 (their replies are
  // recorded by the transmit thread), then one with a Timeout, which
  // returns once all of them were answered.
  void OpenCanWithQueuedTexts() {
    OpenCan();
    PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
    for (int i = 0; i < 3; ++i) {
      unsigned long n = 1;
      ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &n, 0));
    }
    unsigned long n = 1;
    ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &n, 1000));
  }
  long WriteCan(unsigned long timeout, unsigned long channel = 0) {
    PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x10, 0x01});
    unsigned long n = 1;
    return pt_.WriteMsgs(channel != 0 ? channel : can_, &msg, &n, timeout);
  }
  void QueueStalledFrames(int count) {
    emu_->SetReading(false);
    PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
    for (int i = 0; i < count; ++i) {
      unsigned long n = 1;
      ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &n, 0));
    }
  }
  void TearDown() override {
    if (emu_) emu_->SetReading(true);
    CanChannelTest::TearDown();
  }
};

struct FailureCase {
  const char* name;
  // Leaves older texts queued, then makes the failing call; its result.
  std::function<long(LastErrorTest&)> fail;
  long result;
    // The first PassThruGetLastError's text: equal to `text`, or, when
  // `partOnly`, holding it.
  std::string text;
  bool partOnly;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

bool Matches(const FailureCase& c, const std::string& got) {
  return c.partOnly ? got.find(c.text) != std::string::npos : got == c.text;
}

class FirstLastError : public LastErrorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirstLastError, GivesTheFailuresText) {
  const FailureCase& c = GetParam();
  const long result = c.fail(*this);
  EXPECT_EQ(c.result, result);
  const std::string first = LastError();
  EXPECT_TRUE(Matches(c, first)) << "first text: \"" << first << "\"";
  EXPECT_LE(first.size(), TL_J2534_TEXT_SIZE - 1u);
}

const FailureCase kCases[] = {
    {"DisconnectAfterAStallDroppedTheQueue",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       t.QueueStalledFrames(50);
       return t.pt_.Disconnect(t.can_);
     },
     ERR_TIMEOUT, "queued messages not sent: ", true},
    {"CanWriteRefused",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       t.emu_->SetPolicy(tlemu::kCmdCanSend, tlemu::ReplyPolicy::Fail("CAN Port Not Open"));
       return t.WriteCan(1000);
     },
     ERR_FAILED, "Fail to send CAN Frame, Please check connection.", false},
    {"CanPeriodicStartRefused",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       t.emu_->SetPolicy(tlemu::kCmdCanPeriodicStart, tlemu::ReplyPolicy::Fail("bad interval"));
       PASSTHRU_MSG msg = CanMsg(0x7E0, {1});
       unsigned long id = 0;
       return t.pt_.StartPeriodicMsg(t.can_, &msg, &id, 100);
     },
     ERR_FAILED, "bad interval", false},
    {"CanWriteNotAnsweredInItsTimeout",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       t.emu_->SetReading(false);
       return t.WriteCan(300);
     },
     ERR_TIMEOUT, "ERR_TIMEOUT: ", true},
    {"WriteOnAChannelThatIsNotConnected",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       return t.WriteCan(0, 0xF0020000ul | ISO15765);
     },
     ERR_INVALID_CHANNEL_ID, "ERR_INVALID_CHANNEL_ID: ", true},
    {"J1939ConnectWhileCanHoldsThePort",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       unsigned long channel = 0;
       return t.pt_.Connect(t.deviceId_, J1939_PS, 0, 250000, &channel);
     },
     ERR_CHANNEL_IN_USE, "Port in use by the CAN channel (0x5): disconnect it first", false},
    {"IsoWriteRefused",
     [](LastErrorTest& t) {
       t.OpenCanWithQueuedTexts();
       unsigned long iso = 0;
       EXPECT_EQ(STATUS_NOERROR, t.pt_.Connect(t.deviceId_, ISO15765, 0, 500000, &iso));
       t.emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::Fail("bus off"));
       PASSTHRU_MSG msg = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
       unsigned long n = 1;
       return t.pt_.WriteMsgs(iso, &msg, &n, 1000);
     },
     ERR_FAILED, "bus off", false},
};

INSTANTIATE_TEST_SUITE_P(AfterEachFailure, FirstLastError, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// Two threads fail at once for one cause: a write waiting behind a stalled
// queue, and the Disconnect whose drain drops that queue. Each thread's
// first PassThruGetLastError gives the drop report, whichever reads first.
TEST_F(LastErrorTest, EachThreadGetsItsOwnFailuresText) {
  OpenCanWithQueuedTexts();
  QueueStalledFrames(50);
  std::atomic<pid_t> writerTid{0};
  std::atomic<long> writeResult{-1};
  std::string writerText;
  std::thread writer([&] {
    writerTid = testsupport::CurrentThreadId();
    writeResult = WriteCan(20000);
    writerText = LastError();
  });
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return writerTid != 0 && testsupport::InTimedConditionWait(writerTid); }));
  EXPECT_NE(STATUS_NOERROR, pt_.Disconnect(can_));
  const std::string mainText = LastError();
  writer.join();
  EXPECT_EQ(ERR_FAILED, writeResult.load());
  // "<n> queued messages not sent: ..." (n: what was still queued).
  EXPECT_NE(std::string::npos, mainText.find(" queued messages not sent: ")) << mainText;
  EXPECT_EQ(mainText, writerText);
  // The report was given: the queue does not give it again.
  for (std::string next = LastError(); !next.empty() && next != "(none)"; next = LastError()) {
    EXPECT_NE(mainText, next);
  }
}

// A refusal a write waited for is its own thread's text, given once: after
// two refused ISO 15765 writes on one thread its first PassThruGetLastError
// gives the second text and none follows; two threads that each had a write
// refused get each their own text once, and a thread that never failed
// gets none of theirs.
TEST_F(LastErrorTest, AWaitedRefusalGoesToItsThreadOnce) {
  OpenQuietAdapter();
  unsigned long iso = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &iso));
  auto refusedWrite = [&](const char* text) {
    emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::Fail(text));
    PASSTHRU_MSG msg = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x11, 0x01});
    unsigned long n = 1;
    return pt_.WriteMsgs(iso, &msg, &n, 500);
  };
  // The texts a thread's PassThruGetLastError gives, in order.
  auto texts = [&] {
    std::vector<std::string> out;
    for (std::string t = LastError(); t != "(none)" && t.size() > 0 && out.size() < 8;
         t = LastError()) {
      out.push_back(t);
    }
    return out;
  };
  using Texts = std::vector<std::string>;
  // One thread, one and two failures.
  std::thread([&] {
    EXPECT_EQ(ERR_FAILED, refusedWrite("first refusal"));
    EXPECT_EQ(Texts{"first refusal"}, texts());
    EXPECT_EQ(ERR_FAILED, refusedWrite("second refusal"));
    EXPECT_EQ(ERR_FAILED, refusedWrite("third refusal"));
    EXPECT_EQ(Texts{"third refusal"}, texts());
  }).join();
  // Two threads fail one after the other; a third never failed.
  std::promise<void> aFailed, bFailed;
  Texts aTexts, bTexts, cTexts;
  std::thread a([&] {
    EXPECT_EQ(ERR_FAILED, refusedWrite("A refusal"));
    aFailed.set_value();
    bFailed.get_future().wait();
    aTexts = texts();
  });
  std::thread b([&] {
    aFailed.get_future().wait();
    EXPECT_EQ(ERR_FAILED, refusedWrite("B refusal"));
    bFailed.set_value();
    bTexts = texts();
  });
  a.join();
  b.join();
  std::thread([&] { cTexts = texts(); }).join();
  EXPECT_EQ(Texts{"A refusal"}, aTexts);
  EXPECT_EQ(Texts{"B refusal"}, bTexts);
  EXPECT_EQ(Texts{}, cTexts);
}

}  // namespace
}  // namespace j2534test
