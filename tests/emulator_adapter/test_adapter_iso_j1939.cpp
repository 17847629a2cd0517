// The adapter model's ISO 15765 port (channel 6) and its J1939 side
// (one-frame form of channel 5, scripted sequences), driven over the
// pseudo-terminal by the minimal host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "emulator/adapter_cli.h"
#include "emulator/adapter_j1939.h"
#include "adapter_fixture.h"
#include "host_port.h"

using namespace tlemu;
using tltest::AdapterOnPty;
using tltest::B;
using tltest::HostPort;

namespace {

// The fixture's CAN configuration payload. Tests send it with 0x1000 before 0x1001 on each port.
Bytes Config(uint32_t baud) { return tltest::CanConfigPayload(baud); }

class IsoJ1939ModelTest : public AdapterOnPty {
 protected:
  void SetUp() override { Start(); }
};

// ------------------------------------------------------------ ISO 15765 port

TEST_F(IsoJ1939ModelTest, IsoPortNeedsOpenAndRecordsWholeMessages) {
  // Sending before the port is open is refused.
  Message r = Call(kCmdIsoSend, kCmdIsoSend, 6, B({0, 0, 7, 0xE0, 0x10, 0x01}));
  // The refusal carries address 0xF0020006, the same value the OPEN message for channel 6 carries
  // in the next test.
  EXPECT_EQ(r.tag, kTagFail);
  EXPECT_EQ(r.address, 0xF0020006u);

  EXPECT_EQ(Call(0x1000, 0, 6, Config(500000)).tag, kTagOkay);
  EXPECT_EQ(Call(0x1001, 0, 6).tag, kTagOkay);
  EXPECT_EQ(model->Iso().Settings().baudRate, 500000u);

  // The payload's first four bytes hold identifier 0x000007E0, and the rest is the message data.
  Message req = HostPort::Request(kCmdIsoSend, kCmdIsoSend, 6, B({0, 0, 7, 0xE0, 0x10, 0x01}));
  // The model records param1 as txFlags, param64 as timestamp and param2 as extraDataIndex, as
  // checked below.
  req.param1 = 0x40;
  req.param64 = 1234;
  req.param2 = 6;
  ASSERT_TRUE(host->Call(req, r));
  EXPECT_EQ(r.tag, kTagOkay);
  EXPECT_EQ(r.command, kCmdIsoSend);
  EXPECT_TRUE(r.payload.empty());
  const std::vector<IsoSent> sent = model->Iso().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].txFlags, 0x40u);
  EXPECT_EQ(sent[0].timestamp, 1234u);
  EXPECT_EQ(sent[0].extraDataIndex, 6u);
  EXPECT_EQ(sent[0].data, B({0, 0, 7, 0xE0, 0x10, 0x01}));

  // Messages shorter than the identifier are refused; close ends the port.
  EXPECT_EQ(Call(kCmdIsoSend, kCmdIsoSend, 6, B({0, 0, 7})).tag, kTagFail);
  EXPECT_EQ(Call(kCmdIsoClose, 0, 6).tag, kTagOkay);
  EXPECT_FALSE(model->Iso().IsOpen());
}

