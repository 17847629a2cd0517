// What a channel does not do, through the exports against the emulated
// adapter: one misuse table run over every channel kind (CAN, ISO 15765,
// ISO 9141, SAE J1939, ECU simulation); the periodic-interval and
// NULL-filter table run against CAN and ISO 15765 with the same results;
// clears that reach the adapter, and stops after a clear; unwaited
// ISO 15765 writes that keep their own replies; ECU-simulation table
// writes that are refused; foreign ChannelIDs on every export.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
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
using tlemu::Bytes;

enum class Kind { Can, Iso15765, Iso9141, J1939, EcuSim };

const char* Name(Kind k) {
  switch (k) {
    case Kind::Can: return "Can";
    case Kind::Iso15765: return "Iso15765";
    case Kind::Iso9141: return "Iso9141";
    case Kind::J1939: return "J1939";
    case Kind::EcuSim: return "EcuSim";
  }
  return "?";
}

struct KindFacts {
  unsigned long protocol;   // ProtocolID given to PassThruConnect
  unsigned long baud;
  unsigned long channel;    // the ChannelID it gives
  unsigned long msgProtocol;
  unsigned long ownParameter;    // a parameter J2534 defines for the protocol
  unsigned long otherParameter;  // one it does not
  bool rateFixed;                // DATA_RATE can only be confirmed
};

KindFacts Facts(Kind k) {
  switch (k) {
    case Kind::Can: return {CAN, 500000, 0xF0020005, CAN, BIT_SAMPLE_POINT, P1_MAX, true};
    case Kind::Iso15765:
      return {ISO15765, 500000, 0xF0020006, ISO15765, ISO15765_STMIN, P1_MAX, true};
    case Kind::Iso9141: return {ISO9141, 10400, 0xF0020003, ISO9141, P1_MAX, ISO15765_BS, false};
    case Kind::J1939: return {J1939_PS, 250000, 0xF002800C, J1939_PS, SYNC_JUMP_WIDTH, P1_MAX, true};
    case Kind::EcuSim: return {CAN, 500000, 0xF002F002, CAN, BIT_SAMPLE_POINT, ISO15765_BS, true};
  }
  return {};
}

class ChannelTest : public J2534Test {
 protected:
  // Library, adapter, device and one channel of the kind.
  unsigned long Start(Kind kind) {
    if (kind == Kind::EcuSim) RegSetDword(kLibraryKey, "ISO15765_SERVER", 1);
    LoadLibrary();
    StartAdapter(DefaultConfig());
    OpenDevice();
    const KindFacts f = Facts(kind);
    unsigned long ch = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, f.protocol, 0, f.baud, &ch));
    EXPECT_EQ(f.channel, ch);
    if (kind == Kind::Can) {
      EXPECT_TRUE(WaitCommand(tlemu::kCmdCanOpen));
    }
    return ch;
  }
  long Write(unsigned long ch, PASSTHRU_MSG m, unsigned long timeout) {
    unsigned long n = 1;
    return pt_.WriteMsgs(ch, &m, &n, timeout);
  }
  bool WaitOn(uint32_t channel, uint32_t command, size_t n, int timeoutMs = testsupport::kHangMs) {
    return testsupport::WaitUntil([&] { return On(channel, command).size() >= n; }, timeoutMs);
  }
  // A request that is answered (a vendor ioctl on the adapter channel):
  // whatever the library sent before it is recorded before it. Returns its
  // record's sequence number.
  uint64_t Marker() {
    const uint64_t before = LastSeq();
    char out[TL_VENDOR_IOCTL_OUTPUT_SIZE];
    EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, READ_DEVICE_INFO, nullptr, out));
    tlemu::RxRecord r;
    EXPECT_TRUE(WaitCommand(READ_DEVICE_INFO, &r, testsupport::kHangMs, before));
    return r.seq;
  }
  // Nothing reached the adapter after `seq` but the marker.
  void ExpectNothingSentSince(uint64_t seq, const std::string& what) {
    EXPECT_EQ(seq + 1, Marker()) << what;
  }
  static constexpr unsigned long kAdapterChannel = 0xF002F001;
  std::string LastError() {
    char text[80] = "";
    if (pt_.GetLastError(text) != STATUS_NOERROR) return std::string();
    return text;
  }
};

