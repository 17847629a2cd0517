// Every reply answers its own request, through the exports against the
// emulated adapter, run over every channel kind it applies to (CAN,
// ISO 15765, SAE J1939, ECU simulation): a lost reply followed by accepted,
// refused and damaged-frame answers, and a lost reply to the close command;
// a late reply followed by a refusal; refused filter stops and clears;
// periodic starts on channels without periodic messages; starts accepted
// after their wait; a second connect at another rate and two channels on
// the CAN pins at two rates; an ISO 15765 PASS filter; stops of a MsgID
// the channel did not start. After each failure the first
// PassThruGetLastError gives that failure's text.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_iso15765.h"
#include "../support/PassThruMsg.h"

namespace j2534test {
namespace {

using testsupport::Msg;
using Clock = std::chrono::steady_clock;

enum class Kind { Can, Iso15765, J1939, EcuSim };

struct KindFacts {
  const char* name;
  unsigned long protocol;  // ProtocolID given to PassThruConnect
  unsigned long baud;
  uint32_t router;         // router channel of its requests
  uint32_t writeCommand;   // the command a one-message write goes out as
  uint32_t closeCommand;   // 0: its disconnect sends nothing
  uint32_t waitMs;         // how long a write of kShortTimeout waits for its reply
  bool filters;            // filters reach the adapter
  bool periodics;          // periodic messages run on the adapter
};

constexpr unsigned long kShortTimeout = 500;
// Longer than a request's keep-place bound (3 s) and its own wait.
constexpr unsigned long kLongTimeout = 5000;

KindFacts Facts(Kind k) {
  switch (k) {
    case Kind::Can: return {"Can", CAN, 500000, 5, 0x1003, 0x1004, 500, true, true};
    case Kind::Iso15765:
      return {"Iso15765", ISO15765, 500000, 6, tlemu::kCmdIsoSend, tlemu::kCmdIsoClose, 500, true, true};
    // A J1939 frame waits 2 s for its reply, whatever the Timeout.
    case Kind::J1939: return {"J1939", J1939_PS, 250000, 5, 0x1003, 0x1004, 2000, true, false};
    case Kind::EcuSim: return {"EcuSim", CAN, 500000, 5, 0x1003, 0, 500, false, false};
  }
  return {};
}

PASSTHRU_MSG WriteMsg(Kind k) {
  switch (k) {
    case Kind::Iso15765: return Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
    case Kind::J1939: return Msg(J1939_PS, {0x18, 0xFE, 0xCA, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0});  // DM1
    default: return Msg(CAN, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00});
  }
}

class ReplyOrderTest : public J2534Test, public ::testing::WithParamInterface<Kind> {
 protected:
  KindFacts F() const { return Facts(GetParam()); }
  // Library, adapter, device and one channel of the kind.
  unsigned long Start(Kind kind) {
    if (kind == Kind::EcuSim) RegSetDword(kLibraryKey, "ISO15765_SERVER", 1);
    LoadLibrary();
    StartAdapter(DefaultConfig());
    OpenDevice();
    unsigned long ch = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, Facts(kind).protocol, 0, Facts(kind).baud, &ch));
    if (kind == Kind::Can) {
      EXPECT_TRUE(WaitCommand(tlemu::kCmdCanOpen));
    }
    return ch;
  }
  long Write(unsigned long ch, unsigned long timeout) {
    PASSTHRU_MSG m = WriteMsg(GetParam());
    unsigned long n = 1;
    return pt_.WriteMsgs(ch, &m, &n, timeout);
  }
  bool WaitOn(uint32_t channel, uint32_t command, size_t n, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (On(channel, command).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A request that is answered at once (a vendor ioctl on the adapter
  // channel): what the library sent before it is recorded before it.
  uint64_t Marker() {
    const uint64_t before = LastSeq();
    char out[TL_VENDOR_IOCTL_OUTPUT_SIZE];
    EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(0xF002F001, READ_DEVICE_INFO, nullptr, out));
    tlemu::RxRecord r;
    EXPECT_TRUE(WaitCommand(READ_DEVICE_INFO, &r, 2000, before));
    return r.seq;
  }
  void ExpectNothingSentSince(uint64_t seq, const std::string& what) {
    EXPECT_EQ(seq + 1, Marker()) << what;
  }
  std::string LastError() {
    char text[80] = "";
    if (pt_.GetLastError(text) != STATUS_NOERROR) return std::string();
    return text;
  }
  // The text of a refused write: the CAN channel reports a refused frame
  // with its one fixed text, the others with the adapter's.
  std::string RefusalText(const std::string& adapterText) const {
    return GetParam() == Kind::Can ? "Fail to send CAN Frame, Please check connection." : adapterText;
  }
  // A filter the kind's adapter service takes.
  long StartFilter(unsigned long ch, unsigned long* id) {
    const unsigned long protocol = F().protocol == CAN ? CAN : F().protocol;
    PASSTHRU_MSG mask = Msg(protocol, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = Msg(protocol, {0x00, 0x00, 0x07, 0xE8});
    PASSTHRU_MSG fc = Msg(protocol, {0x00, 0x00, 0x07, 0xE0});
    if (GetParam() == Kind::Iso15765) {
      return pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, id);
    }
    return pt_.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, id);
  }
};

