// The ISO 15765, ISO 9141 and J1939 channels through the exports against the
// emulated adapter: bytes on the wire, request/answer exchanges with the
// emulated ECU, read wake-ups, the ISO 9141 shell's results, J1939
// reassembly, DM16/DM15 and hostile frames.
#include <chrono>
#include <cstring>
#include <thread>

#include "J2534Harness.h"
#include "emulator/adapter_iso15765.h"
#include "emulator/adapter_j1939.h"
#include "../support/Timing.h"
#include "../support/PassThruMsg.h"

namespace j2534test {
namespace {

using testsupport::Msg;
using testsupport::DataOf;

using Clock = std::chrono::steady_clock;
using tlemu::Bytes;

using testsupport::ElapsedMs;

uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class ProtocolsTest : public J2534Test {
 protected:
  void Open() { OpenQuietAdapter(); }
  unsigned long Connect(unsigned long protocol, unsigned long baud = 500000) {
    unsigned long channel = 0;
    EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, protocol, 0, baud, &channel));
    return channel;
  }
  long Write(unsigned long channel, PASSTHRU_MSG m, unsigned long timeout) {
    unsigned long n = 1;
    return pt_.WriteMsgs(channel, &m, &n, timeout);
  }
  long Read(unsigned long channel, std::vector<PASSTHRU_MSG>& out, unsigned long& n,
            unsigned long timeout) {
    out.assign(n == 0 ? 1 : n, PASSTHRU_MSG());
    return pt_.ReadMsgs(channel, out.data(), &n, timeout);
  }
  bool WaitOn(uint32_t channel, uint32_t command, size_t n = 1, int timeoutMs = testsupport::kHangMs) {
    return testsupport::WaitUntil([&] { return On(channel, command).size() >= n; }, timeoutMs);
  }
};

// ------------------------------------------------------------ ISO 15765

TEST_F(ProtocolsTest, Iso15765ConnectAndTheWriteOnTheWire) {
  Open();
  const unsigned long ch = Connect(ISO15765);
  EXPECT_EQ(ch, 0xF0020006ul);
  // The missing UseUDSFilter key is written back as set.
  const std::string ini = ReadFile(scratch_ + "/Passthru.ini");
  EXPECT_NE(ini.find("[UDS]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("UseUDSFilter=1"), std::string::npos) << ini;
  const std::vector<tlemu::RxRecord> configure = On(6, 0x1000);
  ASSERT_EQ(configure.size(), 1u);
  EXPECT_EQ(configure[0].msg.payload, (Bytes{41, 0, 42, 0, 0x20, 0xA1, 0x07, 0, 0, 0, 0, 0}));
  ASSERT_EQ(On(6, 0x1001).size(), 1u);
  EXPECT_GT(On(6, 0x1001)[0].seq, configure[0].seq);

  PASSTHRU_MSG m = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x10, 0x01}, 0x40);
  m.Timestamp = 0x01020304;
  ASSERT_EQ(STATUS_NOERROR, Write(ch, m, 1000));
  const std::vector<tlemu::RxRecord> sends = On(6, 0xA0001);
  ASSERT_EQ(sends.size(), 1u);
  // One device message of 54 bytes: the 48-byte header and the six data
  // bytes, read here field by field from the frame itself.
  const Bytes& f = sends[0].frame;
  ASSERT_EQ(f.size(), 54u);
  EXPECT_EQ(Le32(f, 0), 0x45545257u);   // WRTE
  EXPECT_EQ(Le32(f, 4), 0xA0001u);      // command
  EXPECT_EQ(Le32(f, 8), 0xA0001u);      // argument
  EXPECT_EQ(Le32(f, 12), 6u);           // length
  EXPECT_EQ(Le32(f, 20), 6u);           // address
  EXPECT_EQ(Le32(f, 28), 0x40u);        // param1 = TxFlags
  EXPECT_EQ(Le32(f, 32), 0x01020304u);  // param64 = Timestamp
  EXPECT_EQ(Le32(f, 36), 0u);
  EXPECT_EQ(Le32(f, 40), 0u);           // param2 = ExtraDataIndex
  EXPECT_EQ(Le32(f, 44), ~0x45545257u);
  EXPECT_EQ(Bytes(f.begin() + 48, f.end()), (Bytes{0x00, 0x00, 0x07, 0xE0, 0x10, 0x01}));

  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(ch));
  EXPECT_EQ(On(6, 0xA0006).size(), 1u);
  EXPECT_EQ(model_->Iso().CloseCount(), 1u);
}

