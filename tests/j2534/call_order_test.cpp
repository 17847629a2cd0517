// The adapter gets each call's requests in call order and each report about
// a damaged frame goes to the request it is about, through the exports
// against the emulated adapter:
// - a damaged-frame report without argument (FAIL 0xFFF0, argument 0)
//   repeats the request sent last (a Timeout-0 write too, when nothing
//   came after it), never a Timeout-0 write whose OKAY is still on its way
//   behind a later request: that write reaches the wire once;
// - a periodic start right after a connect goes out after the connect's
//   configure and open (CAN, ISO 15765, J1939);
// - a connect after a Disconnect whose OKAY was lost opens the port again.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_iso15765.h"
#include "emulator/adapter_port.h"
#include "../support/PassThruMsg.h"

namespace j2534test {
namespace {

using testsupport::Msg;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kIsoRouter = 6;
constexpr uint32_t kCanRouter = 5;

class CallOrderTest : public J2534Test {
 public:
  using J2534Test::pt_;
  unsigned long Start(unsigned long protocol, unsigned long baud) {
    LoadLibrary();
    StartAdapter(DefaultConfig());
    OpenDevice();
    unsigned long ch = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, protocol, 0, baud, &ch));
    return ch;
  }
  bool WaitOn(uint32_t channel, uint32_t command, size_t n) {
    return testsupport::WaitUntil([&] { return On(channel, command).size() >= n; });
  }
  long IsoFilter(unsigned long ch, unsigned long* id) {
    PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
    PASSTHRU_MSG fc = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0});
    return pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, id);
  }
  // The sequence number of the first request of this command on the channel.
  uint64_t FirstSeq(uint32_t channel, uint32_t command) {
    const std::vector<tlemu::RxRecord> r = On(channel, command);
    return r.empty() ? 0 : r.front().seq;
  }
};

// A Timeout-0 ISO 15765 write whose OKAY is lost keeps its place; the next
// request on the channel gets a damaged-frame report that names no command.
// The report is about the frame sent last: that request goes out again and
// gets its own result; the write is on the wire once. The last row: the
// Timeout-0 write itself is reported damaged, nothing else outstanding: it
// goes out again.
struct DamagedRow {
  const char* name;
  uint32_t command;  // the request the adapter reports damaged
  bool needsFilter;  // a filter is started before the write
  std::function<long(CallOrderTest&, unsigned long ch, unsigned long filter)> call;
};

std::vector<DamagedRow> DamagedRows() {
  return {
      {"FLOW_CONTROL filter start", tlemu::kCmdCanFilter, false,
       [](CallOrderTest& t, unsigned long ch, unsigned long) {
         unsigned long id = 0;
         return t.IsoFilter(ch, &id);
       }},
      {"filter stop", tlemu::kCmdCanFilterRemove, true,
       [](CallOrderTest& t, unsigned long ch, unsigned long filter) {
         return t.pt_.StopMsgFilter(ch, filter);
       }},
      {"periodic start", tlemu::kCmdCanPeriodicStart, false,
       [](CallOrderTest& t, unsigned long ch, unsigned long) {
         PASSTHRU_MSG m = Msg(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80});
         unsigned long id = 0;
         return t.pt_.StartPeriodicMsg(ch, &m, &id, 1000);
       }},
      {"Disconnect", tlemu::kCmdIsoClose, false,
       [](CallOrderTest& t, unsigned long ch, unsigned long) { return t.pt_.Disconnect(ch); }},
      // No call after it: the Timeout-0 write itself is the request sent
      // last, reported damaged with nothing else outstanding.
      {"unwaited write", tlemu::kCmdIsoSend, false, nullptr},
  };
}