// One lost reply costs one bounded pause: the writes after it get their
// own answers (accepted, refused, damaged and repeated), and after a lost
// reply to the close command the next disconnect gets the adapter's answer.
TEST_P(ReplyOrderTest, ALostReplyShiftsNothing) {
  const Kind kind = GetParam();
  const unsigned long ch = Start(kind);
  const KindFacts f = F();
  emu_->LoseReplies(f.writeCommand, 1);
  EXPECT_EQ(ERR_TIMEOUT, Write(ch, kShortTimeout));
  EXPECT_EQ(STATUS_NOERROR, Write(ch, kLongTimeout)) << "accepted after the lost reply";
  EXPECT_EQ(STATUS_NOERROR, Write(ch, kLongTimeout)) << "accepted once more";

  emu_->SetPolicy(f.writeCommand, tlemu::ReplyPolicy::Fail("bus off"));
  EXPECT_EQ(ERR_FAILED, Write(ch, kLongTimeout)) << "refused";
  EXPECT_EQ(RefusalText("bus off"), LastError());

  // A damaged-frame report for a write nobody waits for repeats that write.
  emu_->SetPolicy(f.writeCommand, tlemu::ReplyPolicy::CrcErrors(1, tlemu::ReplyPolicy::Okay()));
  const size_t before = On(f.router, f.writeCommand).size();
  EXPECT_EQ(STATUS_NOERROR, Write(ch, 0));
  EXPECT_TRUE(WaitOn(f.router, f.writeCommand, before + 2)) << "the damaged write went out again";
  emu_->ClearPolicy(f.writeCommand);
  EXPECT_EQ(STATUS_NOERROR, Write(ch, kLongTimeout)) << "accepted after the repeat";
  EXPECT_EQ(before + 3, On(f.router, f.writeCommand).size());

  if (f.closeCommand != 0) {
    emu_->LoseReplies(f.closeCommand, 1);
    EXPECT_EQ(ERR_TIMEOUT, pt_.Disconnect(ch));
    EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(ch)) << "the adapter's answer to the second close";
  }
}

// A reply that comes after its request's wait answers that request, not the
// next one: the next write gets its own refusal, which the adapter sends
// after the late reply (it answers in order).
TEST_P(ReplyOrderTest, ALateReplyAnswersOnlyItsOwnRequest) {
  const unsigned long ch = Start(GetParam());
  const KindFacts f = F();
  emu_->HoldReplies(f.writeCommand, 1, f.waitMs + 300);
  EXPECT_EQ(ERR_TIMEOUT, Write(ch, kShortTimeout));
  emu_->HoldReplies(f.writeCommand, 1, 600);
  emu_->SetPolicy(f.writeCommand, tlemu::ReplyPolicy::Fail("refused"));
  EXPECT_EQ(ERR_FAILED, Write(ch, kLongTimeout));
  EXPECT_EQ(RefusalText("refused"), LastError());
}

