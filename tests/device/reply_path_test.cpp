// The device layer's one reply path, driven directly on a recording double
// of the device link: which reply ends which wait, what a time-out leaves
// behind, the damaged-frame retry, closing and one waiter per channel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/LastError.h"
#include "device/ReplyPath.h"
#include "j2534.h"
#include "support/RecordingDeviceLink.h"
#include "../support/Timing.h"
#include "../support/ThreadState.h"

namespace {

using testsupport::CRecordingDeviceLink;
using testsupport::kTagFail;
using testsupport::kTagOkay;

constexpr uint32_t kCommand = 0x2012;
constexpr uint32_t kArgument = 0x1234;
constexpr long kDamagedStatus = 0xFFF0;
const char kDamagedText[] = "Data Frame CRC Error";

DeviceReply Reply(uint32_t tag, uint32_t command, uint32_t argument, const std::string& text = "") {
  DeviceReply r;
  r.tag = tag;
  r.command = command;
  r.argument = argument;
  r.hasText = !text.empty();
  r.text = text;
  return r;
}
// The adapter's report of a damaged request: FAIL 0xFFF0 whose argument is
// the damaged request's command number.
DeviceReply Damaged(uint32_t ofCommand) { return Reply(kTagFail, 0xFFF0, ofCommand, kDamagedText); }

DeviceRequest Request(uint32_t command = kCommand, uint32_t argument = kArgument) {
  DeviceRequest r;
  r.command = command;
  r.argument = argument;
  r.address = 5;
  return r;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Case {
  const char* name;
  // answers[i]: what the adapter offers while request i goes out.
  std::vector<std::vector<DeviceReply>> answers;
  long status;
  size_t sends;
  uint64_t unclaimed;
};

TEST(ReplyPath, WhichReplyEndsTheWait) {
  const std::vector<Case> cases = {
      {"own OKAY", {{Reply(kTagOkay, kCommand, kArgument)}}, STATUS_NOERROR, 1, 0},
      {"OKAY without echoed argument", {{Reply(kTagOkay, kCommand, 0)}}, STATUS_NOERROR, 1, 0},
      {"own FAIL", {{Reply(kTagFail, kCommand, kArgument, "bad")}}, ERR_FAILED, 1, 0},
      {"stale reply of another command, then own",
       {{Reply(kTagFail, 0x2013, kArgument, "old"), Reply(kTagOkay, kCommand, kArgument)}},
       STATUS_NOERROR, 1, 1},
      {"same command for another argument, then own",
       {{Reply(kTagFail, kCommand, 0x9999, "other"), Reply(kTagOkay, kCommand, kArgument)}},
       STATUS_NOERROR, 1, 1},
      {"same command for another argument only", {{Reply(kTagOkay, kCommand, 0x9999)}},
       ERR_TIMEOUT, 1, 1},
      {"no reply", {}, ERR_TIMEOUT, 1, 0},
      {"damaged twice, then OKAY",
       {{Damaged(kCommand)}, {Damaged(kCommand)}, {Reply(kTagOkay, kCommand, kArgument)}},
       STATUS_NOERROR, 3, 0},
      {"damaged on every try",
       {{Damaged(kCommand)}, {Damaged(kCommand)}, {Damaged(kCommand)}, {Damaged(kCommand)}},
       kDamagedStatus, 4, 0},
      {"damaged report of another command", {{Damaged(0x2014)}}, ERR_TIMEOUT, 1, 1},
      {"damaged report without argument, then OKAY",
       {{Damaged(0)}, {Reply(kTagOkay, kCommand, kArgument)}}, STATUS_NOERROR, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingDeviceLink link;
    CReplyPath path(&link);
    // The answers are offered inside Send, before the sender waits: a reply
    // that comes that fast must not be lost.
    link.OnSend = [&](size_t index, const DeviceRequest&) {
      if (index < c.answers.size()) {
        for (const DeviceReply& r : c.answers[index]) path.Offer(r);
      }
    };
    DeviceReply reply;
    EXPECT_EQ(c.status, path.Call(Request(), 60, &reply));
    EXPECT_EQ(c.sends, link.SentCount());
    EXPECT_EQ(c.unclaimed, path.Unclaimed());
    for (const DeviceRequest& sent : link.Sent()) {
      EXPECT_EQ(kCommand, sent.command);  // only the request that got the report went out again
      EXPECT_EQ(kArgument, sent.argument);
    }
  }
}

TEST(ReplyPath, NothingIsLeftAfterATimeOut) {
  CRecordingDeviceLink link;
  CReplyPath path(&link);
  EXPECT_EQ(ERR_TIMEOUT, path.Call(Request(), 30));
  // The late answer of the first request is taken by that request, which
  // kept its place for it ...
  EXPECT_EQ(1u, path.KeptPlaces());
  EXPECT_TRUE(path.Offer(Reply(kTagOkay, kCommand, kArgument)));
  EXPECT_EQ(0u, path.KeptPlaces());
  // ... and cannot answer the next request with the same command.
  link.OnSend = [&](size_t, const DeviceRequest&) {
    path.Offer(Reply(kTagFail, kCommand, kArgument, "second"));
  };
  DeviceReply reply;
  EXPECT_EQ(ERR_FAILED, path.Call(Request(), 200, &reply));
  EXPECT_EQ("second", reply.text);
}

TEST(ReplyPath, UnaskedRepliesAreDropped) {
  CRecordingDeviceLink link;
  CReplyPath path(&link);
  EXPECT_FALSE(path.Offer(Reply(kTagOkay, kCommand, kArgument)));
  EXPECT_FALSE(path.Offer(Damaged(kCommand)));
  EXPECT_EQ(2u, path.Unclaimed());
  EXPECT_EQ(ERR_TIMEOUT, path.Call(Request(), 30));
}

// A request the link did not take: the status comes from the send's own
// outcome (the link is not asked again whether it is up), the link's reason
// is the call's first text for PassThruGetLastError, a link that is not
// accepting is not sent to at all, and nothing is left armed.
TEST(ReplyPath, RefusedSendSaysWhyAndLeavesNothingArmed) {
  enum class How { kDown, kStalled, kFails };
  struct Row {
    const char* name;
    How how;
    HubSendResult fails;  // with How::kFails: the send's result
    long status;
    size_t attempts;       // sends the link saw (refused ones included)
    const char* reason;    // part of the call's first text; null: none
  };
  const Row rows[] = {
      {"link down", How::kDown, HubSendResult::kSent, ERR_DEVICE_NOT_CONNECTED, 0, nullptr},
      {"link not accepting", How::kStalled, HubSendResult::kSent, ERR_FAILED, 0,
       "TCP link stalled"},
      // The link still says it is up and accepting: only the send's outcome tells.
      {"send found the link down", How::kFails, HubSendResult::kLinkDown,
       ERR_DEVICE_NOT_CONNECTED, 1, "recording link failed the send"},
      {"send closed under it", How::kFails, HubSendResult::kInterrupted,
       ERR_DEVICE_NOT_CONNECTED, 1, "recording link failed the send"},
      {"send ran out of time", How::kFails, HubSendResult::kStalled, ERR_FAILED, 1,
       "recording link failed the send"},
      {"request refused", How::kFails, HubSendResult::kRefused, ERR_FAILED, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int form = 0; form < 3; ++form) {  // Call, CallWithin, SendUnwaited
      CRecordingDeviceLink link;
      CReplyPath path(&link);
      if (row.how == How::kDown) link.SetUp(false);
      if (row.how == How::kStalled) link.Stall("TCP link stalled: a send found no room");
      if (row.how == How::kFails) link.FailSends(true, row.fails);
      const int64_t t0 = NowMs();
      long status = 0;
      std::string first;
      {
        tl::lasterror::CallScope scope;
        DeviceReply reply;
        SendOutcome send;
        status = form == 0   ? path.Call(Request(), 2000, &reply)
                 : form == 1 ? path.CallWithin(Request(), 2000, &reply)
                             : path.SendUnwaited(Request(), &send);
        if (form < 2) send = reply.send;
        EXPECT_FALSE(send.Sent()) << form;
        scope.End(status);
      }
      EXPECT_EQ(row.status, status) << form;
      // No wait for a reply that cannot come: load-scaled bound.
      EXPECT_LT(NowMs() - t0, testsupport::Slack(500));
      EXPECT_EQ(row.attempts, link.Refused()) << form;
      EXPECT_EQ(0u, link.SentCount());
      ASSERT_TRUE(tl::lasterror::TakeReason(first));
      if (row.reason) {
        EXPECT_NE(std::string::npos, first.find(row.reason)) << first;
      }
      EXPECT_LE(first.size(), tl::lasterror::kMaxTextChars) << first;
      EXPECT_FALSE(path.Offer(Reply(kTagOkay, kCommand, kArgument)));
      EXPECT_EQ(0u, path.KeptPlaces());
      while (tl::lasterror::TakeReason(first)) {
      }
    }
  }
}

TEST(ReplyPath, CloseEndsTheWaitAndLaterCalls) {
  CRecordingDeviceLink link;
  CReplyPath path(&link);
  auto waiting = std::async(std::launch::async, [&] { return path.Call(Request(), 5000); });
  ASSERT_TRUE(link.WaitForSent(1, testsupport::kHangMs));
  const int64_t t0 = NowMs();
  path.Close();  // returns once the waiter has left its turn
  EXPECT_EQ(std::future_status::ready, waiting.wait_for(testsupport::Slack(std::chrono::milliseconds(1000))));
  EXPECT_EQ(ERR_FAILED, waiting.get());
  EXPECT_LT(NowMs() - t0, testsupport::Slack(1000));  // not the 5 s: load-scaled bound
  EXPECT_EQ(ERR_FAILED, path.Call(Request(), 5000));
  EXPECT_EQ(1u, link.SentCount());  // nothing goes out after the close
  path.Close();                      // a second close does nothing
}

// A transmit thread waits for its batch reply while an application thread
// starts a periodic message: the second request goes out only after the
// first wait ended, so the damaged-frame report of the batch can only be
// the batch's, and only the batch is sent again.
TEST(ReplyPath, OneWaiterPerChannel) {
  CRecordingDeviceLink link;
  CReplyPath path(&link);
  link.OnSend = [&](size_t index, const DeviceRequest& r) {
    if (r.command == kCommand) path.Offer(Reply(kTagOkay, kCommand, kArgument));
  };
  auto batch = std::async(std::launch::async, [&] { return path.Call(Request(0x2014, 10), 3000); });
  ASSERT_TRUE(link.WaitForSent(1, testsupport::kHangMs));
  std::atomic<pid_t> second{0};
  auto periodic = std::async(std::launch::async, [&] {
    second = testsupport::CurrentThreadId();
    return path.Call(Request(), 3000);
  });
  // The second caller waits for its turn.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return second != 0 && testsupport::InConditionWait(second); }));
  EXPECT_EQ(1u, link.SentCount()) << "a second request went out while the first waited";
  EXPECT_TRUE(path.Offer(Damaged(0x2014)));
  ASSERT_TRUE(link.WaitForSent(2, testsupport::kHangMs));
  EXPECT_EQ(0x2014u, link.Sent()[1].command);
  EXPECT_TRUE(path.Offer(Reply(kTagOkay, 0x2014, 10)));
  EXPECT_EQ(STATUS_NOERROR, batch.get());
  EXPECT_EQ(STATUS_NOERROR, periodic.get());
  EXPECT_EQ(2u, link.CountSent(0x2014));
  EXPECT_EQ(1u, link.CountSent(kCommand));
}

}  // namespace

namespace {

// Every wait of a call ends at once when its channel closes or disconnects
// (EndCalls), whichever it waits for; the transmit thread's call goes on
// (the drain needs it), and its wait for a place ends once a drain waits.
enum class Wait { kTurn, kPlace, kReply };
struct EndCase {
  const char* name;
  Wait wait;
  bool transmit;
};

TEST(ReplyPath, CloseOrDisconnectEndsEveryWait) {
  const EndCase cases[] = {{"turn", Wait::kTurn, false},
                           {"place", Wait::kPlace, false},
                           {"reply", Wait::kReply, false},
                           {"transmit reply goes on", Wait::kReply, true}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingDeviceLink link;
    CReplyPath path(&link);
    std::atomic<uint32_t> draining{0};
    const CReplyPath::Transmit transmit{&draining};
    std::future<long> holder;
    if (c.wait == Wait::kTurn) {
      // The transmit thread holds the turn, waiting for its reply.
      holder = std::async(std::launch::async, [&] {
        return path.Call(Request(0x2014, 10), 20000, nullptr, CReplyPath::kNoCommand, &transmit);
      });
      ASSERT_TRUE(link.WaitForSent(1, testsupport::kHangMs));
    } else if (c.wait == Wait::kPlace) {
      // An unanswered request keeps its place for 3 s.
      EXPECT_EQ(ERR_TIMEOUT, path.Call(Request(), 20));
    }
    const size_t sentBefore = link.SentCount();
    std::atomic<pid_t> tid{0};
    auto call = std::async(std::launch::async, [&] {
      tid = testsupport::CurrentThreadId();
      return path.Call(Request(), 20000, nullptr, CReplyPath::kNoCommand,
                       c.transmit ? &transmit : nullptr);
    });
    if (c.wait == Wait::kReply) {
      ASSERT_TRUE(link.WaitForSent(sentBefore + 1, testsupport::kHangMs));
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return tid != 0 && testsupport::InTimedConditionWait(tid); }));
    const int64_t t0 = NowMs();
    path.EndCalls("Call ended: the channel is disconnecting");
    if (c.transmit) {
      EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(200)));
      EXPECT_TRUE(path.Offer(Reply(kTagOkay, kCommand, kArgument)));
      EXPECT_EQ(STATUS_NOERROR, call.get());
    } else {
      EXPECT_EQ(ERR_FAILED, call.get());
      EXPECT_LT(NowMs() - t0, testsupport::Slack(1000));
      // Nothing went out for a call ended before its send.
      if (c.wait != Wait::kReply) EXPECT_EQ(sentBefore, link.SentCount());
    }
    if (holder.valid()) {
      // The transmit thread's call was not ended.
      EXPECT_TRUE(path.Offer(Reply(kTagOkay, 0x2014, 10)));
      EXPECT_EQ(STATUS_NOERROR, holder.get());
    }
    path.Close();
  }
}