TEST_F(ProtocolsTest, Iso15765RequestAndAnswersWithTheEmulatedEcu) {
  Open();
  tlemu::IsoRule rule;
  rule.prefix = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};
  rule.openFirst = true;  // an OPEN message the library must ignore
  rule.answers.push_back({{0x00, 0x00, 0x07, 0xE8, 0x7F, 0x22, 0x78}, 0});
  Bytes vin = {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90};
  for (char c : std::string("WDB1234561A123456")) vin.push_back(static_cast<uint8_t>(c));
  rule.answers.push_back({vin, 400});
  model_->Iso().AddRule(rule);
  const unsigned long ch = Connect(ISO15765);

  ASSERT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90}), 1000));
  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 1;
  ASSERT_EQ(STATUS_NOERROR, Read(ch, out, n, 2000));
  ASSERT_EQ(n, 1ul);
  EXPECT_EQ(DataOf(out[0]), (Bytes{0x00, 0x00, 0x07, 0xE8, 0x7F, 0x22, 0x78}));
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(ISO15765));
  EXPECT_EQ(out[0].RxStatus, 0ul);

  // A read of 3 is woken by the one answer that arrives during its wait.
  n = 3;
  const auto start = Clock::now();
  ASSERT_EQ(STATUS_NOERROR, Read(ch, out, n, 3000));
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(1500));  // woken, not the 3 s: load-scaled bound
  ASSERT_EQ(n, 1ul);
  EXPECT_EQ(DataOf(out[0]), vin);
  EXPECT_EQ(out[0].DataSize, 24ul);
}

TEST_F(ProtocolsTest, Iso15765WriteWithTimeoutZeroAndClearRxBuffer) {
  Open();
  const unsigned long ch = Connect(ISO15765);
  const auto start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80}), 0));
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(500));  // no wait: load-scaled bound
  ASSERT_TRUE(model_->Iso().WaitSent(1, testsupport::kHangMs));
  // The next write gets its own answer.
  EXPECT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}), 1000));
  EXPECT_EQ(model_->Iso().Sent().size(), 2u);

  EXPECT_EQ(ERR_INVALID_MSG, Write(ch, Msg(ISO15765, {0x00, 0x07, 0xE0}), 1000));

  tlemu::IsoTpPort::SendMessageToHost(*emu_, {0x00, 0x00, 0x07, 0xE8, 0x01});
  tlemu::IsoTpPort::SendMessageToHost(*emu_, {0x00, 0x00, 0x07, 0xE8, 0x02});
  // A marker: a write's answer comes behind both on the channel's receive path.
  EXPECT_EQ(STATUS_NOERROR, Write(ch, Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}), testsupport::kHangMs));
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr));
  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 1;
  EXPECT_EQ(ERR_BUFFER_EMPTY, Read(ch, out, n, 0));
}