class DamagedFrameTest : public CallOrderTest, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedFrameTest, AnUnnamedReportRepeatsOnlyTheRequestJustSent) {
  const DamagedRow row = DamagedRows()[GetParam()];
  SCOPED_TRACE(row.name);
  {
    const unsigned long ch = Start(ISO15765, 500000);
    unsigned long filter = 0;
    if (row.needsFilter) {
      ASSERT_EQ(STATUS_NOERROR, IsoFilter(ch, &filter));
    }
    PASSTHRU_MSG tester = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
    unsigned long one = 1;
    if (!row.call) {
      // Reported damaged: the adapter never took it; it goes out again.
      emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::CrcErrorsUnnamed(1));
      ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(ch, &tester, &one, 0));
      ASSERT_TRUE(WaitOn(kIsoRouter, tlemu::kCmdIsoSend, 2));
      AdapterMarker();
      const std::vector<tlemu::RxRecord> sends = On(kIsoRouter, tlemu::kCmdIsoSend);
      ASSERT_EQ(2u, sends.size()) << "the damaged write goes out again, once";
      EXPECT_EQ(sends[0].msg.payload, sends[1].msg.payload);
      return;
    }
    // A service that must not run twice.
    emu_->LoseReplies(tlemu::kCmdIsoSend, 1);
    PASSTHRU_MSG reset = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x11, 0x01});
    unsigned long n = 1;
    ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(ch, &reset, &n, 0));
    ASSERT_TRUE(WaitOn(kIsoRouter, tlemu::kCmdIsoSend, 1));
    emu_->SetPolicy(row.command, tlemu::ReplyPolicy::CrcErrorsUnnamed(1));
    const size_t before = On(kIsoRouter, row.command).size();
    EXPECT_EQ(STATUS_NOERROR, row.call(*this, ch, filter)) << "the damaged request's own result";
    EXPECT_EQ(before + 2, On(kIsoRouter, row.command).size()) << "the damaged request went out again";
    // Everything the library sent by now has reached the adapter.
    AdapterMarker();
    EXPECT_EQ(1u, On(kIsoRouter, tlemu::kCmdIsoSend).size()) << "the write went on the wire again";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedFrameTest, ::testing::Range(0, 5));

// A periodic start right after Connect goes out after the connect's
// configure and open, and the adapter accepts it (its port is open by then).
struct ConnectRow {
  const char* name;
  unsigned long protocol;
  unsigned long baud;
  uint32_t router;
  uint32_t close;
  PASSTHRU_MSG msg;
};

std::vector<ConnectRow> ConnectRows() {
  return {
      {"CAN", CAN, 500000, kCanRouter, tlemu::kCmdCanClose,
       Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80})},
      {"ISO 15765", ISO15765, 500000, kIsoRouter, tlemu::kCmdIsoClose,
       Msg(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80})},
      {"J1939", J1939_PS, 250000, kCanRouter, tlemu::kCmdCanClose,
       Msg(J1939_PS, {0x18, 0xFE, 0xCA, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
}

class ConnectOrderTest : public CallOrderTest, public ::testing::WithParamInterface<int> {};

// J1939 runs no periodic messages on the adapter (ERR_NOT_SUPPORTED, nothing
// sent): its row starts a PASS filter right after Connect instead.
TEST_P(ConnectOrderTest, APeriodicStartRightAfterConnectFollowsTheOpen) {
  const ConnectRow row = ConnectRows()[GetParam()];
  SCOPED_TRACE(row.name);
  const unsigned long ch = Start(row.protocol, row.baud);
  PASSTHRU_MSG m = row.msg;
  unsigned long id = 0;
  uint32_t command = tlemu::kCmdCanPeriodicStart;
  if (row.protocol == J1939_PS) {
    command = tlemu::kCmdCanFilter;
    PASSTHRU_MSG mask = Msg(J1939_PS, {0x00, 0xFF, 0xFF, 0x00});
    PASSTHRU_MSG pattern = Msg(J1939_PS, {0x00, 0xFE, 0xCA, 0x00});
    EXPECT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id));
  } else {
    EXPECT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &m, &id, 1000));
  }
  const uint64_t open = FirstSeq(row.router, tlemu::kCmdCanOpen);
  EXPECT_NE(0u, open);
  EXPECT_LT(FirstSeq(row.router, tlemu::kCmdCanConfigure), open);
  const uint64_t periodic = FirstSeq(row.router, command);
  if (periodic != 0) {
    EXPECT_LT(open, periodic) << "the periodic start went out before the open";
  }
}

// The adapter closes the port but its OKAY is lost: the Disconnect times
// out, and the next Connect with the same settings configures and opens the
// port again (same ChannelID), so that what follows finds it open.
TEST_P(ConnectOrderTest, ConnectAfterATimedOutDisconnectOpensThePortAgain) {
  const ConnectRow row = ConnectRows()[GetParam()];
  SCOPED_TRACE(row.name);
  if (row.protocol == J1939_PS) GTEST_SKIP() << "no periodic messages on the adapter";
  {
    const unsigned long ch = Start(row.protocol, row.baud);
    ASSERT_TRUE(WaitOn(row.router, tlemu::kCmdCanOpen, 1));
    emu_->LoseReplies(row.close, 1);
    EXPECT_EQ(ERR_TIMEOUT, pt_.Disconnect(ch));
    unsigned long again = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, row.protocol, 0, row.baud, &again));
    EXPECT_EQ(ch, again);
    PASSTHRU_MSG m = row.msg;
    unsigned long id = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &m, &id, 1000)) << "the port is open again";
    EXPECT_EQ(2u, On(row.router, tlemu::kCmdCanConfigure).size());
    EXPECT_EQ(2u, On(row.router, tlemu::kCmdCanOpen).size());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectOrderTest, ::testing::Range(0, 3));

}  // namespace
}  // namespace j2534test
