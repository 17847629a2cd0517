// Device selection window under Xvfb, driven with xdotool like a user:
// the serial-port list and the boot-mode touch observed by the emulated
// adapter, a busy port, and the network list with the chosen host.
// Screenshots are kept as test artefacts.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Menu_Button.H>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestSupport.h"
#include "../support/Timing.h"
#include "CSSDPFltk.h"
#include "CSSDP_Discover.h"
#include "GuiHarness.h"
#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "emulator/adapter_boottouch.h"
#include "platform/serial.h"

extern char** environ;

// X11 and font libraries keep caches for the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libX11\nleak:libxcb\nleak:libfontconfig\nleak:libXft\nleak:libXrender\nleak:libfltk\n";
}

namespace {

using Clock = std::chrono::steady_clock;

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t Spawn(const std::vector<std::string>& args, int keepFd = -1) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  (void)keepFd;
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(devnull);
  return pid;
}

// Runs FLTK's loop until pred holds or the time is up.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > end) return false;
    Fl::wait(0.02);
  }
  return true;
}

// An xdotool command run while FLTK's loop goes on; true when it succeeded.
bool Xdo(const std::vector<std::string>& args, int timeoutMs = 20000) {
  std::vector<std::string> a = {"xdotool"};
  a.insert(a.end(), args.begin(), args.end());
  pid_t pid = Spawn(a);
  if (pid < 0) return false;
  int status = -1;
  bool done = PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Clicks window-relative coordinates of the FLTK window.
bool Click(Fl_Window& w, int x, int y) {
  Fl::flush();
  const std::string id = std::to_string(static_cast<unsigned long>(fl_xid(&w)));
  return Xdo({"mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
}

// A PNG of the window, once drawn, among the test's artefacts.
void Screenshot(Fl_Window& w, const std::string& display, const std::string& name) {
  Fl::flush();
  PumpUntil([] { return false; }, 200);
  guitest::Screenshot(display, static_cast<unsigned long>(fl_xid(&w)), name);
}

std::vector<std::string> g_alerts;
void RecordAlert(const std::string& text) { g_alerts.push_back(text); }

std::vector<std::string> Items(Fl_Input_Choice* c) {
  std::vector<std::string> out;
  const Fl_Menu_Item* m = c->menubutton()->menu();
  for (int i = 0; m && i < c->menubutton()->size() - 1; ++i)
    if (m[i].label()) out.push_back(m[i].label());
  return out;
}

// The emulated adapter on a pseudo-terminal (pty empty when none), its
// boot touch watched.
struct TouchedAdapter {
  TouchedAdapter() {
    emu.AddExtension(model);
    emu.AddExtension(touch);
    pty = emu.StartPty();
  }
  tlemu::Emulator emu;
  std::shared_ptr<tlemu::AdapterModel> model = std::make_shared<tlemu::AdapterModel>();
  std::shared_ptr<tlemu::BootTouchWatcher> touch = std::make_shared<tlemu::BootTouchWatcher>(model);
  std::string pty;
};

class SelectionWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OnPath("Xvfb") || !OnPath("xdotool")) return;
    xvfb = new guitest::XServer;
    if (!xvfb->ok()) return;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    setenv("TIDELINK_SSDPFLTK_WAIT_MS", "1500", 1);
    Fl::display(xvfb->display().c_str());
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    if (xvfb == nullptr || !xvfb->ok()) GTEST_SKIP() << "Xvfb or xdotool missing";
    setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
    g_alerts.clear();
    CSSDPFltk::SetAlertFunction(RecordAlert);
  }
  void TearDown() override {
    CSSDPFltk::SetAlertFunction(nullptr);
    unsetenv("TIDELINK_COM_PORTS");
  }

  static guitest::XServer* xvfb;
  testsupport::TempDir dir;
};
guitest::XServer* SelectionWindow::xvfb = nullptr;

// The emulated adapter on a pseudo-terminal, listed as the first port;
// pressing "Set Device in USB Boot" opens it at 1200 baud and the adapter
// switches to its boot loader.
TEST_F(SelectionWindow, BootTouchReachesTheAdapter) {
  TouchedAdapter adapter;
  ASSERT_FALSE(adapter.pty.empty());
  setenv("TIDELINK_COM_PORTS", (adapter.pty + ",/dev/tidelink-test-none").c_str(), 1);

  std::string result = "unchanged";
  CSSDPFltk w(400, 160, "SSDP IOT Tools(Ver:1.0013)", CSSDPFltk::kModeSerial, &result);
  ASSERT_TRUE(PumpUntil([&] { return w.shown() && fl_xid(&w) != 0; }, 10000));
  const std::vector<std::string> items = Items(w.Choice());
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(adapter.pty, items[0]);
  EXPECT_EQ(adapter.pty, std::string(w.Choice()->value()));
  Screenshot(w, xvfb->display(), "serial_ports");
  EXPECT_EQ(0, adapter.touch->Touches());

  ASSERT_TRUE(Click(w, 100, 115));  // "Set Device in USB Boot"
  ASSERT_TRUE(PumpUntil([&] { return !w.shown(); }, 20000)) << (g_alerts.empty() ? "" : g_alerts[0]);
  EXPECT_TRUE(adapter.touch->WaitTouched(1, testsupport::kHangMs));
  EXPECT_EQ(1200u, adapter.touch->LastBaud());
  EXPECT_EQ(tlemu::Persona::VciBoot, adapter.model->Config().persona);
  EXPECT_EQ(std::vector<std::string>{"Device Set in USB boot mode.\nNow you can Erase/Update Boot loader!"}, g_alerts);
  EXPECT_EQ("unchanged", result);
}

