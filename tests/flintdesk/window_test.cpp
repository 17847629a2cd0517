// The device tool's windows driven like a user under Xvfb: connect through
// the real library to the emulated adapter, the logging switches and the
// discovery frame in the registry, the firmware update through the
// emulator, the Wi-Fi settings window; the failure cases with the recording
// fake library. Screenshots are kept in <build>/test-artifacts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <boost/filesystem.hpp>

#include "DeviceToolTest.h"

namespace {

using fdtest::kMainTitle;
using guitest::Widget;
using j2534test::RegSetDword;
using j2534test::RegSetString;

const std::string kRoot = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\";
// The limit of a wait for the program: only a hung test reaches it.
const int kTimeout = testsupport::kHangMs;

bool RegDword(const std::string& key, const std::string& name, uint32_t& value) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof(value);
  const bool ok = RegQueryValueExA(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                      ERROR_SUCCESS && type == REG_DWORD;
  RegCloseKey(h);
  return ok;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WindowTest : public fdtest::DeviceToolTest {
 protected:
  void SetUp() override {
    DeviceToolTest::SetUp();
    if (!SetUpDone()) return;
    for (const char* key : {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1", "VRX_WIFI_MQTT_J2534_CAN0",
                            "VRX_WIFI_MQTT_J2534_CAN1"}) {
      RegSetString(kRoot + key, "Name", key);
    }
    for (const char* v : {"FAKE_J2534_OPEN", "FAKE_J2534_CONNECT", "FAKE_J2534_FAIL"}) unsetenv(v);
    setenv("FAKE_J2534_LOG", (scratch_ + "/fake.log").c_str(), 1);
  }

  void Connect() {
    Press("&Connect", "cb_Connect");
    Widget w;
    ASSERT_TRUE(app_->FindWidget(kMainTitle, "Disconnect", w)) << "not connected";
  }

  std::string FakeLog() { return j2534test::ReadFile(scratch_ + "/fake.log"); }

  // The catalogue with two entries besides the image's; the image (3000
  // bytes unless said) is put in place by PlaceImage.
  std::string WriteCatalogAndImage(size_t size = 3000) {
    return WriteCatalog(size, {{"A", "0a1b2c3d-0000-4000-8000-000000000001", "tools", "0.9.0", "tool.bin", "Tool"},
                               {"C", "0a1b2c3d-0000-4000-8000-000000000002", "fw", "1.2.0", "other.bin"}});
  }
};

TEST_F(WindowTest, ConnectsLogsAndSetsTheDiscoveryFrameThenExits) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  RegSetDword(kLibraryKey, "DiscoveryFrame", 7);  // outside the list: first item
  StartAdapter(DefaultConfig());
  StartTool();
  EXPECT_FALSE(app_->Screenshot(main_, "main-window").empty());
  EXPECT_EQ("None", W("Info:").value);
  EXPECT_EQ("VRX_USB_J2534", W("Hw Interface:").value);
  EXPECT_EQ("0", W("Enable log").value);
  EXPECT_FALSE(W("...").active);
  EXPECT_EQ("Both 11 and 29 bits", W("Discovery Frame:").value);

  Connect();
  EXPECT_TRUE(model_->Authenticated());

  Press("Enable log", "cb_EnableLog");
  uint32_t enabled = 0;
  ASSERT_TRUE(RegDword(kLibraryKey, "Enablelog", enabled));
  EXPECT_EQ(1u, enabled);
  EXPECT_EQ(scratch_ + "/j2534_API.log", j2534test::RegGetString(kLibraryKey, "Logfile2534"));
  EXPECT_TRUE(W("...").active);

  // Only an item picked from the list is saved; typing writes nothing,
  // also not a text that passes through an item's ("Only 11 bitsX").
  ASSERT_TRUE(app_->PickItem(main_, W("Discovery Frame:"), 2));
  uint32_t frame = 0;
  testsupport::WaitUntil([&] { return RegDword(kLibraryKey, "DiscoveryFrame", frame) && frame == 2; });
  EXPECT_EQ(2u, frame);
  TypeInto(main_, W("Discovery Frame:"), "Only 11 bitsX");
  // A callback after the typing: its dump shows the typed text handled.
  Press("Enable log", "cb_EnableLog");
  EXPECT_EQ("Only 11 bitsX", W("Discovery Frame:").value);
  ASSERT_TRUE(RegDword(kLibraryKey, "DiscoveryFrame", frame));
  EXPECT_EQ(2u, frame);
  Press("Enable log", "cb_EnableLog");
  ASSERT_TRUE(app_->PickItem(main_, W("Discovery Frame:"), 1));
  testsupport::WaitUntil([&] { return RegDword(kLibraryKey, "DiscoveryFrame", frame) && frame == 1; });
  EXPECT_EQ(1u, frame);
  EXPECT_FALSE(app_->Screenshot(main_, "connected").empty());

  // Exit: No keeps the window, Yes ends the program.
  Widget exitButton;
  ExitImage(exitButton);
  ASSERT_GT(exitButton.w, 0) << "no Exit image";
  std::vector<std::string> asked = ClickAnswering(main_, exitButton, "cb_Exit", {false}, "question");
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].find("Do you really want to exit?\nPlease download update from "));
  EXPECT_TRUE(app_->Running());
  ClickAnswering(main_, exitButton, "cb_Exit", {true});
  EXPECT_EQ(0, app_->WaitExit(kTimeout));
  EXPECT_TRUE(app_->Texts("ALERT").empty());
}

