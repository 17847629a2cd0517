// The fixture of the ECU-simulation channel's in-process tests: the
// channel (CISO15765Process) on the recording device link, with the
// host folder and registry of a scratch folder, the bus frames the tester
// sends in, and a record of the frames the channel sent out (0x1003, with
// their times).
//
// The adapter's answer to each request is Reply: OKAY, or nothing while
// silent_ is set; a test suite overrides it for the adapters it plays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDeviceLink.h"
#include "TestSupport.h"
#include "Timing.h"
#include "ecusim/channel/ISO15765Process.h"
#include "ecusim/SimDidTable.h"

namespace testsupport {

class ResponderFixture : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  // One frame the channel sent: its CAN identifier and data.
  struct Sent {
    uint32_t id;
    Bytes data;
    Clock::time_point when;
  };

  // The WRTE 0x1007 payload of one received frame: identifier (most
  // significant byte first), then the data.
  static std::string FramePayload(uint32_t id, const Bytes& data) {
    std::string p;
    p.push_back(static_cast<char>(id >> 24));
    p.push_back(static_cast<char>(id >> 16));
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id));
    p.append(data.begin(), data.end());
    return p;
  }

  void SetUp() override {
    setenv("TIDELINK_HOST_DIR", dir_.path().c_str(), 1);
    setenv("TIDELINK_REGISTRY", dir_.file("registry.reg").c_str(), 1);
    SimDidTable::ReleaseInstance();
    link_.OnSend = [this](size_t, const DeviceRequest& r) {
      if (r.command == 0x1003 && r.payload.size() >= 4) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.payload.data());
        std::lock_guard<std::mutex> lock(sentMutex_);
        sent_.push_back({(uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3],
                         Bytes(p + 4, p + r.payload.size()), Clock::now()});
      }
      Reply(r);
    };
  }
  void TearDown() override {
    responder_.reset();
    SimDidTable::ReleaseInstance();
  }

  // The adapter's answer to a request the channel sent.
  virtual void Reply(const DeviceRequest& r) {
    if (!silent_) link_.Inject(5, kTagOkay, r.command, r.argument);
  }

  // Starts the channel with an in-process plug-in (none: nullptr).
  void StartResponder(DataWriteReadFn plugin) {
    CISO15765Process::Options o;
    o.plugin = plugin;
    o.loadPlugin = false;
    responder_.reset(new CISO15765Process(&link_, o));
  }

  // A frame of the tester's on the bus.
  void Bus(const Bytes& frame, uint32_t id = 0x7E0) {
    link_.Inject(5, kTagWrte, 0x1007, 0, FramePayload(id, frame));
  }
  std::vector<Sent> Frames() {
    std::lock_guard<std::mutex> lock(sentMutex_);
    return sent_;
  }
  // Waits until the channel has sent at least n frames.
  bool WaitFrames(size_t n, int ms = kHangMs) {
    return WaitUntil([&] { return Frames().size() >= n; }, ms, 1);
  }

  TempDir dir_;
  CRecordingDeviceLink link_;
  std::unique_ptr<CISO15765Process> responder_;
  std::mutex sentMutex_;
  std::vector<Sent> sent_;
  std::atomic<bool> silent_{false};
};

}  // namespace testsupport