// A port that cannot be opened: the failure is shown, not the success
// text, and the window stays for another choice; "USe Selected Interface"
// then hands the port name back.
TEST_F(SelectionWindow, BusyPortIsReported) {
  TouchedAdapter adapter;
  ASSERT_FALSE(adapter.pty.empty());
  setenv("TIDELINK_COM_PORTS", adapter.pty.c_str(), 1);
  plat::serial::Port holder;  // another program has the port
  plat::serial::LineSettings s;
  ASSERT_TRUE(holder.Open(adapter.pty, s));

  std::string result;
  CSSDPFltk w(400, 160, "SSDP IOT Tools(Ver:1.0013)", CSSDPFltk::kModeSerial, &result);
  ASSERT_TRUE(PumpUntil([&] { return w.shown() && fl_xid(&w) != 0; }, 10000));
  ASSERT_TRUE(Click(w, 100, 115));
  ASSERT_TRUE(PumpUntil([&] { return !g_alerts.empty(); }, 20000));
  ASSERT_EQ(1u, g_alerts.size());
  EXPECT_NE(std::string::npos, g_alerts[0].find("Failed to open"));
  EXPECT_EQ(std::string::npos, g_alerts[0].find("Device Set in USB boot mode"));
  EXPECT_TRUE(w.shown());
  Screenshot(w, xvfb->display(), "busy_port");
  EXPECT_EQ(0, adapter.touch->Touches());

  ASSERT_TRUE(Click(w, 280, 115));  // "USe Selected Interface"
  ASSERT_TRUE(PumpUntil([&] { return !w.shown(); }, 10000));
  EXPECT_EQ(adapter.pty, result);
}

// Network mode lists the discovered devices, first one selected; "Find
// Connected Devices" shows what was found meanwhile; the chosen device's
// host is handed back.
TEST_F(SelectionWindow, NetworkListAndHost) {
  CSSDP_Discover* discover = CSSDP_Discover::GetInstance();
  discover->AddDevice("VCI/Kitchen", "10.1.2.3");
  std::string result;
  CSSDPFltk w(400, 160, "SSDP IOT Tools(Ver:1.0013)", CSSDPFltk::kModeNetwork, &result);
  ASSERT_TRUE(PumpUntil([&] { return w.shown() && fl_xid(&w) != 0; }, 10000));
  EXPECT_EQ(std::vector<std::string>{"VCI/Kitchen"}, Items(w.Choice()));
  EXPECT_EQ("VCI/Kitchen", std::string(w.Choice()->value()));

  discover->AddDevice("VCI-Garage", "10.1.2.4");
  ASSERT_TRUE(Click(w, 100, 115));  // "Find Connected Devices"
  ASSERT_TRUE(PumpUntil([&] { return Items(w.Choice()).size() == 2; }, 20000));
  Screenshot(w, xvfb->display(), "network_devices");
  w.Choice()->value("VCI-Garage");
  ASSERT_TRUE(Click(w, 280, 115));  // "USe Selected Interface"
  ASSERT_TRUE(PumpUntil([&] { return !w.shown(); }, 10000));
  EXPECT_EQ("10.1.2.4", result);
  EXPECT_TRUE(g_alerts.empty());
}

// With TIDELINK_SSDPFLTK_SEARCH_DEVICES set, "Find Connected Devices" ends
// as soon as that many devices are listed, long before its limit.
TEST_F(SelectionWindow, SearchEndsOnceEnoughDevicesAreListed) {
  testsupport::EnvGuard enough("TIDELINK_SSDPFLTK_SEARCH_DEVICES", "1");
  testsupport::EnvGuard limit("TIDELINK_SSDPFLTK_SEARCH_MS", std::to_string(testsupport::kHangMs));
  CSSDP_Discover::GetInstance()->AddDevice("VCI-Early", "10.1.2.5");
  std::string result;
  CSSDPFltk w(400, 160, "SSDP IOT Tools(Ver:1.0013)", CSSDPFltk::kModeNetwork, &result);
  ASSERT_TRUE(PumpUntil([&] { return w.shown() && fl_xid(&w) != 0; }, 10000));
  w.Choice()->clear();
  const auto start = Clock::now();
  ASSERT_TRUE(Click(w, 100, 115));  // "Find Connected Devices"; the callback runs while the click is pumped
  ASSERT_TRUE(PumpUntil([&] { return !Items(w.Choice()).empty(); }, testsupport::kHangMs));
  // Half the search's limit: ended by the device, not by the limit.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(testsupport::kHangMs / 2));
  EXPECT_FALSE(std::string(w.Choice()->value()).empty());
  w.hide();
}