TEST_F(ProtocolsTest, Iso15765FlowControlFilterReachesTheAdapter) {
  Open();
  const unsigned long ch = Connect(ISO15765);
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG fc = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0});
  unsigned long filterId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId));
  const std::vector<tlemu::IsoFilterRecord> filters = model_->Iso().Filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].type, 3u);
  std::vector<tlemu::PackedMsg> records;
  std::string problem;
  ASSERT_TRUE(tlemu::ParsePackedMsgs(filters[0].payload, records, problem)) << problem;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, 16);
  EXPECT_EQ(records[1].data, (Bytes{0x00, 0x00, 0x07, 0xE8}));
  EXPECT_EQ(records[2].kind, 18);
  EXPECT_EQ(records[2].protocol, 6);
  ASSERT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch, filterId));
  EXPECT_EQ(model_->Iso().RemovedFilters(), std::vector<uint32_t>{static_cast<uint32_t>(filterId)});
}

// ------------------------------------------------------------ ISO 9141

TEST_F(ProtocolsTest, Iso9141ConnectsReadsEmptyAndDisconnectsPromptly) {
  Open();
  const uint64_t before = LastSeq();
  unsigned long ch = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO9141, 0, 10400, &ch));
  EXPECT_EQ(ch, 0xF0020003ul);
  // The K-line is not served: the write is refused, with the reason.
  EXPECT_EQ(ERR_NOT_SUPPORTED, Write(ch, Msg(ISO9141, {0x68, 0x6A, 0xF1, 0x01, 0x00}), 100));
  char reason[80] = "";
  EXPECT_EQ(STATUS_NOERROR, pt_.GetLastError(reason));
  EXPECT_NE(std::string(reason).find("K-line"), std::string::npos) << reason;

  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 1;
  EXPECT_EQ(ERR_BUFFER_EMPTY, Read(ch, out, n, 0));
  n = 1;
  auto start = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, Read(ch, out, n, 50));
  EXPECT_GE(ElapsedMs(start), 45);
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(1000));  // lower bound exact, upper load-scaled

  start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(ch));
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(1000));  // promptly: load-scaled bound
  ASSERT_TRUE(WaitOn(3, 0x11004));
  // The disconnect is the marker: nothing reached the adapter before it.
  EXPECT_EQ(SeqBefore(On(3, 0x11004)[0].seq), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bounds the look for a repeat of the disconnect
  EXPECT_EQ(On(3, 0x11004).size(), 1u);  // sent once
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Disconnect(ch));  // the channel is gone
}

// ------------------------------------------------------------ J1939

class J1939ProtocolTest : public ProtocolsTest {
 protected:
  void OpenJ1939() {
    Open();
    model_->Can().SetOneFrameForm(true);
    ch_ = Connect(J1939_PS, 250000);
    EXPECT_EQ(ch_, 0xF002800Cul);
  }
  bool Send(const std::vector<tlemu::CanFrame>& frames) { return tlemu::SendJ1939Frames(*emu_, frames); }
  unsigned long ch_ = 0;
};