// ------------------------------------------------------------ one misuse table, every kind

class MisuseTest : public ChannelTest, public ::testing::WithParamInterface<Kind> {};

constexpr unsigned long kUntouched = 0xDEADBEEF;

TEST_P(MisuseTest, EveryChannelKindAnswersTheSameMisuseTheStandardWay) {
  const Kind kind = GetParam();
  const KindFacts f = Facts(kind);
  const unsigned long ch = Start(kind);
  const uint64_t before = LastSeq();

  // IoctlIDs 0x00-0x20 that no channel of these kinds serves.
  std::vector<unsigned long> unserved = {0x00, 0x06, CLEAR_FUNCT_MSG_LOOKUP_TABLE,
                                         ADD_TO_FUNCT_MSG_LOOKUP_TABLE,
                                         DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE};
  for (unsigned long id = 0x0F; id <= 0x20; ++id) unserved.push_back(id);
  if (kind != Kind::Iso9141) {
    unserved.push_back(FIVE_BAUD_INIT);
    unserved.push_back(FAST_INIT);
  }
  for (unsigned long id : unserved) {
    unsigned long out = kUntouched;
    EXPECT_EQ(ERR_INVALID_IOCTL_ID, pt_.Ioctl(ch, id, nullptr, &out)) << std::hex << id;
    EXPECT_EQ(kUntouched, out) << std::hex << id;
  }
  if (kind == Kind::Iso9141) {
    // A K-line initialisation cannot go out: not supported, with the reason.
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(ch, FIVE_BAUD_INIT, nullptr, nullptr));
    EXPECT_NE(std::string::npos, LastError().find("K-line"));
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(ch, FAST_INIT, nullptr, nullptr));
  }

  // No voltage source: not supported, output untouched.
  for (unsigned long id : {READ_VBATT, READ_PROG_VOLTAGE}) {
    unsigned long volts = kUntouched;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(ch, id, nullptr, &volts)) << id;
    EXPECT_EQ(kUntouched, volts);
  }

  // NULL lists.
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(ch, GET_CONFIG, nullptr, nullptr));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(ch, SET_CONFIG, nullptr, nullptr));
  SCONFIG_LIST nullList = {2, nullptr};
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(ch, SET_CONFIG, &nullList, nullptr));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(ch, GET_CONFIG, &nullList, nullptr));

  // GET_CONFIG fills every output it reports: the rate in use, LOOPBACK off.
  SCONFIG items[3] = {{DATA_RATE, kUntouched}, {LOOPBACK, kUntouched}, {f.ownParameter, kUntouched}};
  SCONFIG_LIST list = {3, items};
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, GET_CONFIG, &list, nullptr));
  EXPECT_EQ(f.baud, items[0].Value);
  EXPECT_EQ(0ul, items[1].Value);
  EXPECT_NE(kUntouched, items[2].Value);

  // SET_CONFIG of the protocol's parameters is kept and read back.
  SCONFIG set[2] = {{LOOPBACK, 1}, {f.ownParameter, 7}};
  SCONFIG_LIST setList = {2, set};
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, SET_CONFIG, &setList, nullptr));
  items[1].Value = items[2].Value = kUntouched;
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, GET_CONFIG, &list, nullptr));
  EXPECT_EQ(1ul, items[1].Value);
  EXPECT_EQ(7ul, items[2].Value);
  SCONFIG loopbackOff = {LOOPBACK, 0};
  SCONFIG_LIST offList = {1, &loopbackOff};
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, SET_CONFIG, &offList, nullptr));

  // A parameter outside the protocol: refused, nothing set or filled.
  SCONFIG other[2] = {{f.ownParameter, 9}, {f.otherParameter, 1}};
  SCONFIG_LIST otherList = {2, other};
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(ch, SET_CONFIG, &otherList, nullptr));
  other[0].Value = other[1].Value = kUntouched;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(ch, GET_CONFIG, &otherList, nullptr));
  EXPECT_EQ(kUntouched, other[0].Value);
  items[2].Value = kUntouched;
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, GET_CONFIG, &list, nullptr));
  EXPECT_EQ(7ul, items[2].Value);  // the refused list changed nothing

  // Another rate: only where the port does not run at the connect's rate.
  SCONFIG rate = {DATA_RATE, f.baud / 2};
  SCONFIG_LIST rateList = {1, &rate};
  EXPECT_EQ(f.rateFixed ? ERR_NOT_SUPPORTED : STATUS_NOERROR,
            pt_.Ioctl(ch, SET_CONFIG, &rateList, nullptr));

  // Periodic TimeInterval outside 5..65535, on every channel.
  const PASSTHRU_MSG periodic = Msg(f.msgProtocol, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
  for (unsigned long interval : {0ul, 4ul, 65536ul, 0xFFFFFFFFul}) {
    PASSTHRU_MSG m = periodic;
    unsigned long id = kUntouched;
    EXPECT_EQ(ERR_INVALID_TIME_INTERVAL, pt_.StartPeriodicMsg(ch, &m, &id, interval)) << interval;
  }
  ExpectNothingSentSince(before, Name(kind));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, MisuseTest,
                         ::testing::Values(Kind::Can, Kind::Iso15765, Kind::Iso9141, Kind::J1939,
                                           Kind::EcuSim),
                         [](const ::testing::TestParamInfo<Kind>& info) { return Name(info.param); });