TEST_F(WindowTest, FirmwareUpdateThroughTheEmulator) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  const std::string image = WriteCatalogAndImage();
  StartAdapter(DefaultConfig());
  StartTool();
  const Widget version = W("Firmware Ver:");
  EXPECT_EQ("1.2.0", version.value);
  EXPECT_EQ("1.2.0|1.2.0", version.items);  // the tool image is not offered
  EXPECT_TRUE(boost::filesystem::is_directory(scratch_ + "/tools"));  // not offered, folder made
  PlaceImage(image);
  Connect();

  const size_t mark = app_->RecordCount();
  const std::vector<std::string> alerts = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  EXPECT_EQ(std::vector<std::string>{"Software Update Done. Please reset device"}, alerts);
  EXPECT_EQ((std::vector<std::string>{"Download:35 %", "Download:69 %"}), app_->Texts("INFO", mark));
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_EQ(image, std::string(got.begin(), got.end()));
  EXPECT_EQ(1, model_->FirmwareTransfersClosed());
  EXPECT_EQ(3u, model_->VendorCallsOf(FW_CHUNK).size());
  EXPECT_FALSE(app_->Screenshot(main_, "after-update").empty());
}

TEST_F(WindowTest, WifiWindowSendsTheNetworkSettingsAndWritesTheRegistry) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  StartAdapter(DefaultConfig());
  StartTool();
  Connect();
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  const unsigned long wifi = app_->WaitWindow("^Update Wifi Setting", kTimeout);
  ASSERT_NE(0ul, wifi);
  EXPECT_FALSE(app_->Screenshot(wifi, "wifi-window").empty());
  const Widget type{"", "NetworkType", "", "", "", 100, 10, 250, 30};
  const Widget gateway{"", "GateWay", "", "", "", 100, 160, 150, 30};
  const Widget save{"", "Save", "", "", "", 400, 200, 60, 30};
  const Widget exit{"", "Exit", "", "", "", 480, 200, 60, 30};

  // The adapter as its own access point.
  std::vector<std::string> asked = ClickAnswering(wifi, save, "cb_Save", {true});
  EXPECT_EQ(std::vector<std::string>{"Do you want to set device in wifi access point mode?"}, asked);
  tlemu::Bytes apMode;
  ASSERT_TRUE(model_->Setting(SET_NETWORK_MODE, apMode));
  EXPECT_EQ("001", std::string(apMode.begin(), apMode.end()));
  for (const char* key : {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1", "VRX_USB_J2534"}) {
    uint32_t ssdp = 0;
    EXPECT_TRUE(RegDword(kRoot + key, "SSDP", ssdp)) << key;
    EXPECT_EQ(0xC0A81401u, ssdp) << key;
  }

  // MQTT over an external access point, with a device identifier typed in.
  TypeInto(wifi, type, "Exten Wifi AP(Mqtt)");
  ASSERT_GE(app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "WIDGET" && r.at(2) == "Device MAC" && r.at(8) == "1"; },
                             kTimeout, mark), 0);
  const Widget mac{"", "Device MAC", "", "", "", 100, 80, 150, 30};
  TypeInto(wifi, mac, "A4CF12");
  model_->ClearRecords();
  asked = ClickAnswering(wifi, save, "cb_Save", {true});
  EXPECT_EQ(std::vector<std::string>{"Do you want to WIFI-Mqtt setting?"}, asked);
  std::vector<uint32_t> order;
  for (const tlemu::VendorCall& c : model_->VendorCalls()) order.push_back(c.id);
  EXPECT_EQ((std::vector<uint32_t>{SET_WIFI_SSID, SET_WIFI_PASSWORD, SET_NETWORK_MODE, SET_MQTT_SERVER, SET_MQTT_PORT,
                                   SET_MQTT_USER, SET_MQTT_PASSWORD}),
            order);
  {
    const std::string value = j2534test::RegGetString(kRoot + "VRX_WIFI_MQTT_J2534_CAN1", "MQTT");
    ASSERT_GT(value.size(), 7u);
    EXPECT_EQ(";A4CF12", value.substr(value.size() - 7));
    EXPECT_EQ("192.168.1.101:1883;root;frotle;A4CF12", fdtest::SettingDecrypt(value.substr(0, value.size() - 7), "A4CF12"));
  }

  // External access point with a static address and no gateway.
  TypeInto(wifi, type, "Exten Wifi AP(Static IP)");
  ASSERT_GE(app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "WIDGET" && r.at(2) == "GateWay" && r.at(8) == "1"; },
                             kTimeout, mark), 0);
  ASSERT_TRUE(app_->Click(wifi, gateway.x + 20, gateway.y + 15));
  app_->Key(wifi, "ctrl+a");
  app_->Key(wifi, "BackSpace");
  asked = ClickAnswering(wifi, save, "cb_Save", {true});
  EXPECT_EQ(std::vector<std::string>{"Do you want to connect device with external wifi access point mode?"}, asked);
  struct Sent {
    uint32_t id;
    const char* text;
  } sent[] = {{SET_WIFI_SSID, "SSID"}, {SET_WIFI_PASSWORD, "Password"}, {SET_STATIC_IP, "192.168.1.80"},
              {SET_SUBNET, "255.255.255.0"}, {SET_NETWORK_MODE, "000"}};
  for (const Sent& s : sent) {
    tlemu::Bytes value;
    ASSERT_TRUE(model_->Setting(s.id, value)) << std::hex << s.id;
    EXPECT_EQ(s.text, std::string(value.begin(), value.end()));
  }
  EXPECT_TRUE(model_->VendorCallsOf(SET_GATEWAY).empty());
  for (const char* key : {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1", "VRX_USB_J2534"}) {
    uint32_t ssdp = 0;
    EXPECT_TRUE(RegDword(kRoot + key, "SSDP", ssdp)) << key;
    EXPECT_EQ(0xC0A80150u, ssdp) << key;
  }
  Widget hex;
  ASSERT_TRUE(app_->FindWidget("Update Wifi Setting", "HEX IP:", hex));
  EXPECT_EQ("C0A80150", hex.value);

  // MQTT over LTE with the default broker settings.
  TypeInto(wifi, type, "LTE 4G(Mqtt)");
  ASSERT_GE(app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "WIDGET" && r.at(2) == "Mqtt server" && r.at(8) == "1"; },
                             kTimeout, mark), 0);
  asked = ClickAnswering(wifi, save, "cb_Save", {true});
  EXPECT_EQ(std::vector<std::string>{"Do you want to use LTE-Mqtt setting?"}, asked);
  EXPECT_FALSE(app_->Screenshot(wifi, "wifi-lte").empty());
  struct Sent mqtt[] = {{SET_NETWORK_MODE, "002"}, {SET_MQTT_SERVER, "192.168.1.101"}, {SET_MQTT_PORT, "1883"},
                        {SET_MQTT_USER, "root"}, {SET_MQTT_PASSWORD, "frotle"}};
  for (const Sent& s : mqtt) {
    tlemu::Bytes value;
    ASSERT_TRUE(model_->Setting(s.id, value)) << std::hex << s.id;
    EXPECT_EQ(s.text, std::string(value.begin(), value.end()));
  }
  for (const char* key : {"VRX_USB_J2534", "VRX_WIFI_MQTT_J2534_CAN0", "VRX_WIFI_MQTT_J2534_CAN1"}) {
    const std::string value = j2534test::RegGetString(kRoot + key, "MQTT");
    ASSERT_FALSE(value.empty()) << key;
    ASSERT_GT(value.size(), 7u);
    EXPECT_EQ(";A4CF12", value.substr(value.size() - 7));
    EXPECT_EQ("192.168.1.101:1883;root;frotle;A4CF12", fdtest::SettingDecrypt(value.substr(0, value.size() - 7), "A4CF12"))
        << key;
  }
  Widget password;
  ASSERT_TRUE(app_->FindWidget("Update Wifi Setting", "Password", password, 1));
  EXPECT_EQ("******", password.value);  // never recorded in clear
  Widget cfg;
  ASSERT_TRUE(app_->FindWidget("Update Wifi Setting", "MQTT Cfg:", cfg));
  EXPECT_EQ(j2534test::RegGetString(kLibraryKey, "MQTT"), cfg.value);

  // "Mqtt Update" stores the text of "MQTT Cfg:" as it stands.
  const Widget cfgInput{"", "MQTT Cfg:", "", "", "", 260, 160, 250, 30};
  const Widget update{"", "Mqtt Update", "", "", "", 270, 200, 100, 30};
  TypeInto(wifi, cfgInput, "None");
  ClickAnswering(wifi, update, "cb_MqttUpdate", {});
  for (const char* key : {"VRX_USB_J2534", "VRX_WIFI_MQTT_J2534_CAN0", "VRX_WIFI_MQTT_J2534_CAN1"}) {
    EXPECT_EQ("None", j2534test::RegGetString(kRoot + key, "MQTT")) << key;
  }

  ClickAnswering(wifi, exit, "cb_WifiExit", {true});
  EXPECT_TRUE(app_->WaitWindowGone("^Update Wifi Setting", kTimeout));
  EXPECT_GE(app_->WaitDone("cb_WifiConfig", kTimeout, mark), 0);
  EXPECT_TRUE(app_->Texts("ALERT", mark).empty());
}