TEST_F(J1939ProtocolTest, ConnectDm14RebuildAndFilterPayloadOnTheWire) {
  OpenJ1939();
  ASSERT_EQ(On(5, 0x1000).size(), 1u);
  EXPECT_EQ(On(5, 0x1000)[0].msg.payload, (Bytes{41, 0, 42, 0, 0x90, 0xD0, 0x03, 0, 0, 0, 0, 0}));
  ASSERT_EQ(On(5, 0x1001).size(), 1u);

  // DM14 with the reserved bit clear goes out rebuilt with it set.
  ASSERT_EQ(STATUS_NOERROR,
            Write(ch_, Msg(J1939_PS, {0x18, 0xD9, 0x00, 0xF9, 0x01, 0x22, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}), 1000));
  std::vector<tlemu::RxRecord> frames = On(5, 0x1003);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].msg.argument, 0u);
  EXPECT_EQ(frames[0].msg.payload,
            (Bytes{0x18, 0xD9, 0x00, 0xF9, 0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}));
  const std::vector<tlemu::CanFrame> bus = model_->Bus().FramesFrom(tlemu::FrameOrigin::HostSingle);
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_TRUE(bus[0].extended);
  EXPECT_EQ(bus[0].id, 0x18D900F9u);

  PASSTHRU_MSG mask = Msg(J1939_PS, {0x00, 0xFF, 0xFF, 0x00});
  PASSTHRU_MSG pattern = Msg(J1939_PS, {0x18, 0xFE, 0xCA, 0x00});
  unsigned long filterId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(ch_, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  ASSERT_EQ(On(5, 0x2010).size(), 1u);
  EXPECT_EQ(On(5, 0x2010)[0].msg.argument, 1u);
  EXPECT_EQ(On(5, 0x2010)[0].msg.payload, (Bytes{0x00, 0xCA, 0xFE, 0x18, 0x00, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(model_->Can().Filters().size(), 1u);
  // Stopping it removes it on the adapter.
  ASSERT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(ch_, filterId));
  EXPECT_EQ(On(5, 0x2015).size(), 1u);
  EXPECT_TRUE(model_->Can().Filters().empty());
}

TEST_F(J1939ProtocolTest, FrameSendResults) {
  OpenJ1939();
  const PASSTHRU_MSG bam = Msg(J1939_PS, {0x1C, 0xEC, 0xFF, 0xF9, 0x20, 0x11, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00});
  emu_->SetPolicy(0x1003, tlemu::ReplyPolicy::Fail("CAN Port Not Open"));
  EXPECT_EQ(ERR_FAILED, Write(ch_, bam, 1000));
  char text[80] = {0};
  EXPECT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ(text, "CAN Port Not Open");
  // No reply: ERR_TIMEOUT, and the frame went out once.
  emu_->SetPolicy(0x1003, tlemu::ReplyPolicy::Silent());
  const size_t before = On(5, 0x1003).size();
  EXPECT_EQ(ERR_TIMEOUT, Write(ch_, bam, 1000));
  ASSERT_TRUE(WaitOn(5, 0x1003, before + 1));
  EXPECT_EQ(On(5, 0x1003).size(), before + 1);  // the next write's count shows no late repeat either
  // A damaged frame is sent again until the adapter takes it.
  emu_->SetPolicy(0x1003, tlemu::ReplyPolicy::CrcErrors(2));
  EXPECT_EQ(STATUS_NOERROR, Write(ch_, bam, 1000));
  EXPECT_EQ(On(5, 0x1003).size(), before + 4);
  // A PGN outside the table is not supported and not sent.
  EXPECT_EQ(ERR_NOT_SUPPORTED, Write(ch_, Msg(J1939_PS, {0x18, 0xFE, 0xF1, 0x00, 1, 2}), 1000));
  EXPECT_EQ(On(5, 0x1003).size(), before + 4);
}

TEST_F(J1939ProtocolTest, ApplicationBamAndEcuRtsAreReassembled) {
  OpenJ1939();
  const Bytes bamData = {0x1C, 0xEC, 0xFF, 0xF9, 0x20, 0x11, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00};
  ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, bamData), 1000));
  ASSERT_EQ(On(5, 0x1003).back().msg.payload, bamData);  // sent unchanged
  Bytes body;
  for (uint8_t i = 1; i <= 17; ++i) body.push_back(i);
  std::vector<tlemu::CanFrame> dt = tlemu::BuildBamTransfer(0xF9, 0xEF00, body);
  dt.erase(dt.begin());  // the application's own BAM was the TP.CM
  ASSERT_TRUE(Send(dt));
  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 1;
  ASSERT_EQ(STATUS_NOERROR, Read(ch_, out, n, 2000));
  ASSERT_EQ(n, 1ul);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(J1939_PS));
  // Under the transfer's own identifier (PGN EF00), not its last TP.DT's.
  Bytes expect = tlemu::J1939Frame(tlemu::J1939Id(7, 0xEF00, 0xFF, 0xF9), {}).J2534Data();
  expect.insert(expect.end(), body.begin(), body.end());
  EXPECT_EQ(DataOf(out[0]), expect);

  // An ECU-initiated transfer: RTS from 0x00 to F9, then its TP.DT frames.
  Bytes vin;
  for (char c : std::string("1FUJGLDR9CLBP8834")) vin.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(Send(tlemu::BuildRtsTransfer(0x00, 0xF9, 0xFEEC, vin)));
  n = 2;
  ASSERT_EQ(ERR_TIMEOUT, Read(ch_, out, n, 1000));  // one message of two asked
  ASSERT_EQ(n, 1ul);
  expect = tlemu::J1939Frame(tlemu::J1939Id(7, 0xFEEC, 0xF9, 0x00), {}).J2534Data();
  expect.insert(expect.end(), vin.begin(), vin.end());
  EXPECT_EQ(DataOf(out[0]), expect);
}

