// The ECU simulation through the J2534 exports with ISO15765_SERVER set: a
// tester on the emulated bus reads from the simulated ECU through the
// plug-in, multi-frame both ways; the DID table through the channel (also
// a row added on a full disk); and
// closing while an answer frame is left unanswered.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../support/FileWriterSupport.h"
#include "../j2534/J2534Harness.h"
#include "emulator/ecu_tester.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class EcuSimExportsTest : public J2534Test {
 protected:
  void WriteRegistry() override {
    J2534Test::WriteRegistry();
    RegSetDword(kLibraryKey, "ISO15765_SERVER", 1);
  }
  void TearDown() override {
    J2534Test::TearDown();
    if (plugin_ != nullptr) dlclose(plugin_);
  }
  // Library, plug-in beside the "host program", tester and adapter.
  void Start(bool withPlugin = true) {
    LoadLibrary();
    if (withPlugin) {
      boost::filesystem::create_directories(scratch_ + "/ECU_DLL");
      const std::string path = scratch_ + "/ECU_DLL/ISO_14229.dll";
      boost::filesystem::copy_file(outDir_ + "/libecusim_test_plugin.so", path);
      plugin_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(nullptr, plugin_);
      callCount_ = reinterpret_cast<int (*)()>(dlsym(plugin_, "TestPluginCallCount"));
      call_ = reinterpret_cast<int (*)(int, uint8_t*, int)>(dlsym(plugin_, "TestPluginCall"));
      ASSERT_NE(nullptr, callCount_);
    }
    tester_ = std::make_shared<tlemu::EcuTesterBus>();
    emu_->AddExtension(tester_);
    StartAdapter(DefaultConfig());
    OpenDevice();
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, CAN, 0, 500000, &channel_));
    EXPECT_EQ(0xF002F002ul, channel_);
  }
  Bytes PluginCall(int i) {
    Bytes b(5000);
    const int n = call_(i, b.data(), static_cast<int>(b.size()));
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }

  void* plugin_ = nullptr;
  int (*callCount_)() = nullptr;
  int (*call_)(int, uint8_t*, int) = nullptr;
  std::shared_ptr<tlemu::EcuTesterBus> tester_;
  unsigned long channel_ = 0;
};

TEST_F(EcuSimExportsTest, TesterReadsThroughThePluginMultiFrameBothWays) {
  Start();
  // The port was configured and opened: pins 0, baud rate, flags.
  EXPECT_TRUE(tester_->PortOpen());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0x20, 0xA1, 0x07, 0x00, 0, 0, 0, 0}), tester_->ConfigurePayload());

  // A 103-byte request in 15 frames, answered in one.
  Bytes write = {0x2E, 0xF1, 0x90};
  for (int i = 0; i < 100; ++i) write.push_back(static_cast<uint8_t>(0xA0 + i));
  ASSERT_TRUE(tester_->SendRequest(write));
  Bytes answer;
  ASSERT_TRUE(tester_->WaitAnswer(answer));
  EXPECT_EQ((Bytes{0x6E, 0xF1, 0x90}), answer);
  ASSERT_EQ(1, callCount_());
  EXPECT_EQ(write, PluginCall(0));

  // A 100-byte answer to a single frame, with the tester asking for blocks
  // of 4 frames 5 ms apart.
  tester_->SetFlowControl(4, 5);
  ASSERT_TRUE(tester_->SendRequest({0x22, 0x01, 0x02}));
  ASSERT_TRUE(tester_->WaitAnswer(answer));
  ASSERT_EQ(100u, answer.size());
  EXPECT_EQ((Bytes{0x62, 0x01, 0x02, 0x00, 0x01}), Bytes(answer.begin(), answer.begin() + 5));
  EXPECT_EQ(96, answer.back());
  // The library's frames of that answer: first frame, 14 consecutive frames
  // 0x21..0x2E, all on 0x7E8.
  std::vector<tlemu::EcuTesterBus::BusFrame> frames = tester_->LibraryFrames();
  std::vector<tlemu::EcuTesterBus::BusFrame> tail(frames.end() - 15, frames.end());
  EXPECT_EQ(0x10, tail[0].data[0]);
  EXPECT_EQ(0x64, tail[0].data[1]);
  for (size_t i = 1; i < tail.size(); ++i) {
    EXPECT_EQ(0x7E8u, tail[i].id);
    EXPECT_EQ(0x20 + i, tail[i].data[0]);
  }
  EXPECT_EQ(4u, tail.back().data.size());

  // The DID read of the plug-in's answer 20 bytes long, default blocks.
  tester_->SetFlowControl(0, 0);
  ASSERT_TRUE(tester_->SendRequest({0x22, 0xF1, 0x90}));
  ASSERT_TRUE(tester_->WaitAnswer(answer));
  EXPECT_EQ(std::string("\x62\xF1\x90W0L000043MB541326"), std::string(answer.begin(), answer.end()));
  EXPECT_EQ(3, callCount_());
}

