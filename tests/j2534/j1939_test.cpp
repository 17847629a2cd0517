// The SAE J1939 channel through the exports against the emulated adapter:
// transport transfers delivered whole or not at all,
// one owner per adapter port (CAN and J1939 share the CAN port), every
// J1939 write of one frame reaching the adapter (or refused with nothing
// sent), and the adapter's text after a failed connect.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "J2534Harness.h"
#include "emulator/adapter_j1939.h"
#include "../support/PassThruMsg.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using testsupport::Msg;
using testsupport::DataOf;

using tlemu::Bytes;
using tlemu::CanFrame;

constexpr uint8_t kEcu = 0x00;
constexpr uint8_t kUs = 0xF9;  // the application's source address
constexpr uint8_t kOther = 0x33;
constexpr uint8_t kGlobal = 0xFF;
constexpr uint32_t kPgnVin = 0xFEEC;

Bytes IdBytes(uint32_t id) {
  return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

// Seventeen bytes: a 3-packet transfer whose last packet carries 3.
Bytes Body(uint8_t base) {
  Bytes b;
  for (uint8_t i = 0; i < 17; ++i) b.push_back(static_cast<uint8_t>(base + i));
  return b;
}

class J1939ExportsTest : public J2534Test {
 protected:
  void Open() { OpenQuietAdapter(); }
  void OpenJ1939() {
    Open();
    model_->Can().SetOneFrameForm(true);
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &ch_));
    EXPECT_EQ(ch_, 0xF002800Cul);
  }
  long Write(unsigned long channel, PASSTHRU_MSG m, unsigned long timeout = 1000) {
    unsigned long n = 1;
    return pt_.WriteMsgs(channel, &m, &n, timeout);
  }
  std::string LastError() {
    char text[128];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    return std::string(text, strnlen(text, sizeof(text)));
  }
  bool Send(const std::vector<CanFrame>& frames) { return tlemu::SendJ1939Frames(*emu_, frames); }

  // A marker transfer (a BAM from 0x77) sent after a case: everything the
  // case delivered is read before it, so "nothing" needs no long wait.
  static Bytes MarkerBody() { return {'M', 'A', 'R', 'K', 'E', 'R', '-', '0', '1'}; }
  // The messages read before the marker (each: identifier and data).
  std::vector<Bytes> ReadUpToMarker() {
    EXPECT_TRUE(Send(tlemu::BuildBamTransfer(0x77, 0xEF00, MarkerBody())));
    Bytes marker = IdBytes(tlemu::J1939Id(7, 0xEF00, kGlobal, 0x77));
    const Bytes body = MarkerBody();
    marker.insert(marker.end(), body.begin(), body.end());
    std::vector<Bytes> before;
    for (int i = 0; i < 20; ++i) {
      PASSTHRU_MSG m;
      unsigned long n = 1;
      const long r = pt_.ReadMsgs(ch_, &m, &n, 3000);
      if (r != STATUS_NOERROR || n != 1) {
        ADD_FAILURE() << "the marker did not arrive (" << r << ")";
        break;
      }
      if (DataOf(m) == marker) return before;
      before.push_back(DataOf(m));
    }
    return before;
  }
  // The frames of a 3-packet transfer from sa to da (BAM when da is
  // global): TP.CM first, then the packets numbered in `order`.
  static std::vector<CanFrame> Transfer(uint8_t sa, uint8_t da, const Bytes& body,
                                        const std::vector<int>& order) {
    const std::vector<CanFrame> whole = da == kGlobal ? tlemu::BuildBamTransfer(sa, kPgnVin, body)
                                                      : tlemu::BuildRtsTransfer(sa, da, kPgnVin, body);
    std::vector<CanFrame> out = {whole[0]};
    for (int n : order) out.push_back(whole[static_cast<size_t>(n)]);
    return out;
  }
  static Bytes Delivered(uint8_t sa, uint8_t da, const Bytes& body) {
    Bytes out = IdBytes(tlemu::J1939Id(7, kPgnVin, da, sa));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  unsigned long ch_ = 0;
};

// ------------------------------------------------------------ transfers

struct SessionCase {
  const char* name;
  std::vector<int> order;  // packets after the TP.CM
  uint16_t announcedSize;  // 0: the body's
  bool delivered;
};

