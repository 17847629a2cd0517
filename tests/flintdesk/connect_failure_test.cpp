// A failed connect of the device tool, driven like a user under Xvfb: each
// cause named in its alert, against the real library with the emulated
// adapter and the recording fake libraries. Screenshots are kept in
// <build>/test-artifacts.
#include <cstdlib>
#include <functional>

#include <boost/filesystem.hpp>

#include "DeviceToolTest.h"

namespace {

using j2534test::RegSetString;

const char kDeviceFailed[] = "Failed to find Device.Please connect device thrught USB port.";

class ConnectFailureTest : public fdtest::DeviceToolTest {
 protected:
  void SetUp() override {
    DeviceToolTest::SetUp();
    if (!SetUpDone()) return;
    setenv("FAKE_J2534_LOG", (scratch_ + "/fake.log").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_J2534_OPEN", "FAKE_J2534_CONNECT", "FAKE_J2534_LOG"}) unsetenv(v);
    DeviceToolTest::TearDown();
  }
  std::string FakeLog() { return j2534test::ReadFile(scratch_ + "/fake.log"); }
};

// A failed connect names its cause, and the cable only when no adapter
// answered (one start of the tool each): the library's refused open (its
// status and reason), a library
// that is not registered, one that cannot be loaded (the loader's reason),
// one that lacks functions (their names), a channel that is refused, the
// adapter missing or in another firmware (the library's reason).
TEST_F(ConnectFailureTest, AFailedConnectNamesItsCause) {
  // What the real library says of an adapter in another firmware (the
  // simulator's): the tool shows that text.
  StartAdapter([this] {
    tlemu::AdapterConfig cfg = DefaultConfig();
    cfg.persona = tlemu::Persona::EcuSimulator;
    return cfg;
  }());
  const std::string otherFirmware = RefusedOpenReason("VRX_USB_J2534");
  EXPECT_NE(std::string::npos, otherFirmware.find(" runs ECU Simulator firmware 1.3.0, not SAE J2534")) << otherFirmware;
  // (The test's own copy of the library took the first copy's name.)
  const std::string noIoctl = RegisterLibraryCopy("libfake_j2534_noioctl.so");
  const std::string real = RegisterLibraryCopy("libtidelink_usb_can1.so");
  const std::string fake = RegisterLibraryCopy("libfake_j2534.so");
  struct Case {
    const char* name;
    std::string library;
    std::function<void()> set;
    std::vector<std::string> alerts;
    const char* log = nullptr;  // the fake library's record of the calls, when it is used
  };
  const std::string missing = scratch_ + "/missing.so";
  const Case cases[] = {
      // No channel on a device that was never opened; the library unloaded.
      {"open-refused", fake, [] { setenv("FAKE_J2534_OPEN", "8", 1); },
       {"The adapter could not be opened (status 0x8).\nfake"}, "LOAD\nOpen VRX_USB_J2534\nUNLOAD\n"},
      {"open-not-supported", fake, [] { setenv("FAKE_J2534_OPEN", "1", 1); },
       {"Please connect device to USB.\nfake"}, "LOAD\nOpen VRX_USB_J2534\nUNLOAD\n"},
      {"channel-refused", fake, [] { setenv("FAKE_J2534_CONNECT", "7", 1); },
       {"The adapter's channel could not be connected (status 0x7).\nfake"},
       "LOAD\nOpen VRX_USB_J2534\nConnect 61442 F001\nClose 61442\nUNLOAD\n"},
      {"missing", missing, [] {},
       {"error loading J2534 DLL:\n" + missing + " (the loader says: " + missing +
        ": cannot open shared object file: No such file or directory)"}},
      {"not-j2534", noIoctl, [] {},
       {"error loading J2534 DLL function pointers:\n" + noIoctl + " (these functions are missing: PassThruIoctl)"}},
      {"other-firmware", real, [] {}, {"Please connect device to USB.\n" + otherFirmware}},
      // Unplugged: the pty closes and its path goes with it (the number of
      // a closed pty is soon another test's, whose adapter must not answer).
      {"no-adapter", real,
       [this] {
         emu_->ClosePty();
         setenv("TIDELINK_COM_PORTS", (scratch_ + "/unplugged-port").c_str(), 1);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : {"FAKE_J2534_OPEN", "FAKE_J2534_CONNECT"}) unsetenv(v);
    c.set();
    RegSetString(kLibraryKey, "FunctionLibrary", c.library);
    app_.reset();
    boost::filesystem::remove(scratch_ + "/fake.log");
    StartTool();  // the fake library reads its settings in the tool
    const size_t expected = c.alerts.empty() ? 2 : c.alerts.size();
    const std::vector<std::string> alerts =
        Press("&Connect", "cb_Connect", std::vector<bool>(expected, true), std::string("connect-") + c.name);
    if (!c.alerts.empty()) {
      EXPECT_EQ(c.alerts, alerts);
    } else {
      // No adapter at all (its port gone with it): the library's reason,
      // then the cable.
      ASSERT_EQ(2u, alerts.size());
      EXPECT_EQ(0u, alerts[0].find("Please connect device to USB.\nCannot open ")) << alerts[0];
      EXPECT_NE(std::string::npos, alerts[0].find(": it does not exist")) << alerts[0];
      EXPECT_EQ(kDeviceFailed, alerts[1]);
    }
    if (c.log != nullptr) {
      EXPECT_EQ(c.log, FakeLog());
    }
    EXPECT_TRUE(W("&Connect").visible);
  }
  // Each open of the fake library was closed and unloaded; no channel on a
  // device that was never opened.
  EXPECT_EQ(std::string::npos, FakeLog().find("UNLOAD WITH OPEN DEVICE")) << FakeLog();

  // Not registered at all.
  j2534test::RegDelete(kLibraryKey, "Name");
  const std::vector<std::string> alerts = Press("&Connect", "cb_Connect", {true});
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ(0u, alerts[0].find("No J2534 library is registered as VRX_USB_J2534")) << alerts[0];
}

}  // namespace