// Names from the network as a hostile host on the LAN may send them: long
// names (FLTK parses a menu label in a 1024-byte buffer), menu and drawing
// characters. Every item is bounded (200 characters and "…"), the list
// survives them, and the item picked from the popup hands back its own
// device's host ('&' is not doubled in the pick).
TEST_F(SelectionWindow, HostileNamesAreBoundedAndPickTheirDevice) {
  struct Case {
    std::string name, host;
  };
  std::vector<Case> cases = {
      {std::string(1023, 'A'), "10.9.0.1"},
      {std::string(1024, 'B'), "10.9.0.2"},
      {std::string(5000, 'C'), "10.9.0.3"},
      {std::string(100000, 'D'), "10.9.0.4"},
      {"R&D Lab", "10.9.0.5"},
      {"a/b\\c_d|e", "10.9.0.6"},
      {"_lead", "10.9.0.7"},
      {"user@example.com", "10.9.0.8"},
      {"@-> arrow", "10.9.0.9"},
      {std::string(1100, '/'), "10.9.0.10"},
      {std::string(1023, 'E') + "&" + std::string(300, 'F'), "10.9.0.11"},
  };
  CSSDP_Discover* discover = CSSDP_Discover::GetInstance();
  for (const Case& c : cases) discover->AddDevice(c.name, c.host);
  std::vector<std::string> all;
  discover->GetDeviceList(all);
  for (const Case& c : cases) {
    size_t index = 0;
    while (index < all.size() && all[index] != c.name) ++index;
    ASSERT_LT(index, all.size());
    std::string result;
    CSSDPFltk w(400, 160, "SSDP IOT Tools(Ver:1.0013)", CSSDPFltk::kModeNetwork, &result);
    ASSERT_TRUE(PumpUntil([&] { return w.shown() && fl_xid(&w) != 0; }, 10000));
    const std::vector<std::string> items = Items(w.Choice());
    ASSERT_EQ(all.size(), items.size());
    for (const std::string& label : items) {
      // At most 200 characters (doubled '&' and '@' count once) and "…".
      size_t chars = 0;
      for (size_t i = 0; i < label.size(); ++i) {
        if ((label[i] == '&' || label[i] == '@') && i + 1 < label.size() && label[i + 1] == label[i]) ++i;
        if ((static_cast<unsigned char>(label[i]) & 0xC0) != 0x80) ++chars;
      }
      EXPECT_LE(chars, 201u) << label.substr(0, 40);
    }
    if (c.name.size() > 200) {
      EXPECT_EQ(c.name.substr(0, 200) + "\xE2\x80\xA6", std::string(items[index]).substr(0, 200) + "\xE2\x80\xA6");
    }
    // The popup's item, picked with the keyboard (one xdotool run: the
    // popup runs its own loop until it is closed).
    Fl::flush();
    const std::string id = std::to_string(static_cast<unsigned long>(fl_xid(&w)));
    std::vector<std::string> keys = {"mousemove", "--window", id, "352", "55", "click", "1", "sleep", "0.5",
                                     "key", "--delay", "30"};
    for (size_t k = 0; k <= index; ++k) keys.push_back("Down");
    keys.push_back("Return");
    ASSERT_TRUE(Xdo(keys));
    ASSERT_TRUE(PumpUntil([&] { return w.ChosenText() == c.name; }, 5000))
        << c.name.substr(0, 40) << " picked as " << w.ChosenText().substr(0, 40);
    const std::string shown = w.Choice()->value();
    EXPECT_EQ(std::string::npos, shown.find("&&")) << shown.substr(0, 40);
    if (c.name.size() <= 200) {
      EXPECT_EQ(c.name, shown);
    }
    if (c.name.size() == 5000) Screenshot(w, xvfb->display(), "long_name");
    if (c.name == "R&D Lab") Screenshot(w, xvfb->display(), "ampersand_name");
    ASSERT_TRUE(Click(w, 280, 115));  // "USe Selected Interface"
    ASSERT_TRUE(PumpUntil([&] { return !w.shown(); }, 10000));
    EXPECT_EQ(c.host, result) << c.name.substr(0, 40);
  }
  EXPECT_TRUE(g_alerts.empty());
}

}  // namespace