// The session table: each case fed as a BAM to global and as an RTS to the
// application; the exact bytes or nothing.
TEST_F(J1939ExportsTest, ThreePacketSessionTableDeliversTheExactBytesOrNothing) {
  OpenJ1939();
  // The application sends from F9 (a Request for the VIN): transfers to F9
  // are collected from now on.
  ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00})));
  const SessionCase cases[] = {
      {"in order", {1, 2, 3}, 0, true},
      {"duplicate", {1, 2, 2, 3}, 0, false},
      {"2-1-3", {2, 1, 3}, 0, false},
      {"gap 1-3", {1, 3}, 0, false},
      {"1-3-2-3", {1, 3, 2, 3}, 0, false},
      {"size > N x 7", {1, 2, 3}, 100, false},
  };
  uint8_t base = 0x10;
  for (uint8_t da : {kGlobal, kUs}) {
    for (const SessionCase& c : cases) {
      const std::string what = std::string(c.name) + (da == kGlobal ? " (BAM)" : " (RTS)");
      const Bytes body = Body(base);
      base = static_cast<uint8_t>(base + 0x20);
      std::vector<CanFrame> frames = Transfer(kEcu, da, body, c.order);
      if (c.announcedSize != 0) {
        frames[0] = tlemu::TpCmFrame(kEcu, da, da == kGlobal ? tlemu::kTpCmBam : tlemu::kTpCmRts,
                                     c.announcedSize, 3, kPgnVin);
      }
      ASSERT_TRUE(Send(frames)) << what;
      const std::vector<Bytes> got = ReadUpToMarker();
      if (c.delivered) {
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(got[0], Delivered(kEcu, da, body)) << what;
      } else {
        EXPECT_TRUE(got.empty()) << what << ": " << got.size() << " message(s)";
      }
    }
  }
}

TEST_F(J1939ExportsTest, BamAndRtsInterleavedFromOneSourceArriveEachWhole) {
  OpenJ1939();
  ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00})));
  const Bytes a = Body(0x01);
  const Bytes b = Body(0xA1);
  const std::vector<CanFrame> bam = Transfer(kEcu, kGlobal, a, {1, 2, 3});
  const std::vector<CanFrame> rts = Transfer(kEcu, kUs, b, {1, 2, 3});
  // As J1939-21 allows: both announcements, then the packets alternating.
  std::vector<CanFrame> frames = {bam[0], rts[0]};
  for (size_t i = 1; i <= 3; ++i) {
    frames.push_back(bam[i]);
    frames.push_back(rts[i]);
  }
  ASSERT_TRUE(Send(frames));
  const std::vector<Bytes> got = ReadUpToMarker();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Delivered(kEcu, kGlobal, a));
  EXPECT_EQ(got[1], Delivered(kEcu, kUs, b));
}

TEST_F(J1939ExportsTest, TransfersBetweenTwoOtherNodesAndLateOnesAreNotDelivered) {
  OpenJ1939();
  ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00})));
  // An RTS transfer from 00 to 33: neither is the application.
  ASSERT_TRUE(Send(Transfer(kEcu, kOther, Body(0x40), {1, 2, 3})));
  EXPECT_TRUE(ReadUpToMarker().empty());
  // A BAM whose second packet comes after J1939-21's T1 (750 ms).
  const std::vector<CanFrame> late = Transfer(kEcu, kGlobal, Body(0x60), {1, 2, 3});
  ASSERT_TRUE(Send({late[0], late[1]}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the scenario's own lateness: past T1
  ASSERT_TRUE(Send({late[2], late[3]}));
  EXPECT_TRUE(ReadUpToMarker().empty());
  // The same BAM in time is delivered.
  ASSERT_TRUE(Send(late));
  const std::vector<Bytes> got = ReadUpToMarker();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Delivered(kEcu, kGlobal, Body(0x60)));
}

// ------------------------------------------------------------ writes

struct PgnCase {
  const char* name;
  Bytes data;  // identifier, then the frame's data
};