// ---------------------------------------------------------------- failures

// Every label is drawn whole with the fonts of this system: inside the
// window, clear of the other widgets and labels, in the main window and in
// each face of the Wi-Fi window.
TEST_F(WindowTest, EveryLabelIsWhole) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  StartAdapter(DefaultConfig());
  StartTool();
  EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults(kMainTitle));
  EXPECT_FALSE(app_->Screenshot(main_, "labels-main").empty());
  Connect();
  EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults(kMainTitle)) << "connected";

  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  const unsigned long wifi = app_->WaitWindow("^Update Wifi Setting", kTimeout);
  ASSERT_NE(0ul, wifi);
  const Widget type{"", "NetworkType", "", "", "", 100, 10, 250, 30};
  for (const std::string face : {"Exten Wifi AP(Static IP)", "Exten Wifi AP(Mqtt)", "LTE 4G(Mqtt)", "Wifi AP mode"}) {
    const size_t mark = app_->RecordCount();
    TypeInto(wifi, type, face);
    const int shown = app_->WaitRecord(
        [&](const guitest::Record& r) { return r.tag() == "WIDGET" && r.at(2) == "NetworkType" && r.at(10) == face; },
        kTimeout, mark);
    ASSERT_GE(shown, 0) << face;
    ASSERT_GE(app_->WaitDone("cb_NetworkType", kTimeout, size_t(shown)), 0) << face;
    EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults("Update Wifi Setting")) << face;
    EXPECT_FALSE(app_->Screenshot(wifi, "labels-wifi-" + std::to_string(mark)).empty());
  }
}

