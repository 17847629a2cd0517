// Test harness for the pass-thru library as an application sees it.
//
// Every test gets a scratch folder (registry store, Passthru.ini, log file),
// an emulated adapter on a pseudo-terminal (tlemu::AdapterModel) and its own
// copy of a built library file, loaded with dlopen from the path the
// registry's FunctionLibrary names, so that each test starts with the
// library's process-wide state fresh.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/winapi.h>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "j2534.h"
#include "../support/PassThruLibrary.h"
#include "../support/TestSupport.h"
#include "../support/Timing.h"

namespace j2534test {

// The handshake text shared by the library (registry value HandshakeText)
// and the emulated firmware in these tests.
extern const char kHandshakeText[];

// One loaded library file; Unload closes it as an application does.
struct PassThru : tlsupport::PassThruLibrary {
  void Unload();
};

// Registry helpers on the test's own view of the store.
void RegSetString(const std::string& key, const std::string& name, const std::string& value);
void RegSetDword(const std::string& key, const std::string& name, uint32_t value);
void RegDelete(const std::string& key, const std::string& name);
std::string RegGetString(const std::string& key, const std::string& name);

// A CAN message: identifier (4 bytes, most significant first) and data.
PASSTHRU_MSG CanMsg(uint32_t id, const std::vector<uint8_t>& data, uint32_t txFlags = 0);
std::vector<uint8_t> MsgData(const PASSTHRU_MSG& m);
// Standard base64, written here for the tests.
std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::string Base64Decode(const std::string& text);
std::string ReadFile(const std::string& path);

class J2534Test : public ::testing::Test {
 public:
  static const std::string kLibraryKey;  // ...\PassThruSupport.04.04\VRX_USB_J2534

 protected:
  void SetUp() override;
  void TearDown() override;

  // Registry values the library needs; tests change them before LoadLibrary.
  virtual void WriteRegistry();

  // Copies the built library file (e.g. "libtidelink_usb_can1.so") into the
  // scratch folder, registers the copy as FunctionLibrary and loads it
  // through that registry value.
  void LoadLibrary(const std::string& file = "libtidelink_usb_can1.so");

  // The emulated adapter: started on a pty whose path goes into
  // TIDELINK_COM_PORTS.
  std::shared_ptr<tlemu::AdapterModel> StartAdapter(const tlemu::AdapterConfig& cfg);
  tlemu::AdapterConfig DefaultConfig() const;

  // Opens (expects success) and connects CAN at 500000 baud.
  unsigned long OpenDevice(const char* name = TL_DEVICE_USB);
  // Loads the library, starts an adapter whose bus has no ECU (tests that
  // want answers add their own rules) and opens it.
  void OpenQuietAdapter();
  unsigned long ConnectCan(unsigned long flags = 0, unsigned long baud = 500000);

  // Waits for the emulator to record a request with this command number
  // (after `after` records); returns it.
  bool WaitCommand(uint32_t command, tlemu::RxRecord* out = nullptr, int timeoutMs = testsupport::kHangMs,
                   uint64_t afterSeq = 0);
  std::vector<tlemu::RxRecord> Requests(uint32_t command);
  // Requests of this command on one router channel, in order.
  std::vector<tlemu::RxRecord> On(uint32_t channel, uint32_t command);
  uint64_t LastSeq();
  // The sequence number of the last record before record `seq` (0: none).
  uint64_t SeqBefore(uint64_t seq);
  // Markers, for "nothing else was sent" and "it has been received": a
  // check waits for a marker instead of a time. Each returns the sequence
  // number of the marker's record; 0 (with a failure added) when it did not
  // come.
  //  Marker(channel): writes one frame (0x7FF, data "MARK") on a CAN channel
  //  with a Timeout and returns once the adapter has answered it. By then
  //  every request the channel queued or sent before has reached the adapter
  //  (one transmit queue, one link), and every message the adapter sent the
  //  host before its answer has been handled (the answer comes behind them
  //  on the channel's one receive path).
  //  AdapterMarker(): READ_DEVICE_INFO on the adapter's own channel, which
  //  waits for its answer: every request sent (not queued) before it has
  //  reached the adapter.
  uint64_t Marker(unsigned long canChannel);
  uint64_t AdapterMarker();

  std::unique_ptr<testsupport::TempDir> scratchDir_;
  std::vector<std::unique_ptr<testsupport::EnvGuard>> env_;
  std::string scratch_;
  std::string outDir_;
  PassThru pt_;
  std::unique_ptr<tlemu::Emulator> emu_;
  std::shared_ptr<tlemu::AdapterModel> model_;
  unsigned long deviceId_ = 0;
  bool open_ = false;
};

// A test on one CAN channel of a quiet adapter: OpenCan opens the adapter
// (OpenQuietAdapter) and connects CAN into can_.
class CanChannelTest : public J2534Test {
 protected:
  void OpenCan() {
    OpenQuietAdapter();
    can_ = ConnectCan();
  }
  // Marker(can_).
  uint64_t Marker() { return J2534Test::Marker(can_); }
  unsigned long can_ = 0;
};

}  // namespace j2534test
