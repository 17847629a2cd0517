// Peak memory under a flood of short frames through the exports:
// the adapter sends J1939 frames one per message faster than the library's
// receive threads take them (the log is on); the CAN channel, which owns the
// adapter's CAN port, takes them (J1939 cannot share the port). What the
// library holds meanwhile follows the frames' bytes: with the default
// bounds the process's peak grows by well under 40 MB.
#include <fstream>
#include <string>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_j1939.h"

namespace j2534test {
namespace {

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::char_traits<char>::length(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// With the log on, the channels' receive threads write a line per frame and
// fall behind the frame thread: the router's queues fill.
class FloodTest : public J2534Test {
 protected:
  void WriteRegistry() override {
    J2534Test::WriteRegistry();
    RegSetDword(kLibraryKey, "Enablelog", 1);
    RegSetString(kLibraryKey, "Logfile2534", scratch_ + "/j2534.log");
  }
};

TEST_F(FloodTest, AShortFrameFloodCostsMemoryByItsBytes) {
  OpenQuietAdapter();
  unsigned long can = ConnectCan();
  model_->Can().SetOneFrameForm(true);

  // The peak is measured from here: reset the high-water mark.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const long before = StatusKiB("VmRSS:");
  constexpr int kFrames = 150000;
  // Many messages per write, so that the host's frame thread runs ahead of
  // the channels' receive threads (a burst from the adapter).
  tlemu::Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    tlemu::CanFrame f;
    f.extended = true;
    f.id = 0x18FEF100u | (i & 0xFF);
    f.data = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
              0, 0, 0, 0, 0};
    const tlemu::Bytes one = tlemu::SlipEncode(tlemu::Serialize(
        tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, 5, f.J2534Data())));
    burst.insert(burst.end(), one.begin(), one.end());
    if (burst.size() > 512 * 1024 || i + 1 == kFrames) {
      ASSERT_TRUE(emu_->SendRaw(burst));
      burst.clear();
    }
  }
  // The last frame is a marker the CAN channel delivers once it has taken
  // everything before it (its consumer queue keeps the order).
  ASSERT_TRUE(model_->Can().SendRawRecords(tlemu::Bytes(20, 0x00)));
  std::vector<PASSTHRU_MSG> msgs(1);
  unsigned long num = 1;
  EXPECT_EQ(STATUS_NOERROR, pt_.ReadMsgs(can, msgs.data(), &num, 60000));
  const long peak = StatusKiB("VmHWM:");
  const double mib = (peak - before) / 1024.0;
  std::printf("[ memory ] %d short J1939 frames, nothing read: peak %.1f MiB above the start\n",
              kFrames, mib);
  if (!kSanitized) {
    EXPECT_LT(mib, 40.0);
  }
}

}  // namespace
}  // namespace j2534test