TEST_F(WindowTest, StartWithoutTheLibraryKeyShowsWhatIsMissing) {
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, kLibraryKey.c_str()));
  ASSERT_NO_FATAL_FAILURE(Launch(outDir_ + "/flintdesk"));
  const int alert = app_->WaitTag("ALERT", kTimeout);
  ASSERT_GE(alert, 0);
  EXPECT_EQ("Run application in Admin Mode !", app_->Records()[size_t(alert)].at(1));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(alert)));
  ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
  const std::vector<std::string> alerts = Press("&Connect", "cb_Connect", {true});
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ(0u, alerts[0].find("No J2534 library is registered as VRX_USB_J2534")) << alerts[0];
}

// Start-up with no registry store and a damaged catalogue: both are told,
// after the window is built, and every widget is there.
TEST_F(WindowTest, StartUpAlertsComeAfterAWholeWindow) {
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, kLibraryKey.c_str()));
  testsupport::WriteFile(scratch_ + "/AppConfig.dfu", "damaged catalogue");
  ASSERT_NO_FATAL_FAILURE(Launch(outDir_ + "/flintdesk"));
  std::vector<std::string> alerts;
  for (int i = 0; i < 2; ++i) {
    const int alert = app_->WaitTag("ALERT", kTimeout, alerts.empty() ? 0 : size_t(app_->WaitTag("CLOSED", kTimeout)) + 1);
    ASSERT_GE(alert, 0);
    alerts.push_back(app_->Records()[size_t(alert)].at(1));
    EXPECT_TRUE(app_->AnswerDialog(true, size_t(alert)));
  }
  EXPECT_EQ((std::vector<std::string>{"Run application in Admin Mode !",
                                      "The firmware catalogue " + scratch_ + "/AppConfig.dfu could not be read."}),
            alerts);
  ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
  for (const char* label : {"Info:", "Hw Interface:", "&Connect", "...", "Enable log", "Firmware Ver:",
                            "&J2534 fw Update", "Discovery Frame:", "Import CAN(USBtin) Log Data to txt",
                            "Import CAN(USBtin) Log to MDF4", "&Wifi Config"}) {
    Widget w;
    EXPECT_TRUE(app_->FindWidget(kMainTitle, label, w)) << label;
  }
  Widget exitImage;
  EXPECT_TRUE(ExitImage(exitImage) && exitImage.w > 0) << "no Exit image";
  EXPECT_FALSE(app_->Screenshot(main_, "after-startup-alerts").empty());
}