TEST_F(J1939ProtocolTest, Dm16BlockAfterDm15CompletedAndDm1Ignored) {
  OpenJ1939();
  tlemu::J1939MemoryEcu(0x00, {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5}).Install(model_->Ecu());
  ASSERT_TRUE(Send({tlemu::Dm1Frame(0x00, {0x00, 0xFF, 0x6E, 0x00, 0x05, 0x01, 0xFF, 0xFF})}));
  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 1;
  EXPECT_EQ(ERR_TIMEOUT, Read(ch_, out, n, 200));  // DM1 is never readable

  ASSERT_EQ(STATUS_NOERROR,
            Write(ch_, Msg(J1939_PS, {0x18, 0xD9, 0x00, 0xF9, 0x09, 0x03, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xFF}), 1000));
  n = 1;
  ASSERT_EQ(STATUS_NOERROR, Read(ch_, out, n, 2000));
  ASSERT_EQ(n, 1ul);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(J1939_PS));
  EXPECT_EQ(DataOf(out[0]), (Bytes{0x18, 0xD8, 0xF9, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Hostile frames: short, sequence 0, sessions above the buffer, DM16 data
// beyond its buffer. Nothing is read or written out of bounds (the
// AddressSanitizer build checks), no transfer is delivered that was not
// announced with a size its packets carry, and the channel keeps working.
TEST_F(J1939ProtocolTest, HostileFramesStayInsideTheBuffers) {
  OpenJ1939();
  ASSERT_TRUE(tlemu::SendJ1939Raw(*emu_, {0x18, 0xFE}));
  ASSERT_TRUE(tlemu::SendJ1939Raw(*emu_, {}));
  std::vector<tlemu::CanFrame> frames;
  frames.push_back(tlemu::TpCmFrame(0x00, 0xFF, 32, 0xFFFF, 0xFF, 0xEF00));
  frames.push_back(tlemu::TpDtFrame(0x00, 0xFF, 0, {1, 2, 3, 4, 5, 6, 7}));
  for (int s = 1; s <= 255; ++s) frames.push_back(tlemu::TpDtFrame(0x00, 0xFF, static_cast<uint8_t>(s), Bytes(7, static_cast<uint8_t>(s))));
  frames.push_back(tlemu::J1939Frame(0x18D7F900, {200, 1, 2}));
  for (int i = 0; i < 60; ++i) frames.push_back(tlemu::J1939Frame(0x18D7F900, Bytes(8, 0x33)));
  frames.push_back(tlemu::Dm15Frame(0x00, 0xF9, 0x7FF, 4));
  ASSERT_TRUE(Send(frames));
  std::vector<PASSTHRU_MSG> out;
  unsigned long n = 2;
  ASSERT_EQ(ERR_TIMEOUT, Read(ch_, out, n, 3000));
  ASSERT_EQ(n, 1ul);  // the 65535-byte session is refused: nothing of it
  EXPECT_EQ(out[0].DataSize, 4ul + 256ul);   // DM16 data, cut to its buffer
  EXPECT_EQ(out[0].Data[4], 1);
  EXPECT_EQ(out[0].Data[6], 0);
}

}  // namespace
}  // namespace j2534test