TEST_F(IsoJ1939ModelTest, IsoEcuAnswersAfterTheReplyInOrderWithDelaysAndOpenFirst) {
  // The rule fires on a request that starts with these bytes. openFirst makes an OPEN message come
  // before its answers. The answers follow in order, the second after a delay of 150.
  IsoRule rule;
  rule.prefix = B({0, 0, 7, 0xE0, 0x22});
  rule.openFirst = true;
  rule.answers.push_back(IsoAnswer{B({0, 0, 7, 0xE8, 0x7F, 0x22, 0x78}), 0});
  rule.answers.push_back(IsoAnswer{B({0, 0, 7, 0xE8, 0x62, 0xF1, 0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 150});
  model->Iso().AddRule(rule);
  Call(0x1000, 0, 6, Config(500000));
  Call(0x1001, 0, 6);

  ASSERT_TRUE(host->Send(HostPort::Request(kCmdIsoSend, kCmdIsoSend, 6, B({0, 0, 7, 0xE0, 0x22, 0xF1, 0x90}))));
  const auto start = std::chrono::steady_clock::now();
  std::vector<Message> got;
  for (int i = 0; i < 4; ++i) {
    Message m;
    ASSERT_TRUE(host->Receive(m, 2000)) << "message " << i;
    got.push_back(m);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got[0].tag, kTagOkay);  // the reply comes first
  EXPECT_EQ(got[1].tag, kTagOpen);
  EXPECT_EQ(got[1].address, 0xF0020006u);
  EXPECT_EQ(got[2].tag, kTagWrte);
  EXPECT_EQ(got[2].command, kCmdIsoReceived);
  EXPECT_EQ(got[2].payload, B({0, 0, 7, 0xE8, 0x7F, 0x22, 0x78}));
  // Four identifier bytes, plus 62 F1 90, plus nine data bytes give 16.
  EXPECT_EQ(got[3].payload.size(), 16u);
  // A margin of 10 under the second answer's delay of 150.
  EXPECT_GE(ms, 140);
}

TEST_F(IsoJ1939ModelTest, IsoFiltersAndPeriodicsAreRecorded) {
  Call(0x1000, 0, 6, Config(500000));
  Call(0x1001, 0, 6);
  // Argument 1 with eight zero bytes is accepted, but eight 0x01 bytes are refused. Argument 3
  // takes a PackMsg filter, accepted for 6 and refused for 5.
  EXPECT_EQ(Call(0x2010, 1, 6, Bytes(8, 0)).tag, kTagOkay);
  EXPECT_EQ(Call(0x2010, 1, 6, Bytes(8, 1)).tag, kTagFail);
  const Bytes fc = PackMsg(6, kKindMask, 6, 0, 0, 0, B({0xFF, 0xFF, 0xFF, 0xFF})) ;
  EXPECT_EQ(Call(0x2010, 3, 6, fc).tag, kTagOkay);
  EXPECT_EQ(Call(0x2010, 3, 6, PackMsg(5, kKindMask, 5, 0, 0, 0, B({1, 2, 3, 4}))).tag, kTagFail);
  // Removing 77 answers OKAY and is recorded, while both added filters remain.
  EXPECT_EQ(Call(0x2015, 77, 6).tag, kTagOkay);
  EXPECT_EQ(model->Iso().Filters().size(), 2u);
  EXPECT_EQ(model->Iso().RemovedFilters(), std::vector<uint32_t>{77});
  EXPECT_EQ(Call(0x2012, 9, 6, B({0, 0, 7, 0xE0, 0x3E, 0x80})).tag, kTagOkay);
  EXPECT_EQ(model->Iso().Periodics().count(9), 1u);
  // The periodic with id 9 stops once; a second stop of the same id fails.
  EXPECT_EQ(Call(0x2013, 9, 6).tag, kTagOkay);
  EXPECT_EQ(Call(0x2013, 9, 6).tag, kTagFail);
}

// ------------------------------------------------------------ J1939

TEST_F(IsoJ1939ModelTest, J1939BuildersMakeTheStandardBytes) {
  // Priority 6 shifted left 26 gives 0x18000000, the PGN fills the next 16 bits and the source
  // fills the low byte. For PGN 0xEC00 the destination 0xFF replaces the low PGN byte (1CECFFF9).
  // For 0xFECA the destination is dropped and CA is kept.
  EXPECT_EQ(J1939Id(6, 0xFECA, 0xFF, 0x00), 0x18FECA00u);
  EXPECT_EQ(J1939Id(6, 0xD900, 0x00, 0xF9), 0x18D900F9u);
  EXPECT_EQ(J1939Id(7, 0xEC00, 0xFF, 0xF9), 0x1CECFFF9u);

  // Sixteen bytes make packets of 7, 7 and 2 plus the announcement, four frames in all. The
  // announcement holds 0x20, size 0x0010 little-endian, 3 packets, 0xFF and PGN EF00 in three
  // little-endian bytes.
  const std::vector<CanFrame> bam = BuildBamTransfer(0xF9, 0xEF00, Bytes(16, 0xAB));
  ASSERT_EQ(bam.size(), 4u);
  EXPECT_EQ(bam[0].id, 0x1CECFFF9u);
  EXPECT_EQ(bam[0].data, B({0x20, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00}));
  EXPECT_EQ(bam[1].id, 0x1CEBFFF9u);
  // Packet 3 carries the last 16 - 14 = 2 bytes, padded with 0xFF.
  EXPECT_EQ(bam[3].data, B({3, 0xAB, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // Seventeen bytes need three packets. Identifier 0x1CECF900 puts 0xF9 in the destination byte
  // and 0x00 as source, so the first argument is the source.
  const std::vector<CanFrame> rts = BuildRtsTransfer(0x00, 0xF9, 0xFEEC, Bytes(17, 1));
  EXPECT_EQ(rts[0].id, 0x1CECF900u);
  EXPECT_EQ(rts[0].data, B({0x10, 0x11, 0x00, 0x03, 0x03, 0xEC, 0xFE, 0x00}));

  // DM15: length 0x101, status 4 -> byte 1 = (1 << 5) | (4 << 1) | 1.
  EXPECT_EQ(Dm15Frame(0x00, 0xF9, 0x101, 4, 0x123456, 7, 0x1234).data,
            B({0x01, 0x29, 0x56, 0x34, 0x12, 0x07, 0x34, 0x12}));
  // In the DM15 above, 0x123456 and 0x1234 appear little-endian. Here nine bytes split over two
  // frames, and the second frame carries 8 and 9 with 0xFF padding.
  const std::vector<CanFrame> dm16 = BuildDm16Frames(0x00, 0xF9, B({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(dm16.size(), 2u);
  EXPECT_EQ(dm16[0].id, 0x18D7F900u);
  EXPECT_EQ(dm16[1].data, B({2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(IsoJ1939ModelTest, J1939FramesTravelInTheOneFrameForm) {
  // Each CAN frame now travels as its own kCmdRxFrames message: four big-endian identifier bytes,
  // then eight data bytes.
  model->Can().SetOneFrameForm(true);
  J1939MemoryEcu(0x00, B({0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5})).Install(model->Ecu());
  Call(0x1000, 0, 5, Config(250000));
  Call(0x1001, 0, 5);
  // A J1939 frame goes out with argument 0 and no TxFlags: 29-bit.
  Message r = Call(0x1003, 0, 5, B({0x18, 0xD9, 0x00, 0xF9, 0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}));
  EXPECT_EQ(r.tag, kTagOkay);
  // The host's frame went out extended, with identifier 0x18D900F9 taken from the payload's first
  // four bytes.
  const std::vector<CanFrame> sentFrames = model->Bus().FramesFrom(FrameOrigin::HostSingle);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_TRUE(sentFrames[0].extended);
  EXPECT_EQ(sentFrames[0].id, 0x18D900F9u);

  // The ECU answers DM15 proceed, two DM16 frames, DM15 completed; each is
  // its own 0x1007 message [identifier][data].
  std::vector<Message> frames;
  for (int i = 0; i < 4; ++i) {
    Message m;
    ASSERT_TRUE(host->ReceiveIf([](const Message& x) { return x.command == kCmdRxFrames; }, m, 2000));
    frames.push_back(m);
  }
  // This is DM15 from 0x00 to 0xF9. Byte 0 is 9, the ECU's memory size, and byte 1 is 0x01, status
  // 0. The DM16 frames start with their byte count: 7, then 2.
  EXPECT_EQ(frames[0].payload, B({0x18, 0xD8, 0xF9, 0x00, 0x09, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(frames[1].payload, B({0x18, 0xD7, 0xF9, 0x00, 7, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3}));
  EXPECT_EQ(frames[2].payload, B({0x18, 0xD7, 0xF9, 0x00, 2, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(frames[3].payload[5], 0x09);  // status 4 in bits 1-3

  // Scripted frames and raw payloads go out as given.
  ASSERT_TRUE(SendJ1939Frames(emu, {Dm1Frame(0x00, B({0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}))}));
  ASSERT_TRUE(SendJ1939Raw(emu, B({0x18, 0xFE})));
  Message m;
  ASSERT_TRUE(host->ReceiveIf([](const Message& x) { return x.command == kCmdRxFrames; }, m, 2000));
  // The DM1 frame arrives first, with identifier bytes 18 FE CA, which is PGN 0xFECA.
  EXPECT_EQ(m.payload[0], 0x18);
  EXPECT_EQ(m.payload[1], 0xFE);
  EXPECT_EQ(m.payload[2], 0xCA);
  ASSERT_TRUE(host->ReceiveIf([](const Message& x) { return x.command == kCmdRxFrames; }, m, 2000));
  // The two raw bytes arrive unchanged, with no padding added.
  EXPECT_EQ(m.payload, B({0x18, 0xFE}));
}

// The command-line program's defaults: --j1939 switches the frame form and
// adds the DM14 memory ECU; the ISO 15765 port answers the engine ECU's
// requests.
TEST(IsoJ1939Cli, J1939OptionAndDefaultIsoAnswers) {
  std::vector<std::string> args = {"prog", "--j1939"};
  std::vector<char*> argv;
  // argv points into the strings in args, which must outlive it. Parsing starts at index 1, after
  // the program name.
  for (std::string& a : args) argv.push_back(&a[0]);
  AdapterCliOptions o;
  std::string error;
  int i = 1;
  ASSERT_TRUE(ParseAdapterOption(static_cast<int>(argv.size()), argv.data(), i, o, error));
  ASSERT_TRUE(error.empty());
  EXPECT_TRUE(o.j1939);
  Emulator emu;
  std::shared_ptr<AdapterModel> model = InstallAdapter(emu, o, error);
  ASSERT_NE(model, nullptr) << error;
  const std::string path = emu.StartPty();
  HostPort host(path);
  ASSERT_TRUE(host.ok());
  Message r;
  ASSERT_TRUE(host.Call(HostPort::Request(0x1000, 0, 5, Config(250000)), r));
  ASSERT_TRUE(host.Call(HostPort::Request(0x1001, 0, 5), r));
  ASSERT_TRUE(host.Call(HostPort::Request(0x1003, 0, 5, B({0x18, 0xD9, 0x00, 0xF9, 0x12, 0x03, 0, 0, 0, 0, 0xFF, 0xFF})), r));
  EXPECT_EQ(r.tag, kTagOkay);
  Message m;
  ASSERT_TRUE(host.ReceiveIf([](const Message& x) { return x.command == kCmdRxFrames; }, m, 2000));
  EXPECT_EQ(Bytes(m.payload.begin(), m.payload.begin() + 4), B({0x18, 0xD8, 0xF9, 0x00}));  // DM15

  ASSERT_TRUE(host.Call(HostPort::Request(0x1000, 0, 6, Config(500000)), r));
  ASSERT_TRUE(host.Call(HostPort::Request(0x1001, 0, 6), r));
  ASSERT_TRUE(host.Call(HostPort::Request(kCmdIsoSend, kCmdIsoSend, 6, B({0, 0, 7, 0xE0, 0x22, 0xF1, 0x90})), r));
  ASSERT_TRUE(host.ReceiveIf([](const Message& x) { return x.command == kCmdIsoReceived; }, m, 2000));
  EXPECT_EQ(m.payload, B({0, 0, 7, 0xE8, 0x7F, 0x22, 0x78}));
  ASSERT_TRUE(host.ReceiveIf([](const Message& x) { return x.command == kCmdIsoReceived; }, m, 2000));
  // Four identifier bytes, 62 F1 90 and seventeen data bytes.
  EXPECT_EQ(m.payload.size(), 4u + 3u + 17u);
  emu.Stop();
}

}  // namespace