// An ordinary user: "Enable log" needs administrator rights. Without an
// elevation helper, and when the helper refuses, an alert says so and the
// tool keeps running; with a helper that clears the environment (as pkexec
// does) the device is closed first, the elevated copy opens its window on
// the same display, the original stays responsive meanwhile and ends when
// the copy was left.
TEST_F(WindowTest, AnOrdinaryUserHandsOverToAnElevatedCopy) {
  RegisterLibraryCopy("libfake_j2534.so");
  const std::string elevator = scratch_ + "/elevate";
  ASSERT_NO_FATAL_FAILURE(StartTool({"TIDELINK_TEST_NOT_ADMIN=1", "TIDELINK_ELEVATOR=" + elevator}));
  Connect();

  // No helper.
  EXPECT_EQ(std::vector<std::string>{"Administrator rights are needed, but the elevation helper (pkexec) is not "
                                     "installed; nothing was changed."},
            Press("Enable log", "cb_EnableLog", {true}));
  EXPECT_EQ("0", W("Enable log").value);

  // Refused (pkexec's exit code 126).
  testsupport::WriteFile(elevator, "#!/bin/sh\nexit 126\n");
  chmod(elevator.c_str(), 0755);
  size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("Enable log")));
  int at = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(at, 0);
  EXPECT_EQ("Elevation was refused; the tool keeps running without administrator rights.",
            app_->Records()[size_t(at)].at(1));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
  EXPECT_TRUE(app_->Running());

  // A helper that clears the environment and runs the copy (a sanitizer
  // build's copy keeps the sanitizers' options, its leak suppressions).
  testsupport::WriteFile(elevator,
                         "#!/bin/sh\nexec env -i ASAN_OPTIONS=\"$ASAN_OPTIONS\" LSAN_OPTIONS=\"$LSAN_OPTIONS\" "
                         "TSAN_OPTIONS=\"$TSAN_OPTIONS\" UBSAN_OPTIONS=\"$UBSAN_OPTIONS\" \"$@\"\n");
  Connect();
  mark = app_->RecordCount();
  const std::string before = FakeLog();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  ASSERT_GE(app_->WaitDone("cb_WifiConfig", kTimeout, mark), 0);
  EXPECT_NE(std::string::npos, FakeLog().find("Close 61442", before.size())) << FakeLog();
  // The copy's window: a second main window on the display.
  unsigned long copy = 0;
  testsupport::WaitUntil([&] {
    std::string out;
    const std::string cmd = "DISPLAY=" + x_->display() + " xdotool search --onlyvisible --name '^" + kMainTitle + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[64];
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
      const unsigned long id = strtoul(line, nullptr, 10);
      if (id != 0 && id != main_) copy = id;
    }
    if (p != nullptr) pclose(p);
    return copy != 0;
  }, testsupport::kHangMs, 50);
  ASSERT_NE(0ul, copy) << "the elevated copy opened no window";
  // The original is not frozen meanwhile (the copy moved out of its way).
  ASSERT_EQ(0, system(("DISPLAY=" + x_->display() + " xdotool windowmove " + std::to_string(copy) + " 0 450").c_str()));
  mark = app_->RecordCount();
  Press("&Connect", "cb_Connect");
  Press("Disconnect", "cb_Connect");
  EXPECT_TRUE(app_->Running());
  // Leaving the copy (Escape, Yes) ends the original too.
  app_->Key(copy, "Escape");
  const unsigned long question = app_->WaitWindow("^Question$", kTimeout);
  ASSERT_NE(0ul, question);
  app_->Key(question, "Return");
  EXPECT_EQ(1, app_->WaitExit(kTimeout));
  EXPECT_EQ(std::string::npos, FakeLog().find("UNLOAD WITH OPEN DEVICE")) << FakeLog();
}

// A web server that accepts the table request and never answers: the
// Wi-Fi window opens at once, says in its title that the server is late,
// and closes at once.
TEST_F(WindowTest, ASilentWebServerFreezesNothing) {
  RegisterLibraryCopy("libfake_j2534.so");
  testsupport::WriteFile(scratch_ + "/AppConfig.ini",
                         "[HTTP_SERVER]\nHttpURL=http://127.0.0.1:8123/\nPostMsg=x\nHttpSSL=false\n"
                         "HttpRespWait=60\nHttpLowSpeedTime=6\n");
  // The server runs in the program's network namespace, until the program ends.
  const std::string server =
      "import os, socket, sys, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', 8123)); s.listen(16); s.settimeout(0.2)\n"
      "if os.fork(): sys.exit(0)\n"
      "held = []\n"
      "while True:\n"
      "    try:\n"
      "        held.append(s.accept()[0])\n"
      "    except socket.timeout:\n"
      "        pass\n"
      "    try:\n"
      "        os.kill(int(sys.argv[1]), 0)\n"
      "    except OSError:\n"
      "        sys.exit(0)\n";
  testsupport::WriteFile(scratch_ + "/silent.py", server);
  ASSERT_NO_FATAL_FAILURE(StartProgram(
      "/bin/sh", {"-c", "python3 \"$1\" $$ && exec \"$2\"", "sh", scratch_ + "/silent.py", outDir_ + "/flintdesk"}));
  Connect();
  const size_t mark = app_->RecordCount();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  const unsigned long wifi = app_->WaitWindow("^Update Wifi Setting", kTimeout);
  ASSERT_NE(0ul, wifi);
  const int late = app_->WaitTag("INFO", kTimeout, mark);
  ASSERT_GE(late, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ("The web server has not answered the MQTT device table request within a second; the settings can be "
            "saved without it.",
            app_->Records()[size_t(late)].at(1));
  EXPECT_LT(seconds, 5.0) << "the window waited for the server";
  EXPECT_NE(0ul, app_->WaitWindow("^Update Wifi Setting.* - web server not answering$", kTimeout));
  const Widget exit{"", "Exit", "", "", "", 480, 200, 60, 30};
  ClickAnswering(wifi, exit, "cb_WifiExit", {true});
  EXPECT_TRUE(app_->WaitWindowGone("^Update Wifi Setting", testsupport::kHangMs));
  ASSERT_GE(app_->WaitDone("cb_WifiConfig", 3000, mark), 0);
  Press("Disconnect", "cb_Connect");
}

TEST_F(WindowTest, FirstStartWithoutLoggingValuesWritesNothing) {
  j2534test::RegDelete(kLibraryKey, "Enablelog");
  j2534test::RegDelete(kLibraryKey, "DiscoveryFrame");
  StartTool();
  uint32_t value = 0;
  EXPECT_FALSE(RegDword(kLibraryKey, "Enablelog", value));  // read as 0: nothing written
  EXPECT_FALSE(RegDword(kLibraryKey, "DiscoveryFrame", value));
  EXPECT_EQ("", j2534test::RegGetString(kLibraryKey, "Logfile2534"));
  EXPECT_EQ("0", W("Enable log").value);
  EXPECT_FALSE(W("...").active);
  EXPECT_TRUE(app_->Texts("ALERT").empty());

  // The key is gone while the tool runs: the discovery frame cannot be saved.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, kLibraryKey.c_str()));
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->PickItem(main_, W("Discovery Frame:"), 1));
  const int alert = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(alert, 0);
  EXPECT_EQ("Fail to save Discovery Frame setting!", app_->Records()[size_t(alert)].at(1));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(alert)));
}

