// The ECU-simulation responder against an adapter that loses replies:
// a missed OKAY of an answer frame ends that answer after N_As
// (1 s), not the responder, and an application write on the channel returns
// within about its own Timeout whatever the responder waits for.
//
// Time bounds: the lower bound is checked exactly; the upper bound has
// generous slack, since the tests must pass with every core busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/ResponderFixture.h"
#include "../support/Timing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr long kSlackMs = 5000;  // upper bounds only: the machine may be loaded
constexpr long kNAsMs = 1000;    // ISO 15765-2's N_As: a sender's wait for its frame to go out

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The plug-in: 22 F1 90 -> 62 F1 90 01, 3E 00 -> 7E 00.
int32_t TL_PLUGIN_CALL Plugin(int32_t length, uint8_t* request, uint8_t* response) {
  const Bytes req(request, request + length);
  Bytes answer;
  if (req == Bytes{0x22, 0xF1, 0x90}) answer = {0x62, 0xF1, 0x90, 0x01};
  if (req == Bytes{0x3E, 0x00}) answer = {0x7E, 0x00};
  std::memcpy(response, answer.data(), answer.size());
  return static_cast<int32_t>(answer.size());
}

// A plug-in that hangs until the test lets it go: it counts its calls and
// returns, and then writes its answer into the buffer it was given.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> returned{0};
};
Gate* g_gate = nullptr;

int32_t TL_PLUGIN_CALL HangingPlugin(int32_t length, uint8_t* request, uint8_t* response) {
  Gate& gate = *g_gate;
  ++gate.entered;
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.cond.wait(lock, [&] { return gate.open; });
  }
  // The buffers are still the call's own (ASan reports a write to freed
  // memory otherwise).
  std::memset(response, 0x5A, 4096);
  response[0] = static_cast<uint8_t>(request[0] + 0x40);
  ++gate.returned;
  return length;
}

// The adapter confirms every frame except the ones it is told to lose;
// while silent_ is set it confirms no frame.
class ResponderStallTest : public testsupport::ResponderFixture {
 protected:
  void SetUp() override {
    ResponderFixture::SetUp();
    StartResponder(Plugin);
  }
  void Reply(const DeviceRequest& r) override {
    if (r.command == 0x1003 && (silent_ || lose_ > 0)) {
      if (lose_ > 0) --lose_;
      return;
    }
    link_.Inject(5, testsupport::kTagOkay, r.command, r.argument);
  }

  std::atomic<int> lose_{0};
};

// One lost OKAY: that answer ends after N_As, and the next request is
// answered right after it (not 30 s later), with its own answer.
TEST_F(ResponderStallTest, OneLostOkayCostsOneNAs) {
  lose_ = 1;
  Bus({0x03, 0x22, 0xF1, 0x90});
  ASSERT_TRUE(WaitFrames(1, testsupport::kHangMs));
  Bus({0x02, 0x3E, 0x00});
  ASSERT_TRUE(WaitFrames(2, static_cast<int>(kNAsMs + kSlackMs)));
  const std::vector<Sent> out = Frames();
  const long gap = Ms(out[1].when - out[0].when);
  std::printf("[ stall ] next answer %ld ms after the frame whose OKAY was lost\n", gap);
  EXPECT_GE(gap, kNAsMs);
  EXPECT_LT(gap, kNAsMs + kSlackMs);
  EXPECT_EQ((Bytes{0x04, 0x62, 0xF1, 0x90, 0x01}), out[0].data);
  EXPECT_EQ((Bytes{0x02, 0x7E, 0x00}), out[1].data);  // its own answer, not a stale one
  // Nothing more is sent afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // bounds the look for a further frame
  EXPECT_EQ(2u, Frames().size());
}

// The responder waits (the adapter answers nothing) for several answers in
// a row; an application write with Timeout 200 returns within about 200 ms.
TEST_F(ResponderStallTest, AnApplicationWriteKeepsItsOwnTimeout) {
  silent_ = true;
  for (int i = 0; i < 5; ++i) Bus({0x02, 0x3E, 0x00});
  ASSERT_TRUE(WaitFrames(1, testsupport::kHangMs));
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 5;
  m.DataSize = 5;
  m.Data[3] = 0x10;
  DWORD accepted = 99;
  const auto start = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, responder_->SendpassthruMsg(&m, 1, 200, &accepted));
  const long took = Ms(Clock::now() - start);
  std::printf("[ stall ] write with Timeout 200 behind the responder's waits: %ld ms\n", took);
  EXPECT_EQ(0ul, accepted);
  EXPECT_GE(took, 200);
  // Behind the responder it would first wait for the rest of the frame's
  // N_As (about 1 s, the frame went out just now) and then its own 200 ms;
  // the slack up to 1 s is for a loaded machine.
  EXPECT_LT(took, kNAsMs);
  // The write that gave up its turn leaves no hole: once the adapter
  // answers again, writes go through.
  silent_ = false;
  EXPECT_EQ(STATUS_NOERROR, responder_->SendpassthruMsg(&m, 1, 8000, &accepted));
  EXPECT_EQ(1ul, accepted);
}

}  // namespace

namespace {

// A plug-in that hangs in its call: the channel's Shutdown and its
// destruction (the steps of PassThruDisconnect and PassThruClose) return
// within the stated bound, and the plug-in, let go later, returns into
// buffers that are still its call's (ASan clean).
class ResponderHungPluginTest : public testsupport::ResponderFixture {};

TEST_F(ResponderHungPluginTest, ShutdownReturnsWithinTheBoundAndTheCallKeepsItsState) {
  Gate gate;
  g_gate = &gate;
  StartResponder(HangingPlugin);
  Bus({0x03, 0x22, 0xF1, 0x90});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.entered == 1; })) << "the plug-in was not called";
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread closer([&] {
    responder_->Shutdown();
    responder_.reset();
    done = true;
  });
  const long boundMs = long(CPluginCaller::kLetGoWaitMs) + kSlackMs;
  const bool inTime = testsupport::WaitUntil([&] { return done.load(); }, int(boundMs), 1);
  const long tookMs = Ms(Clock::now() - start);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.cond.notify_all();
  closer.join();
  EXPECT_TRUE(inTime) << "Shutdown and the destructor waited for the plug-in (" << tookMs << " ms)";
  EXPECT_GE(tookMs, long(CPluginCaller::kLetGoWaitMs) - 50);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.returned == 1; })) << "the plug-in never returned";
  g_gate = nullptr;
}

}  // namespace