// A filter is forgotten only once the adapter confirmed its removal; a
// refused stop or clear says why and can be tried again.
TEST_P(ReplyOrderTest, RefusedFilterStopAndClearCanBeTriedAgain) {
  if (!F().filters) GTEST_SKIP() << "no filters on the adapter";
  const unsigned long ch = Start(GetParam());
  const uint32_t remove = tlemu::kCmdCanFilterRemove;
  unsigned long f1 = 0;
  ASSERT_EQ(STATUS_NOERROR, StartFilter(ch, &f1));
  emu_->SetPolicy(remove, tlemu::ReplyPolicy::Fail("Filter Busy"));
  EXPECT_EQ(ERR_FAILED, pt_.StopMsgFilter(ch, f1));
  EXPECT_EQ("Filter Busy", LastError());
  emu_->ClearPolicy(remove);
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, f1));
  EXPECT_EQ(2u, On(F().router, remove).size());

  unsigned long f2 = 0;
  ASSERT_EQ(STATUS_NOERROR, StartFilter(ch, &f2));
  emu_->SetPolicy(remove, tlemu::ReplyPolicy::Fail("Filter Busy"));
  EXPECT_EQ(ERR_FAILED, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  EXPECT_EQ("Filter Busy", LastError());
  emu_->ClearPolicy(remove);
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  const std::vector<tlemu::RxRecord> removes = On(F().router, remove);
  ASSERT_EQ(4u, removes.size());
  EXPECT_EQ(f2, removes[2].msg.argument);
  EXPECT_EQ(f2, removes[3].msg.argument);
  // Removed now: nothing is left to remove.
  const uint64_t before = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  ExpectNothingSentSince(before, "after the confirmed clear");
}

// A filter or periodic start the adapter accepts after the wait is stopped
// on the adapter at once.
TEST_P(ReplyOrderTest, StartsAcceptedLateAreStopped) {
  const unsigned long ch = Start(GetParam());
  const KindFacts f = F();
  if (f.filters) {
    emu_->HoldReplies(tlemu::kCmdCanFilter, 1, 2300);
    unsigned long id = 0;
    EXPECT_EQ(ERR_TIMEOUT, StartFilter(ch, &id));
    const std::vector<tlemu::RxRecord> starts = On(f.router, tlemu::kCmdCanFilter);
    ASSERT_EQ(1u, starts.size());
    ASSERT_TRUE(WaitOn(f.router, tlemu::kCmdCanFilterRemove, 1));
    EXPECT_EQ(starts[0].msg.param1, On(f.router, tlemu::kCmdCanFilterRemove)[0].msg.argument);
  }
  PASSTHRU_MSG periodic = Msg(f.protocol == J1939_PS ? J1939_PS : f.protocol,
                              {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
  if (GetParam() == Kind::Iso15765) periodic.ProtocolID = ISO15765;
  if (f.periodics) {
    emu_->HoldReplies(tlemu::kCmdCanPeriodicStart, 1, 2300);
    unsigned long id = 0;
    EXPECT_EQ(ERR_TIMEOUT, pt_.StartPeriodicMsg(ch, &periodic, &id, 100));
    const std::vector<tlemu::RxRecord> starts = On(f.router, tlemu::kCmdCanPeriodicStart);
    ASSERT_EQ(1u, starts.size());
    ASSERT_TRUE(WaitOn(f.router, tlemu::kCmdCanPeriodicStop, 1));
    EXPECT_EQ(starts[0].msg.argument, On(f.router, tlemu::kCmdCanPeriodicStop)[0].msg.argument);
  } else {
    // Without periodic messages nothing is sent or stored, and no MsgID given.
    const uint64_t before = LastSeq();
    unsigned long id = 0x5A5A;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StartPeriodicMsg(ch, &periodic, &id, 100));
    PASSTHRU_MSG tableRow = periodic;
    tableRow.ProtocolID = 0x22;  // on the ECU simulation: a DID-table write
    tableRow.RxStatus = 1;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StartPeriodicMsg(ch, &tableRow, &id, 100));
    EXPECT_EQ(0x5A5Aul, id);
    ExpectNothingSentSince(before, "periodic start without periodic messages");
  }
  // A MsgID the channel did not start: nothing sent.
  const uint64_t before = LastSeq();
  EXPECT_EQ(ERR_INVALID_MSG_ID, pt_.StopPeriodicMsg(ch, 0x1234));
  ExpectNothingSentSince(before, "stop of an unknown MsgID");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReplyOrderTest,
                         ::testing::Values(Kind::Can, Kind::Iso15765, Kind::J1939, Kind::EcuSim),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(Facts(info.param).name);
                         });