TEST_F(WindowTest, LongLogPathAndTypedInterfaceName) {
  RegisterLibraryCopy("libfake_j2534.so");
  const std::string longPath = scratch_ + "/" + std::string(3000, 'l') + ".log";
  RegSetDword(kLibraryKey, "Enablelog", 1);
  RegSetString(kLibraryKey, "Logfile2534", longPath);
  StartTool();
  Widget path;
  WidgetAt(10, 80, path);
  EXPECT_EQ(longPath, path.value);
  EXPECT_TRUE(W("...").active);
  // Any other interface text opens the VRX_USB_J2534 library with that name.
  TypeInto(main_, W("Hw Interface:"), "ESP32-S3");
  Press("&Connect", "cb_Connect");
  EXPECT_NE(std::string::npos, FakeLog().find("Open ESP32-S3\nConnect 61442 F001\n")) << FakeLog();
}

TEST_F(WindowTest, ARefusedChunkStopsTheTransferWithoutClosingIt) {
  RegisterLibraryCopy("libfake_j2534.so");
  const std::string image = WriteCatalogAndImage();
  setenv("FAKE_J2534_FAIL", "A006:7:1", 1);
  StartTool();
  PlaceImage(image);
  Connect();
  const size_t mark = app_->RecordCount();
  const std::vector<std::string> alerts = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  // The cause with the adapter's text; the adapter keeps the chunk it took.
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ(0u, alerts[0].find("Firmware update stopped: the device refused the data at byte 1024 of 3000 "
                               "(error 7: fake).\nThe adapter \"version: SAE J2534 fake\" holds up to 1024 of 3000 "
                               "bytes"))
      << alerts[0];
  EXPECT_EQ((std::vector<std::string>{"Download:35 %", "Download failed"}), app_->Texts("INFO", mark));
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A005")) << FakeLog();

  // A retry, also after Disconnect and Connect, asks whether the adapter
  // was powered off and on; the default answer sends nothing that the
  // adapter would join to the stale chunk.
  const size_t chunks = CountOf(FakeLog(), "Ioctl A006");
  const std::string asked = "This adapter, \"version: SAE J2534 fake\" holds up to 1024 of 3000 bytes";
  std::vector<std::string> texts = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find(asked)) << texts[0];
  Press("Disconnect", "cb_Connect");
  texts = Press("&Connect", "cb_Connect", {true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find(asked)) << texts[0];
  texts = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find(asked)) << texts[0];
  EXPECT_EQ(chunks, CountOf(FakeLog(), "Ioctl A006")) << FakeLog();
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A005")) << FakeLog();
}

// Pressing "J2534 fw Update" again while a 1 MiB image is on its way starts
// nothing: the adapter closes one image, equal to the source.
TEST_F(WindowTest, OneTransferAtATime) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  const std::string image = WriteCatalogAndImage(1 << 20);
  StartAdapter(DefaultConfig());
  StartTool();
  PlaceImage(image);
  Connect();
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&J2534 fw Update")));
  ASSERT_GE(app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "INFO"; }, kTimeout, mark), 0);
  // Twice more, during the transfer.
  ASSERT_TRUE(app_->ClickWidget(main_, W("&J2534 fw Update")));
  ASSERT_TRUE(app_->ClickWidget(main_, W("&J2534 fw Update")));
  const int done = app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "ALERT"; }, 120000, mark);
  ASSERT_GE(done, 0);
  EXPECT_EQ("Software Update Done. Please reset device", app_->Records()[size_t(done)].at(1));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(done)));
  ASSERT_GE(app_->WaitDone("cb_FwUpdate", kTimeout, mark), 0);
  EXPECT_EQ(1u, app_->Texts("ALERT", mark).size());
  EXPECT_EQ(1, model_->FirmwareTransfersClosed());
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_EQ(image.size(), got.size());
  EXPECT_TRUE(image == std::string(got.begin(), got.end()));
  EXPECT_TRUE(W("&J2534 fw Update").active);
}

