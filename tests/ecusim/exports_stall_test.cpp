// The simulated ECU through the exports when the adapter loses one OKAY of
// an answer frame: the responder gives that frame up after N_As
// (1 s) and answers the tester's next request right after, not 30 s later.
//
// Time bounds: the lower bound is checked exactly; the upper bound has
// generous slack, since the tests must pass with every core busy.
#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../j2534/J2534Harness.h"
#include "emulator/ecu_tester.h"

namespace j2534test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr long kNAsMs = 1000;    // ISO 15765-2's N_As
constexpr long kSlackMs = 5000;  // upper bounds only

class EcuSimStallTest : public J2534Test {
 protected:
  void WriteRegistry() override {
    J2534Test::WriteRegistry();
    RegSetDword(kLibraryKey, "ISO15765_SERVER", 1);
  }
  // Library, the stand-in plug-in beside the "host program", tester, adapter.
  void Start() {
    LoadLibrary();
    boost::filesystem::create_directories(scratch_ + "/ECU_DLL");
    boost::filesystem::copy_file(outDir_ + "/libecusim_test_plugin.so",
                                 scratch_ + "/ECU_DLL/ISO_14229.dll");
    tester_ = std::make_shared<tlemu::EcuTesterBus>();
    emu_->AddExtension(tester_);
    StartAdapter(DefaultConfig());
    OpenDevice();
    unsigned long channel = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, CAN, 0, 500000, &channel));
    ASSERT_EQ(0xF002F002ul, channel);
  }
  std::shared_ptr<tlemu::EcuTesterBus> tester_;
};

TEST_F(EcuSimStallTest, OneLostOkayDelaysTheNextAnswerByOneNAs) {
  Start();
  emu_->LoseReplies(tlemu::kCmdCanSend, 1);
  Bytes answer;
  // The answer frame reaches the bus; only its OKAY is lost.
  ASSERT_TRUE(tester_->SendRequest({0x3E, 0x00}));
  ASSERT_TRUE(tester_->WaitAnswer(answer));
  EXPECT_EQ((Bytes{0x7E, 0x00}), answer);
  // The next request is answered once the responder gave the lost OKAY up.
  ASSERT_TRUE(tester_->SendRequest({0x3E, 0x00}));
  ASSERT_TRUE(tester_->WaitAnswer(answer, static_cast<int>(kNAsMs + kSlackMs)));
  EXPECT_EQ((Bytes{0x7E, 0x00}), answer);
  const std::vector<tlemu::EcuTesterBus::BusFrame> frames = tester_->LibraryFrames();
  ASSERT_GE(frames.size(), 2u);
  const long gap = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         frames.back().when - frames[frames.size() - 2].when)
                                         .count());
  std::printf("[ stall ] next answer %ld ms after the frame whose OKAY was lost\n", gap);
  // The tester stamps each frame when it arrives, so the first frame's
  // transit (and the millisecond cut) can shorten the measured gap a little.
  EXPECT_GE(gap, kNAsMs - 50);
  EXPECT_LT(gap, kNAsMs + kSlackMs);
}

}  // namespace
}  // namespace j2534test
