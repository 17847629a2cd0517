// The stop shape the channels of whole messages share: a channel listens on
// its router channel from construction; Shutdown leaves the router, wakes a
// read that waits, ends a request that waits for the adapter, and may be
// called again; afterwards nothing is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "device/ESP32_S3_ISO9141.h"
#include "device/ESP32_S3_SAE_J1939.h"
#include "device/ESP32_S3_UDS.h"
#include "j2534.h"
#include "support/RecordingDeviceLink.h"
#include "../support/Timing.h"
#include "../support/ThreadState.h"

namespace {

using testsupport::CRecordingDeviceLink;
using Clock = std::chrono::steady_clock;

struct ChannelCase {
  const char* name;
  uint32_t routerChannel;
  std::function<CDeviceChannel*(CDeviceLink*)> make;
  size_t listeners;      // consumers while running (channel 3 is not routed)
  bool disconnectWaits;  // whether PassThruDisconnect waits for the adapter's reply
};

const ChannelCase kCases[] = {
    {"ISO15765", 6, [](CDeviceLink* l) { return new CESP32_S3_UDS(l, 41, 42, false); }, 1, true},
    {"J1939", 5, [](CDeviceLink* l) { return new CESP32_S3_SAE_J1939(l, 41, 42); }, 1, true},
    {"ISO9141", 3, [](CDeviceLink* l) { return new CESP32_S3_ISO9141(l, 41, 42); }, 0, false},
};

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(ChannelShutdownTest, LeavesRouterWakesWaitersAndRunsOnce) {
  for (const ChannelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CRecordingDeviceLink link;
    std::unique_ptr<CDeviceChannel> channel(c.make(&link));
    EXPECT_EQ(link.Listeners(c.routerChannel), c.listeners);

    // A read and, where the channel waits for replies, a disconnect, both
    // with long time-outs that only Shutdown can cut short.
    long readResult = -1;
    const Clock::time_point start = Clock::now();
    std::atomic<pid_t> readerTid{0}, disconnecterTid{0};
    std::thread reader([&] {
      readerTid = testsupport::CurrentThreadId();
      PASSTHRU_MSG msgs[2];
      std::memset(msgs, 0, sizeof(msgs));
      DWORD wanted = 2, count = 0;
      readResult = channel->ReceivepassthruMsg(msgs, &wanted, &count, 20000);
    });
    long disconnectResult = -1;
    std::thread disconnecter;
    if (c.disconnectWaits) {
      disconnecter = std::thread([&] {
        disconnecterTid = testsupport::CurrentThreadId();
        disconnectResult = channel->PassThruDisconnect(20000);
      });
      ASSERT_TRUE(link.WaitForSent(1, testsupport::kHangMs));
    }
    // Both wait when the stop comes.
    auto waiting = [](const std::atomic<pid_t>& tid) {
      return tid != 0 && testsupport::InTimedConditionWait(tid);
    };
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return waiting(readerTid) && (!c.disconnectWaits || waiting(disconnecterTid));
    }));
    channel->Shutdown();
    reader.join();
    if (disconnecter.joinable()) disconnecter.join();
    EXPECT_LT(MsSince(start), testsupport::Slack(5000));  // not the 20 s: load-scaled bound
    EXPECT_NE(readResult, -1);
    if (c.disconnectWaits) {
      EXPECT_NE(disconnectResult, STATUS_NOERROR);
    }
    EXPECT_EQ(link.Listeners(c.routerChannel), 0u);

    // Twice does nothing; later requests send nothing.
    channel->Shutdown();
    const size_t sent = link.SentCount();
    channel->PassThruConnect(500000, 0, 0, 0);
    EXPECT_EQ(link.SentCount(), sent);
    channel.reset();
  }
}

}  // namespace