TEST_F(WindowTest, UpdateAndWifiFailuresBeforeAnyTransfer) {
  RegisterLibraryCopy("libfake_j2534.so");
  WriteCatalogAndImage();
  StartTool();
  // Not connected yet.
  EXPECT_EQ(std::vector<std::string>{"Please connect with device"},
            Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  EXPECT_EQ(std::vector<std::string>{"Please connect with device thrught USB port."},
            Press("&Wifi Config", "cb_WifiConfig", {true}));
  Connect();
  // A version typed by hand that the catalogue does not know.
  TypeInto(main_, W("Firmware Ver:"), "9.9.9");
  EXPECT_EQ(std::vector<std::string>{"File Not Found!"}, Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  // An image that does not decrypt: nothing is sent, nothing is closed.
  TypeInto(main_, W("Firmware Ver:"), "1.2.0");
  testsupport::WriteFile(scratch_ + "/fw/esp32/fw.bin", fdtest::MakeContainer("12345", "not the image"));
  const std::vector<std::string> invalid = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  ASSERT_EQ(1u, invalid.size());
  EXPECT_EQ(0u, invalid[0].find("Invalid file! The checksum of the file ")) << invalid[0];
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A006")) << FakeLog();
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A005")) << FakeLog();
}

// Image files that are no image: each says what is wrong, nothing reaches
// the adapter, and a huge file is refused by its size without being read
// (the window is not held while 200 MB are read).
TEST_F(WindowTest, HostileImageFilesSayWhatIsWrongAndSendNothing) {
  RegisterLibraryCopy("libfake_j2534.so");
  const std::string image = WriteCatalogAndImage();
  StartTool();
  PlaceImage(image);
  Connect();
  const std::string path = scratch_ + "/fw/esp32/fw.bin";
  const std::string whole = fdtest::MakeContainer(fdtest::KeyText(fdtest::kImageKey), image);
  ASSERT_EQ(0u, whole.size() % 4);
  enum Kind { kText, kFifo, kFolder, kHuge };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
    std::string says;  // after "Invalid file! "
  } cases[] = {
      {"empty", kText, "", "The file " + path + " is empty."},
      {"fifo", kFifo, "", "The file " + path + ": not a regular file"},
      {"folder", kFolder, "", "The file " + path + " is a folder, not a regular file."},
      {"cut inside a group", kText, whole.substr(0, whole.size() - 3),
       "The file " + path + " is truncated (its base64 text ends part-way through a group)."},
      {"cut at a group", kText, whole.substr(0, whole.size() - 400), "The checksum of the file " + path},
      {"shorter than its checksum", kText, "QUJD", "The file " + path + " is truncated (shorter than its checksum)."},
      {"junk", kText, std::string("\x7f" "ELF\x01\x02 binary junk\n"),
       "The file " + path + " is not a firmware image container (it is not base64 text)."},
      {"200 MB", kHuge, "", "The file " + path + " holds 209715200 bytes, more than a firmware image file holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(path);
    switch (c.kind) {
      case kText: testsupport::WriteFile(path, c.content); break;
      case kFifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
      case kFolder: ASSERT_EQ(0, mkdir(path.c_str(), 0700)); break;
      case kHuge: {
        // Junk all through: a sparse file reads as zero bytes.
        testsupport::WriteFile(path, "");
        ASSERT_EQ(0, truncate(path.c_str(), 200l << 20));
        break;
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> alerts = Press("&J2534 fw Update", "cb_FwUpdate", {true}, "image-file");
    const long tookMs = testsupport::ElapsedMs(started);
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ(0u, alerts[0].find("Invalid file! " + c.says)) << alerts[0];
    // Reading 200 MB took half a minute on the window's thread; refused by
    // its size it takes no longer than any other refusal.
    if (c.kind == kHuge) EXPECT_LT(tookMs, testsupport::Slack(10000)) << tookMs;
  }
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A006")) << FakeLog();
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl A005")) << FakeLog();
  boost::filesystem::remove_all(path);
}

// Each address field of the Wi-Fi window is checked before anything is
// sent: a wrong address is named and neither the adapter nor the registry
// gets anything; a right one reaches both in the one form typed.
TEST_F(WindowTest, WifiAddressesAreCheckedBeforeAnythingIsSent) {
  RegisterLibraryCopy("libtidelink_usb_can1.so");
  StartAdapter(DefaultConfig());
  StartTool();
  Connect();
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  const unsigned long wifi = app_->WaitWindow("^Update Wifi Setting", kTimeout);
  ASSERT_NE(0ul, wifi);
  const Widget type{"", "NetworkType", "", "", "", 100, 10, 250, 30};
  const Widget local{"", "Local IP", "", "", "", 100, 120, 150, 30};
  const Widget gateway{"", "GateWay", "", "", "", 100, 160, 150, 30};
  const Widget subnet{"", "Subnet", "", "", "", 100, 200, 150, 30};
  const Widget save{"", "Save", "", "", "", 400, 200, 60, 30};
  TypeInto(wifi, type, "Exten Wifi AP(Static IP)");
  ASSERT_GE(app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "WIDGET" && r.at(2) == "Local IP" && r.at(8) == "1"; },
                             kTimeout, mark), 0);
  for (const char* key : {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1", "VRX_USB_J2534"}) {
    RegSetDword(kRoot + key, "SSDP", 0x0A000001);
  }
  struct Case {
    const Widget* field;
    const char* name;
    const char* text;
  } cases[] = {{&local, "Local IP", "192.168.1.800"}, {&local, "Local IP", "abc"}, {&local, "Local IP", "10.0.0"},
               {&local, "Local IP", "256.1.1.1"},     {&local, "Local IP", "010.1.1.1"},
               {&gateway, "GateWay", "10.0.0"},       {&subnet, "Subnet", "256.1.1.1"}};
  bool shot = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    TypeInto(wifi, local, "192.168.1.80");
    TypeInto(wifi, gateway, "192.168.1.1");
    TypeInto(wifi, subnet, "255.255.255.0");
    TypeInto(wifi, *c.field, c.text);
    model_->ClearRecords();
    const std::vector<std::string> alerts = ClickAnswering(wifi, save, "cb_Save", {true}, shot ? "" : "wifi-address");
    shot = true;
    EXPECT_EQ(std::vector<std::string>{std::string("The ") + c.name + " address \"" + c.text +
                                       "\" is not an IPv4 address (four numbers 0 to 255 separated by dots, such as "
                                       "192.168.1.80); nothing was sent to the device."},
              alerts);
    EXPECT_TRUE(model_->VendorCalls().empty()) << model_->VendorCalls().size() << " commands sent";
    for (const char* key : {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1", "VRX_USB_J2534"}) {
      uint32_t ssdp = 0;
      EXPECT_TRUE(RegDword(kRoot + key, "SSDP", ssdp)) << key;
      EXPECT_EQ(0x0A000001u, ssdp) << key;
    }
  }
  // A right address: the adapter and the registry get the same.
  TypeInto(wifi, local, "10.20.30.250");
  TypeInto(wifi, gateway, "10.20.30.1");
  TypeInto(wifi, subnet, "255.255.0.0");
  model_->ClearRecords();
  EXPECT_EQ(std::vector<std::string>{"Do you want to connect device with external wifi access point mode?"},
            ClickAnswering(wifi, save, "cb_Save", {true}));
  tlemu::Bytes sent;
  ASSERT_TRUE(model_->Setting(SET_STATIC_IP, sent));
  EXPECT_EQ("10.20.30.250", std::string(sent.begin(), sent.end()));
  ASSERT_TRUE(model_->Setting(SET_GATEWAY, sent));
  EXPECT_EQ("10.20.30.1", std::string(sent.begin(), sent.end()));
  ASSERT_TRUE(model_->Setting(SET_SUBNET, sent));
  EXPECT_EQ("255.255.0.0", std::string(sent.begin(), sent.end()));
  uint32_t ssdp = 0;
  EXPECT_TRUE(RegDword(kRoot + "VRX_USB_J2534", "SSDP", ssdp));
  EXPECT_EQ(0x0A141EFAu, ssdp);
}

TEST_F(WindowTest, ARefusedWifiCommandStopsTheSave) {
  RegisterLibraryCopy("libfake_j2534.so");
  setenv("FAKE_J2534_FAIL", "F1001:7:0", 1);
  StartTool();
  Connect();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Wifi Config")));
  const unsigned long wifi = app_->WaitWindow("^Update Wifi Setting", kTimeout);
  ASSERT_NE(0ul, wifi);
  const Widget type{"", "NetworkType", "", "", "", 100, 10, 250, 30};
  const Widget save{"", "Save", "", "", "", 400, 200, 60, 30};
  TypeInto(wifi, type, "Exten Wifi AP(Static IP)");
  const std::vector<std::string> alerts = ClickAnswering(wifi, save, "cb_Save", {true});
  EXPECT_EQ(std::vector<std::string>{"Failed to send the Wifi SSID to the device: refused by the device (Flash Write Error)"},
            alerts);
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl F1002")) << FakeLog();
  EXPECT_FALSE(app_->Screenshot(wifi, "wifi-refused").empty());

  // A registry key that is missing: the MQTT value cannot be stored; the
  // broker settings are not sent.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, (kRoot + "VRX_WIFI_MQTT_J2534_CAN1").c_str()));
  TypeInto(wifi, type, "LTE 4G(Mqtt)");
  const std::vector<std::string> texts = ClickAnswering(wifi, save, "cb_Save", {true, true});
  EXPECT_EQ((std::vector<std::string>{"Do you want to use LTE-Mqtt setting?",
                                      "Failed to save the MQTT setting in the registry key VRX_WIFI_MQTT_J2534_CAN1."}),
            texts);
  EXPECT_NE(std::string::npos, FakeLog().find("Ioctl F1011 002")) << FakeLog();
  EXPECT_EQ(std::string::npos, FakeLog().find("Ioctl F1030")) << FakeLog();
}

TEST_F(WindowTest, TheCloseBoxClosesTheDeviceBeforeTheLibraryIsUnloaded) {
  RegisterLibraryCopy("libfake_j2534.so");
  StartTool();
  Connect();
  const size_t mark = app_->RecordCount();
  app_->Key(main_, "Escape");
  const int asked = app_->WaitTag("ASK", kTimeout, mark);
  ASSERT_GE(asked, 0);
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(asked)));
  EXPECT_EQ(18, app_->WaitExit(kTimeout));
  EXPECT_EQ("LOAD\nOpen VRX_USB_J2534\nConnect 61442 F001\nClose 61442\nUNLOAD\n", FakeLog());
}

}  // namespace