TEST_F(EcuSimExportsTest, DidTableThroughTheChannel) {
  Start();
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.TxFlags = 0xF190;
  unsigned long n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.ReadMsgs(channel_, &m, &n, 0));
  EXPECT_EQ(1ul, n);
  EXPECT_EQ("W0L000043MB541326", std::string(reinterpret_cast<char*>(m.Data), m.DataSize));
  // A response change through a write, seen by the next read.
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.TxFlags = 0xF40D;
  m.RxStatus = 2;
  m.DataSize = 2;
  m.Data[0] = 0x00;
  m.Data[1] = 0x64;
  n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(channel_, &m, &n, 100));
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.TxFlags = 0xF40D;
  n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.ReadMsgs(channel_, &m, &n, 0));
  EXPECT_EQ(2ul, m.DataSize);
  EXPECT_EQ(0x64, m.Data[1]);
  // The table file was made beside the host program.
  EXPECT_NE(std::string::npos, ReadFile(scratch_ + "/ECU_Sim_DID.xml").find("<ecu_did_req>F190</ecu_did_req>"));
  // A DID without a row: nothing delivered.
  m.TxFlags = 0x1234;
  n = 1;
  EXPECT_NE(STATUS_NOERROR, pt_.ReadMsgs(channel_, &m, &n, 0));
  EXPECT_EQ(0ul, n);
  // A raw frame to the bus.
  PASSTHRU_MSG raw = CanMsg(0x7E8, {0x02, 0x7E, 0x00});
  n = 1;
  const size_t before = tester_->LibraryFrames().size();
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(channel_, &raw, &n, 1000));
  ASSERT_TRUE(tester_->WaitLibraryFrames(before + 1, testsupport::kHangMs));
  EXPECT_EQ((Bytes{0x02, 0x7E, 0x00}), tester_->LibraryFrames().back().data);
}

// A row added through PassThruWriteMsgs on a full disk: the call fails and
// the table file stays whole; the same row is saved once there is room.
TEST_F(EcuSimExportsTest, RowAddedOnAFullDiskFailsAndKeepsTheTable) {
  Start();
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.TxFlags = 0xF190;
  unsigned long n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.ReadMsgs(channel_, &m, &n, 0));  // the table exists now
  const std::string table = scratch_ + "/ECU_Sim_DID.xml";
  const std::string before = ReadFile(table);
  ASSERT_FALSE(before.empty());
  // The row record: request text at byte 129, response text at byte 162.
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.RxStatus = 1;
  m.DataSize = 2343;
  std::memcpy(m.Data + 129, "0101", 4);
  std::memcpy(m.Data + 162, "DEADBEEF", 8);
  long result;
  {
    fwtest::FileSizeLimit full(before.size());
    n = 1;
    result = pt_.WriteMsgs(channel_, &m, &n, 100);
  }
  EXPECT_EQ(ERR_FAILED, result);
  EXPECT_EQ(before, ReadFile(table));
  PASSTHRU_MSG r;
  std::memset(&r, 0, sizeof(r));
  r.ProtocolID = 0x22;
  r.TxFlags = 0x0101;
  n = 1;
  EXPECT_NE(STATUS_NOERROR, pt_.ReadMsgs(channel_, &r, &n, 0)) << "the unsaved row was not added";
  n = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(channel_, &m, &n, 100));
  EXPECT_NE(std::string::npos, ReadFile(table).find("<ecu_did_resp>DEADBEEF</ecu_did_resp>"));
}

TEST_F(EcuSimExportsTest, WithoutThePluginNothingAnswers) {
  Start(false);
  ASSERT_TRUE(tester_->SendRequest({0x3E, 0x00}));
  Bytes answer;
  EXPECT_FALSE(tester_->WaitAnswer(answer, 300));
}

TEST_F(EcuSimExportsTest, CloseWhileAnAnswerFrameIsUnanswered) {
  Start();
  tester_->SetConfirmFrames(false);
  ASSERT_TRUE(tester_->SendRequest({0x22, 0xF1, 0x90}));
  ASSERT_TRUE(tester_->WaitLibraryFrames(1, testsupport::kHangMs));  // the first frame waits for its OKAY
  for (int i = 0; i < 20; ++i) tester_->SendFrame(0x7E0, {0x02, 0x3E, 0x00});
  const auto start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(channel_));
  EXPECT_LT(Clock::now() - start, testsupport::Slack(std::chrono::milliseconds(2000)));  // not the 30 s: load-scaled bound
  // The transport went with the channel.
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
}

}  // namespace
}  // namespace j2534test