// ------------------------------------------------------------ CAN and ISO 15765 alike

class CanAndIsoTest : public ChannelTest, public ::testing::WithParamInterface<Kind> {
 protected:
  uint32_t RouterChannel() const { return GetParam() == Kind::Can ? 5 : 6; }
};

TEST_P(CanAndIsoTest, PeriodicIntervalAndNullFilterTableGiveTheSameResults) {
  const unsigned long ch = Start(GetParam());
  const unsigned long protocol = Facts(GetParam()).msgProtocol;
  PASSTHRU_MSG mask = Msg(protocol, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(protocol, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG fc = Msg(protocol, {0x00, 0x00, 0x07, 0xE0});
  struct FilterRow {
    unsigned long type;
    PASSTHRU_MSG* mask;
    PASSTHRU_MSG* pattern;
    PASSTHRU_MSG* fc;
    long expected;
  };
  const std::vector<FilterRow> filters = {
      {PASS_FILTER, nullptr, &pattern, nullptr, ERR_NULL_PARAMETER},
      {PASS_FILTER, &mask, nullptr, nullptr, ERR_NULL_PARAMETER},
      {PASS_FILTER, nullptr, nullptr, nullptr, ERR_NULL_PARAMETER},
      {FLOW_CONTROL_FILTER, &mask, &pattern, nullptr, ERR_NULL_PARAMETER},
      {FLOW_CONTROL_FILTER, nullptr, &pattern, &fc, ERR_NULL_PARAMETER},
      {FLOW_CONTROL_FILTER, &mask, nullptr, &fc, ERR_NULL_PARAMETER},
      {FLOW_CONTROL_FILTER, nullptr, nullptr, nullptr, ERR_NULL_PARAMETER},
  };
  const uint64_t before = LastSeq();
  for (size_t i = 0; i < filters.size(); ++i) {
    const FilterRow& r = filters[i];
    unsigned long id = 0;
    EXPECT_EQ(r.expected, pt_.StartMsgFilter(ch, r.type, r.mask, r.pattern, r.fc, &id)) << "row " << i;
  }
  PASSTHRU_MSG periodic = Msg(protocol, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
  for (unsigned long interval : {0ul, 4ul, 65536ul, 0xFFFFFFFFul}) {
    unsigned long id = 0;
    EXPECT_EQ(ERR_INVALID_TIME_INTERVAL, pt_.StartPeriodicMsg(ch, &periodic, &id, interval))
        << interval;
  }
  ExpectNothingSentSince(before, "refused filters and periodic messages");

  // The bounds themselves are taken, and the whole filters.
  for (unsigned long interval : {5ul, 65535ul}) {
    unsigned long id = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &periodic, &id, interval)) << interval;
    EXPECT_EQ(STATUS_NOERROR, pt_.StopPeriodicMsg(ch, id));
  }
  unsigned long id = 0;
  // The adapter's ISO 15765 service has no PASS filter by mask and pattern.
  const bool passServed = GetParam() == Kind::Can;
  EXPECT_EQ(passServed ? STATUS_NOERROR : ERR_NOT_SUPPORTED,
            pt_.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &id));
  EXPECT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &id));
  EXPECT_EQ(passServed ? 2u : 1u, On(RouterChannel(), tlemu::kCmdCanFilter).size());
}