// A drain that begins while the transmit thread waits for an earlier
// request's place ends that wait: a missed reply, nothing sent.
TEST(ReplyPath, ADrainEndsTheTransmitThreadsWaitForAPlace) {
  CRecordingDeviceLink link;
  CReplyPath path(&link);
  std::atomic<uint32_t> draining{0};
  const CReplyPath::Transmit transmit{&draining};
  EXPECT_EQ(ERR_TIMEOUT, path.Call(Request(), 20, nullptr, CReplyPath::kNoCommand, &transmit));
  std::atomic<pid_t> tid{0};
  auto call = std::async(std::launch::async, [&] {
    tid = testsupport::CurrentThreadId();
    return path.Call(Request(), 1000, nullptr, CReplyPath::kNoCommand, &transmit);
  });
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return tid != 0 && testsupport::InTimedConditionWait(tid); }));
  const int64_t t0 = NowMs();
  draining = 1;
  path.Wake();
  EXPECT_EQ(ERR_TIMEOUT, call.get());
  EXPECT_LT(NowMs() - t0, testsupport::Slack(1000));  // not the 3 s place
  EXPECT_EQ(1u, link.SentCount());
  path.Close();
}

// The wait for the turn counts in the call's time: a CallSharing (a write
// with a Timeout) behind a silent request ends within its own time-out, and
// a Call behind it within the place bound and its own.
TEST(ReplyPath, TheWaitForTheTurnCountsInTheCallsTime) {
  struct TurnCase {
    const char* name;
    bool sharing;
    uint32_t timeoutMs;
    long boundMs;
  };
  const TurnCase cases[] = {{"CallSharing", true, 200, 200},
                            {"Call", false, 200, CReplyPath::kKeepPlaceMs + 200}};
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingDeviceLink link;
    CReplyPath path(&link);
    auto holder = std::async(std::launch::async, [&] { return path.Call(Request(0x2014, 10), 20000); });
    ASSERT_TRUE(link.WaitForSent(1, testsupport::kHangMs));
    const int64_t t0 = NowMs();
    const long status = c.sharing ? path.CallSharing(Request(), c.timeoutMs, nullptr,
                                                     std::chrono::steady_clock::now())
                                  : path.Call(Request(), c.timeoutMs);
    const int64_t took = NowMs() - t0;
    EXPECT_EQ(ERR_TIMEOUT, status);
    EXPECT_GE(took, static_cast<int64_t>(c.timeoutMs));
    EXPECT_LT(took, c.boundMs + testsupport::Slack(1000));
    EXPECT_EQ(1u, link.SentCount());  // it never got the turn: nothing sent
    path.Close();
    EXPECT_EQ(ERR_FAILED, holder.get());
  }
}

}  // namespace
