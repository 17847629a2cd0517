// What every call that needs the adapter says once the link to it is lost:
// ERR_DEVICE_NOT_CONNECTED at once, with nothing queued and no loopback
// echo. Shared by the pseudo-terminal and the network suites.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "J2534Harness.h"
#include "../support/Timing.h"

namespace j2534test {

// Waits until the library has seen the link's loss: a connect of the CAN
// channel, which is open already, answers at once without traffic while the
// link is up and ERR_DEVICE_NOT_CONNECTED once it is lost.
inline bool WaitForLinkLoss(PassThru& pt, unsigned long deviceId) {
  return testsupport::WaitUntil([&] {
    unsigned long c = 0;
    return pt.Connect(deviceId, CAN, 0, 500000, &c) == ERR_DEVICE_NOT_CONNECTED;
  });
}

inline void ExpectLinkLossReported(PassThru& pt, unsigned long deviceId, unsigned long channel) {
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char* name;
    std::function<long()> call;
  };
  PASSTHRU_MSG msg = CanMsg(0x7E0, {1, 2});
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  unsigned long num = 1, id = 0;
  SCONFIG loop = {LOOPBACK, 1};
  SCONFIG_LIST loopList = {1, &loop};
  const std::vector<Row> rows = {
      {"write, Timeout 0", [&] { num = 1; return pt.WriteMsgs(channel, &msg, &num, 0); }},
      {"write, Timeout 1000", [&] { num = 1; return pt.WriteMsgs(channel, &msg, &num, 1000); }},
      {"write with LOOPBACK on",
       [&] {
         EXPECT_EQ(STATUS_NOERROR, pt.Ioctl(channel, SET_CONFIG, &loopList, nullptr));
         num = 1;
         return pt.WriteMsgs(channel, &msg, &num, 0);
       }},
      {"connect", [&] { unsigned long c = 0; return pt.Connect(deviceId, CAN, 0, 500000, &c); }},
      {"PASS filter",
       [&] { return pt.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &id); }},
      {"periodic start", [&] { return pt.StartPeriodicMsg(channel, &msg, &id, 100); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, row.call());
    // Said at once: load-scaled bound (tests/support/Timing.h).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), testsupport::Slack(100));
  }
  // No echo of frames that never left.
  PASSTHRU_MSG rx;
  num = 1;
  EXPECT_NE(STATUS_NOERROR, pt.ReadMsgs(channel, &rx, &num, 0));
  EXPECT_EQ(0ul, num);
}

}  // namespace j2534test