TEST_P(CanAndIsoTest, ClearsStopEveryFilterAndPeriodicMessageOnTheAdapter) {
  const unsigned long ch = Start(GetParam());
  const uint32_t router = RouterChannel();
  const unsigned long protocol = Facts(GetParam()).msgProtocol;
  PASSTHRU_MSG mask = Msg(protocol, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(protocol, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG fc = Msg(protocol, {0x00, 0x00, 0x07, 0xE0});
  unsigned long f1 = 0, f2 = 0, p1 = 0, p2 = 0;
  // A PASS filter where the adapter has one (not on its ISO 15765 service).
  const unsigned long firstType = GetParam() == Kind::Can ? PASS_FILTER : FLOW_CONTROL_FILTER;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch, firstType, &mask, &pattern, &fc, &f1));
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &f2));
  PASSTHRU_MSG periodic = Msg(protocol, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &periodic, &p1, 100));
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &periodic, &p2, 200));

  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  ASSERT_TRUE(WaitOn(router, tlemu::kCmdCanFilterRemove, 2));
  std::vector<uint32_t> removed;
  for (const tlemu::RxRecord& r : On(router, tlemu::kCmdCanFilterRemove)) removed.push_back(r.msg.argument);
  std::sort(removed.begin(), removed.end());
  std::vector<uint32_t> started = {static_cast<uint32_t>(f1), static_cast<uint32_t>(f2)};
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, removed);

  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr));
  ASSERT_TRUE(WaitOn(router, tlemu::kCmdCanPeriodicStop, 2));
  std::vector<uint32_t> stopped;
  for (const tlemu::RxRecord& r : On(router, tlemu::kCmdCanPeriodicStop)) stopped.push_back(r.msg.argument);
  std::sort(stopped.begin(), stopped.end());
  std::vector<uint32_t> periodics = {static_cast<uint32_t>(p1), static_cast<uint32_t>(p2)};
  std::sort(periodics.begin(), periodics.end());
  EXPECT_EQ(periodics, stopped);

  // What the clear stopped is forgotten: a stop afterwards sends nothing and
  // returns 0 (an unknown ID); a second clear has nothing to stop.
  const uint64_t before = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, f1));
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr));
  ExpectNothingSentSince(before, "after the clears");
}

INSTANTIATE_TEST_SUITE_P(CanAndIso, CanAndIsoTest, ::testing::Values(Kind::Can, Kind::Iso15765),
                         [](const ::testing::TestParamInfo<Kind>& info) { return Name(info.param); });

// ------------------------------------------------------------ ISO 15765

TEST_F(ChannelTest, Iso15765ClearThatFailsKeepsWhatItDidNotStop) {
  const unsigned long ch = Start(Kind::Iso15765);
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG fc = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0});
  unsigned long filters[2] = {0, 0}, periodics[2] = {0, 0};
  PASSTHRU_MSG periodic = Msg(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(STATUS_NOERROR,
              pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filters[i]));
    ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(ch, &periodic, &periodics[i], 100));
  }

  // The adapter stops the first of each and refuses the second.
  emu_->SetPolicy(tlemu::kCmdCanFilterRemove,
                  tlemu::ReplyPolicy::After(1, tlemu::ReplyPolicy::Fail("filter busy")));
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStop,
                  tlemu::ReplyPolicy::After(1, tlemu::ReplyPolicy::Fail("periodic busy")));
  EXPECT_EQ(ERR_FAILED, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  EXPECT_EQ(ERR_FAILED, pt_.Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr));
  ASSERT_EQ(2u, On(6, tlemu::kCmdCanFilterRemove).size());
  ASSERT_EQ(2u, On(6, tlemu::kCmdCanPeriodicStop).size());
  const uint32_t stoppedFilter = On(6, tlemu::kCmdCanFilterRemove)[0].msg.argument;
  const uint32_t runningFilter = On(6, tlemu::kCmdCanFilterRemove)[1].msg.argument;
  const uint32_t runningPeriodic = On(6, tlemu::kCmdCanPeriodicStop)[1].msg.argument;
  emu_->ResetPolicies();

  // The stopped filter is forgotten: its stop is of an unknown ID, 0 and
  // nothing sent.
  uint64_t before = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, stoppedFilter));
  ExpectNothingSentSince(before, "stop of the filter the clear stopped");
  // What the adapter refused to stop is still known: each stop reaches it.
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, runningFilter));
  EXPECT_EQ(STATUS_NOERROR, pt_.StopPeriodicMsg(ch, runningPeriodic));
  ASSERT_EQ(3u, On(6, tlemu::kCmdCanFilterRemove).size());
  EXPECT_EQ(runningFilter, On(6, tlemu::kCmdCanFilterRemove)[2].msg.argument);
  ASSERT_EQ(3u, On(6, tlemu::kCmdCanPeriodicStop).size());
  EXPECT_EQ(runningPeriodic, On(6, tlemu::kCmdCanPeriodicStop)[2].msg.argument);
  // Stopped now: nothing is left to stop.
  before = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, runningFilter));
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr));
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr));
  ExpectNothingSentSince(before, "after the stops");
}