// ------------------------------------------------------------ connects and filters

class ConnectTest : public J2534Test {
 protected:
  void Start() {
    LoadLibrary();
    StartAdapter(DefaultConfig());
    OpenDevice();
  }
  long Connect(unsigned long protocol, unsigned long baud, unsigned long flags = 0) {
    unsigned long ch = 0;
    return pt_.Connect(deviceId_, protocol, flags, baud, &ch);
  }
  std::string LastError() {
    char text[80] = "";
    if (pt_.GetLastError(text) != STATUS_NOERROR) return std::string();
    return text;
  }
};

// A connected ProtocolID at another rate or flags, and a channel on the
// CAN pins at another rate than the one running there, are refused with a
// reason; the same settings give the same channel.
TEST_F(ConnectTest, OneRateOnTheCanPins) {
  Start();
  struct Row {
    unsigned long protocol;
    unsigned long baud;
    unsigned long flags;
    long expected;
  };
  const Row rows[] = {
      {ISO15765, 500000, 0, STATUS_NOERROR},
      {ISO15765, 250000, 0, ERR_CHANNEL_IN_USE},        // another rate
      {ISO15765, 500000, CAN_29BIT_ID, ERR_CHANNEL_IN_USE},  // other flags
      {ISO15765, 500000, 0, STATUS_NOERROR},             // the same channel
      {J1939_PS, 250000, 0, ERR_CHANNEL_IN_USE},         // the pins run at 500k
      {CAN, 250000, 0, ERR_CHANNEL_IN_USE},
      {CAN, 500000, 0, STATUS_NOERROR},
  };
  for (const Row& r : rows) {
    const size_t sentBefore = emu_->RecordCount();
    EXPECT_EQ(r.expected, Connect(r.protocol, r.baud, r.flags))
        << std::hex << r.protocol << " " << std::dec << r.baud << " " << r.flags;
    if (r.expected == ERR_CHANNEL_IN_USE) {
      EXPECT_FALSE(LastError().empty()) << "a reason for the refusal";
      EXPECT_EQ(sentBefore, emu_->RecordCount()) << "nothing sent for a refused connect";
    }
  }
  const auto configuresNow = [&] {
    std::vector<tlemu::RxRecord> out;
    for (const tlemu::RxRecord& r : emu_->Records()) {
      if (r.ok && r.msg.command == tlemu::kCmdCanConfigure) out.push_back(r);
    }
    return out;
  };
  // ISO 15765 and CAN (whose port commands go out from its transmit
  // thread), both at 500k.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (configuresNow().size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<tlemu::RxRecord> configures = configuresNow();
  ASSERT_EQ(2u, configures.size());
  for (const tlemu::RxRecord& r : configures) {
    ASSERT_EQ(12u, r.msg.payload.size());
    const uint32_t baud = r.msg.payload[4] | (r.msg.payload[5] << 8) |
                          (r.msg.payload[6] << 16) | (static_cast<uint32_t>(r.msg.payload[7]) << 24);
    EXPECT_EQ(500000u, baud);
  }
}

// The adapter's ISO 15765 service has no PASS filter by mask and pattern:
// refused, nothing sent.
TEST_F(ConnectTest, Iso15765PassFilterIsRefused) {
  Start();
  unsigned long ch = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &ch));
  const size_t before = emu_->RecordCount();
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  unsigned long id = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id));
  EXPECT_EQ(before, emu_->RecordCount());
}

}  // namespace
}  // namespace j2534test