// Each PGN the channel used to log and drop goes out as one frame, as
// written, and the write returns the frame send's result.
TEST_F(J1939ExportsTest, SingleFramePgnsReachTheAdapterAsFrames) {
  OpenJ1939();
  const PgnCase cases[] = {
      {"Request (59904)", {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00}},
      {"TP.DT", {0x1C, 0xEB, 0x00, kUs, 0x01, 1, 2, 3, 4, 5, 6, 7}},
      {"DM1", {0x18, 0xFE, 0xCA, kUs, 0x00, 0xFF, 0x6E, 0x00, 0x05, 0x01, 0xFF, 0xFF}},
      {"DM2", {0x18, 0xFE, 0xCB, kUs, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
      {"address claim", {0x18, 0xEE, 0xFF, kUs, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80}},
      {"proprietary A", {0x18, 0xEF, 0x00, kUs, 0xAA, 0xBB}},
      {"acknowledgement", {0x18, 0xE8, 0xFF, kUs, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xEC, 0xFE, 0x00}},
      {"software identification", {0x18, 0xFE, 0xDA, kUs, 0x01, 'V', '1', '*'}},
      {"DM15", {0x18, 0xD8, 0x00, kUs, 0x09, 0x09, 0, 0, 0, 0, 0xFF, 0xFF}},
      {"DM16", {0x18, 0xD7, 0x00, kUs, 0x02, 0x11, 0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"no data", {0x18, 0xEA, 0x00, kUs}},
  };
  size_t frames = 0;
  for (const PgnCase& c : cases) {
    ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, c.data))) << c.name;
    ++frames;
    const std::vector<tlemu::RxRecord> sent = On(5, 0x1003);
    ASSERT_EQ(sent.size(), frames) << c.name;
    EXPECT_EQ(sent.back().msg.argument, 0u) << c.name;
    EXPECT_EQ(sent.back().msg.payload, c.data) << c.name;
    ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::HostSingle, frames, testsupport::kHangMs)) << c.name;
    const CanFrame f = model_->Bus().FramesFrom(tlemu::FrameOrigin::HostSingle).back();
    EXPECT_TRUE(f.extended) << c.name;
    EXPECT_EQ(f.J2534Data(), c.data) << c.name;
  }
  // The write reports the adapter's answer to that frame.
  emu_->SetPolicy(0x1003, tlemu::ReplyPolicy::Fail("CAN Port Not Open"));
  EXPECT_EQ(ERR_FAILED, Write(ch_, Msg(J1939_PS, cases[0].data)));
  EXPECT_EQ(LastError(), "CAN Port Not Open");
}

// No write is cut down to a frame: over 8 data bytes (a TP.CM and a DM14
// included) gives ERR_INVALID_MSG and nothing is sent; 260 data bytes never
// go out as 4 (no length is taken modulo 256).
TEST_F(J1939ExportsTest, WritesOverEightDataBytesAreRefusedWithNothingSent) {
  OpenJ1939();
  Bytes tpCm9 = {0x1C, 0xEC, 0xFF, kUs, 0x20, 0x11, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00, 0x00};
  Bytes dm14 = {0x18, 0xD9, 0x00, kUs, 0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12, 0x99};
  Bytes dm1of260 = {0x18, 0xFE, 0xCA, kUs};
  for (int i = 0; i < 260; ++i) dm1of260.push_back(static_cast<uint8_t>(i));
  Bytes tpCm300 = {0x1C, 0xEC, 0xFF, kUs};
  for (int i = 0; i < 300; ++i) tpCm300.push_back(static_cast<uint8_t>(i));
  for (const Bytes& data : {tpCm9, dm14, dm1of260, tpCm300}) {
    EXPECT_EQ(ERR_INVALID_MSG, Write(ch_, Msg(J1939_PS, data))) << data.size() - 4 << " data bytes";
  }
  // Eight data bytes are one frame; it is the first and only one the
  // adapter got (the refused writes, before it, sent nothing).
  const Bytes tpCm8(tpCm9.begin(), tpCm9.end() - 1);
  EXPECT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, tpCm8)));
  const std::vector<tlemu::RxRecord> sent = On(5, 0x1003);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.payload, tpCm8);
  ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::HostSingle, 1, testsupport::kHangMs));
  EXPECT_EQ(model_->Bus().FramesFrom(tlemu::FrameOrigin::HostSingle).size(), 1u);
}

// ------------------------------------------------------------ port owner