TEST_F(ChannelTest, Iso15765UnwaitedWriteAnsweredLateKeepsItsReply) {
  const unsigned long ch = Start(Kind::Iso15765);
  // The first write's reply comes more than 2 s after the write (the time
  // the channel once looked out for it), within the time a request keeps
  // its place for its reply.
  emu_->HoldReplies(tlemu::kCmdIsoSend, 1, 2300);
  ASSERT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}), 0));
  ASSERT_TRUE(WaitOn(6, tlemu::kCmdIsoSend, 1));
  // The waited write is refused; the late OKAY that comes before its FAIL
  // belongs to the first write.
  emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::Fail("reset refused"));
  EXPECT_EQ(ERR_FAILED, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x11, 0x01}), 1000));
  EXPECT_EQ("reset refused", LastError());
}

// A damaged-frame report that names no command (argument 0) is about the
// frame sent last, while no reply came since. The reset waits for the first
// write's place (nothing armed): the report is about the first write, sent
// last and unanswered, which goes out again; the reset goes out once, after
// that write's place ended.
TEST_F(ChannelTest, Iso15765UnnamedDamagedReportRepeatsTheUnwaitedWriteSentLast) {
  const unsigned long ch = Start(Kind::Iso15765);
  const Bytes unwaited = {0x00, 0x00, 0x07, 0xE0, 0x10, 0x03};
  const Bytes waited = {0x00, 0x00, 0x07, 0xE0, 0x11, 0x01};  // an ECU reset
  emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::Silent());
  ASSERT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, unwaited), 0));
  ASSERT_TRUE(WaitOn(6, tlemu::kCmdIsoSend, 1));

  // The reset waits for the first write's reply before it is sent.
  emu_->ClearPolicy(tlemu::kCmdIsoSend);
  std::future<long> armed = std::async(std::launch::async, [&] {
    return Write(ch, Msg(ISO15765, waited), 10000);
  });
  emu_->Send(tlemu::MakeMessage(tlemu::kTagFail, 0xFFF0, 0, 6, std::string("Data Frame CRC Error")));
  ASSERT_TRUE(WaitOn(6, tlemu::kCmdIsoSend, 3));
  EXPECT_EQ(STATUS_NOERROR, armed.get());
  const std::vector<tlemu::RxRecord> sends = On(6, tlemu::kCmdIsoSend);
  ASSERT_EQ(3u, sends.size());
  EXPECT_EQ(unwaited, sends[0].msg.payload);
  EXPECT_EQ(unwaited, sends[1].msg.payload);  // again: the report was about it
  EXPECT_EQ(waited, sends[2].msg.payload);    // the reset once, after the first one's place
}

// A damaged-frame report without a command when the request sent last was
// answered already: it is about no request the library can tell. Nothing
// goes out again, and the report is not lost: its text is the channel's
// next PassThruGetLastError.
TEST_F(ChannelTest, Iso15765UnnamedDamagedReportAfterAnAnswerRepeatsNothingAndIsKept) {
  const unsigned long ch = Start(Kind::Iso15765);
  ASSERT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}), 1000));
  emu_->Send(tlemu::MakeMessage(tlemu::kTagFail, 0xFFF0, 0, 6, std::string("Data Frame CRC Error")));
  std::string text;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    text = LastError();
    return !text.empty();
  }));
  EXPECT_EQ("Data Frame CRC Error", text);
  AdapterMarker();
  EXPECT_EQ(1u, On(6, tlemu::kCmdIsoSend).size());
}

// ------------------------------------------------------------ ECU simulation table writes

TEST_F(ChannelTest, EcuSimTableWritesThatAreNotStoredAreRefused) {
  const unsigned long ch = Start(Kind::EcuSim);
  auto tableWrite = [&](unsigned long sid, unsigned long did, unsigned long rxStatus,
                        unsigned long size) {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof(m));
    std::memset(m.Data, 'A', sizeof(m.Data));  // old contents a write must not use
    m.ProtocolID = sid;
    m.TxFlags = did;
    m.RxStatus = rxStatus;
    m.DataSize = size;
    unsigned long n = 1;
    return pt_.WriteMsgs(ch, &m, &n, 100);
  };
  auto readF40D = [&] {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof(m));
    m.ProtocolID = 0x22;
    m.TxFlags = 0xF40D;
    unsigned long n = 1;
    EXPECT_EQ(STATUS_NOERROR, pt_.ReadMsgs(ch, &m, &n, 0));
    return Bytes(m.Data, m.Data + m.DataSize);
  };
  const Bytes speed = readF40D();
  const std::string table = ReadFile(scratch_ + "/ECU_Sim_DID.xml");

  EXPECT_EQ(ERR_NOT_SUPPORTED, tableWrite(0x99, 0xF40D, 2, 1));       // service not kept
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(ERR_INVALID_MSG, tableWrite(0x22, 0xF40D, 2, 300));       // above 256 bytes
  EXPECT_EQ(ERR_FAILED, tableWrite(0x22, 0x1234, 2, 1));              // no such row
  EXPECT_EQ(ERR_NOT_SUPPORTED, tableWrite(0x22, 0xF40D, 7, 1));       // not understood
  EXPECT_EQ(ERR_INVALID_MSG, tableWrite(0x22, 0, 1, 0));              // add a row of nothing
  EXPECT_EQ(speed, readF40D());
  EXPECT_EQ(table, ReadFile(scratch_ + "/ECU_Sim_DID.xml"));          // no row added

  EXPECT_EQ(STATUS_NOERROR, tableWrite(0x22, 0xF40D, 2, 256));        // the limit is taken
  EXPECT_EQ(Bytes(256, 'A'), readF40D());
}

// ------------------------------------------------------------ foreign ChannelIDs

TEST_F(ChannelTest, ForeignChannelIdsOnEveryExport) {
  Start(Kind::Can);
  const uint64_t before = LastSeq();
  // Stub (0xF003....), CH32V307 (0xF001....) and unknown device types: no
  // device object exists for any of them.
  for (unsigned long id : {0xF0030005ul, 0xF003F001ul, 0xF0010005ul, 0xF001F001ul, 0xF0040005ul}) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    PASSTHRU_MSG m = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
    unsigned long n = 1;
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.ReadMsgs(id, &m, &n, 0));
    n = 1;
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.WriteMsgs(id, &m, &n, 0));
    unsigned long msgId = 0;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StartPeriodicMsg(id, &m, &msgId, 100));
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StopPeriodicMsg(id, 1));
    PASSTHRU_MSG mask = CanMsg(0x7FF, {}), pattern = CanMsg(0x7E8, {});
    unsigned long filterId = 0;
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.StartMsgFilter(id, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.StopMsgFilter(id, 1));
    unsigned long volts = kUntouched;
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Ioctl(id, READ_VBATT, nullptr, &volts));
    EXPECT_EQ(kUntouched, volts);
    char out[TL_VENDOR_IOCTL_OUTPUT_SIZE] = "untouched";
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Ioctl(id, READ_DEVICE_INFO, nullptr, out));
    EXPECT_STREQ("untouched", out);
    EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Disconnect(id));
  }
  ExpectNothingSentSince(before, "foreign ChannelIDs");
}

}  // namespace
}  // namespace j2534test