// CAN and J1939 both use the adapter's CAN port: the second is refused with
// ERR_CHANNEL_IN_USE and a reason, and leaves the first one's port as it
// was; once the first is disconnected the other connects.
TEST_F(J1939ExportsTest, CanThenJ1939OnOneDeviceTheSecondIsRefused) {
  Open();
  const unsigned long can = ConnectCan(0, 500000);
  unsigned long j1939 = 0;
  EXPECT_EQ(ERR_CHANNEL_IN_USE, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &j1939));
  const std::string why = LastError();
  EXPECT_NE(why.find("CAN channel"), std::string::npos) << why;
  // The CAN channel keeps its port: its frames still go out, and nothing
  // of the refused connect reached the adapter before them.
  PASSTHRU_MSG frame = CanMsg(0x7DF, {0x02, 0x01, 0x00});
  unsigned long n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can, &frame, &n, 1000));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanSend));
  EXPECT_EQ(On(5, 0x1000).size(), 1u);  // only the CAN channel's configure
  EXPECT_EQ(model_->Can().Settings().baudRate, 500000u);
  EXPECT_TRUE(model_->Can().IsOpen());
  // ISO 15765 has a port of its own: it connects beside CAN.
  unsigned long iso = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &iso));
  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(iso));

  // After the CAN channel is gone J1939 connects, and CAN is refused.
  ASSERT_EQ(STATUS_NOERROR, pt_.Disconnect(can));
  model_->Can().SetOneFrameForm(true);
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &j1939));
  EXPECT_EQ(model_->Can().Settings().baudRate, 250000u);
  const size_t configures = On(5, 0x1000).size();
  unsigned long again = 0;
  EXPECT_EQ(ERR_CHANNEL_IN_USE, pt_.Connect(deviceId_, CAN, 0, 500000, &again));
  const std::string why2 = LastError();
  EXPECT_NE(why2.find("SAE J1939 channel"), std::string::npos) << why2;
  ch_ = j1939;
  const size_t frames = On(5, 0x1003).size();
  ASSERT_EQ(STATUS_NOERROR, Write(ch_, Msg(J1939_PS, {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00})));
  EXPECT_EQ(On(5, 0x1003).size(), frames + 1);
  EXPECT_EQ(On(5, 0x1000).size(), configures);
  EXPECT_EQ(model_->Can().Settings().baudRate, 250000u);
  EXPECT_TRUE(model_->Can().IsOpen());
  // A second connect of the same ProtocolID still returns the same channel.
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &again));
  EXPECT_EQ(again, j1939);
  ASSERT_EQ(STATUS_NOERROR, pt_.Disconnect(j1939));
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, CAN, 0, 500000, &again));
}

// ------------------------------------------------------------ connect

// A failed connect leaves the adapter's text for PassThruGetLastError
// (the channel object that got it is discarded). The export reports a
// failed connect as ERR_INVALID_CHANNEL_ID.
TEST_F(J1939ExportsTest, FailedConnectLeavesTheAdaptersText) {
  Open();
  unsigned long channel = 0;
  emu_->SetPolicy(0x1000, tlemu::ReplyPolicy::Fail("CAN Baud Rate Not Supported"));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &channel));
  EXPECT_EQ(LastError(), "CAN Baud Rate Not Supported");
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(deviceId_, ISO15765, 0, 500000, &channel));
  EXPECT_EQ(LastError(), "CAN Baud Rate Not Supported");
  emu_->ClearPolicy(0x1000);
  emu_->SetPolicy(0x1001, tlemu::ReplyPolicy::Fail("CAN Port Open Failed"));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &channel));
  EXPECT_EQ(LastError(), "CAN Port Open Failed");
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(deviceId_, ISO15765, 0, 500000, &channel));
  EXPECT_EQ(LastError(), "CAN Port Open Failed");
  EXPECT_EQ(LastError(), "");  // each text is read once
  emu_->ClearPolicy(0x1001);
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &channel));
  EXPECT_EQ(channel, 0xF002800Cul);
  ASSERT_EQ(STATUS_NOERROR, pt_.Disconnect(channel));
  // With a CAN channel connected (whose queue keeps its reply texts) the
  // reason of a failed connect still comes first.
  ConnectCan();
  emu_->SetPolicy(0x1000, tlemu::ReplyPolicy::Fail("ISO Port Busy"));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(deviceId_, ISO15765, 0, 500000, &channel));
  EXPECT_EQ(LastError(), "ISO Port Busy");
}

}  // namespace
}  // namespace j2534test
