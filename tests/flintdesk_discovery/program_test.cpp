// The device tool program under Xvfb, in its own network namespace with an
// SSDP device (ssdp_device.py) beside it, driven like a user: the device
// selection window lists the discovered adapter and hands back its host,
// lists the emulated adapter's serial port and puts the adapter into boot
// mode; the CAN log import reports success only when the output was
// written. Screenshots are kept in <build>/test-artifacts.
#include <boost/filesystem.hpp>

#include "../flintdesk/DeviceToolTest.h"
#include "emulator/adapter_boottouch.h"

namespace {

using guitest::Widget;

const char kSelectTitle[] = "^SSDP IOT Tools";
// The limit of a wait for the program: only a hung test reaches it.
const int kTimeout = testsupport::kHangMs;
const char kBootDone[] = "Device Set in USB boot mode.\nNow you can Erase/Update Boot loader!";

class ProgramTest : public fdtest::DeviceToolTest {
 protected:
  void SetUp() override {
    DeviceToolTest::SetUp();
    if (!SetUpDone()) return;
    boost::filesystem::create_directories(scratch_ + "/APPconfig");
    boost::filesystem::copy_file(outDir_ + "/APPconfig/basehdr.mf4", scratch_ + "/APPconfig/basehdr.mf4");
    // The file chooser's preferences under the test's HOME.
    SetEnv("HOME", scratch_);
    UseFltkFileChooser();
    // The search and the receiver on a port of the test's namespace.
    std::ofstream(scratch_ + "/Passthru.ini", std::ios::app) << "[TCP]\nSSDPort=1940\n";
  }

  // The program, with the SSDP device started beside it in the same
  // namespace (it ends when the program ends).
  void Start() {
    const std::string device = testsupport::SourceDir() + "/tests/flintdesk_discovery/ssdp_device.py";
    const std::string script = "python3 '" + device + "' '" + scratch_ + "/http.port' 1940 /VCI-Workshop.xml >/dev/null 2>&1 & exec '" +
                               outDir_ + "/flintdesk'";
    // The boot touch holds the port 1.5 s; "Find Connected Devices" ends
    // once the device is listed (kHangMs at most: a hung test).
    ASSERT_NO_FATAL_FAILURE(StartProgram("sh", {"-c", script},
                                         {"TIDELINK_SSDPFLTK_WAIT_MS=1500", "TIDELINK_SSDPFLTK_SEARCH_DEVICES=1",
                                          "TIDELINK_SSDPFLTK_SEARCH_MS=" + std::to_string(testsupport::kHangMs)}));
    // The device answers searches once it wrote its port (a search sent
    // before would go unanswered).
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::FileExists(scratch_ + "/http.port"); }))
        << "the SSDP device did not start";
  }

  // Opens the selection window through "&Connect" with the interface text.
  unsigned long OpenSelection(const std::string& interfaceText) {
    TypeInto(main_, W("Hw Interface:"), interfaceText);
    EXPECT_TRUE(app_->ClickWidget(main_, W("&Connect")));
    return app_->WaitWindow(kSelectTitle, kTimeout);
  }

  // Accepts the file the chooser offers ($HOME/Can.log, the preset).
  void AcceptPresetFile(const std::string& shot) {
    const unsigned long chooser = app_->WaitWindow("^Open", kTimeout);
    ASSERT_NE(0ul, chooser);
    app_->Screenshot(chooser, shot);
    app_->Key(chooser, "Return");
  }
};

TEST_F(ProgramTest, SelectsDiscoveredAdapterAndPutsTheSerialAdapterInBootMode) {
  StartAdapter(DefaultConfig());
  auto touch = std::make_shared<tlemu::BootTouchWatcher>(model_);
  emu_->AddExtension(touch);
  Start();

  // Network mode: the adapter answering the search is listed.
  size_t mark = app_->RecordCount();
  unsigned long sel = OpenSelection("VRX_WIFIAP_J2534_XXX");
  ASSERT_NE(0ul, sel);
  ASSERT_TRUE(app_->Click(sel, 100, 115));  // "Find Connected Devices"
  ASSERT_GE(app_->WaitDone("cb_FindDevices", testsupport::kHangMs + kTimeout, mark), 0);
  Widget list;
  ASSERT_TRUE(app_->FindWidget("SSDP IOT Tools", "WIFI-IOT Device List:", list));
  EXPECT_EQ("VCI-Workshop", list.value);
  EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults("SSDP IOT Tools"));  // every label whole
  EXPECT_FALSE(app_->Screenshot(sel, "selection-network").empty());
  ASSERT_TRUE(app_->Click(sel, 280, 115));  // "USe Selected Interface"
  ASSERT_GE(app_->WaitDone("cb_UseSelected", kTimeout, mark), 0);
  ASSERT_GE(app_->WaitDone("cb_Connect", kTimeout, mark), 0);
  EXPECT_TRUE(app_->Texts("ALERT", mark).empty());

  // Serial mode: the emulated adapter's port, opened at 1200 baud.
  mark = app_->RecordCount();
  sel = OpenSelection("VRX_USB_J2534_XXX");
  ASSERT_NE(0ul, sel);
  EXPECT_FALSE(app_->Screenshot(sel, "selection-serial").empty());
  EXPECT_EQ(0, touch->Touches());
  ASSERT_TRUE(app_->Click(sel, 100, 115));  // "Set Device in USB Boot"
  int at = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(at, 0);
  EXPECT_EQ(std::vector<std::string>{kBootDone}, app_->Texts("ALERT", mark));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
  ASSERT_GE(app_->WaitDone("cb_Connect", kTimeout, mark), 0);
  EXPECT_TRUE(touch->WaitTouched(1, testsupport::kHangMs));
  EXPECT_EQ(tlemu::Persona::VciBoot, model_->Config().persona);
}

TEST_F(ProgramTest, CanLogImportReportsTheOutcome) {
  const std::string log = scratch_ + "/Can.log";
  testsupport::WriteFile(log, "INFO (1.250):OUT(can0)123 0102\nINFO (2.500):IN(can0)7E8 03410D32\n");
  Start();

  size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("Import CAN(USBtin) Log Data to txt")));
  AcceptPresetFile("chooser-txt");
  int at = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(at, 0);
  EXPECT_EQ(std::vector<std::string>{"Data Extraction done!"}, app_->Texts("ALERT", mark));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
  ASSERT_GE(app_->WaitDone("cb_ImportCanLogTxt", kTimeout, mark), 0);
  EXPECT_EQ("1.250 Tx  123 0102\n2.500 Rx  7E8 03410D32\n", testsupport::ReadFile(scratch_ + "/Can.txt"));

  mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("Import CAN(USBtin) Log to MDF4")));
  AcceptPresetFile("chooser-mf4");
  at = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(at, 0);
  EXPECT_EQ(std::vector<std::string>{"Data Extraction done!"}, app_->Texts("ALERT", mark));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
  ASSERT_GE(app_->WaitDone("cb_ImportCanLogMdf4", kTimeout, mark), 0);
  EXPECT_EQ("MDF     ", testsupport::ReadFile(scratch_ + "/Can.mf4").substr(0, 8));

  // The list cannot be written (a folder holds its name): said so, and
  // "Data Extraction done!" is not shown.
  boost::filesystem::remove(scratch_ + "/Can.txt");
  boost::filesystem::create_directories(scratch_ + "/Can.txt/inside");
  mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("Import CAN(USBtin) Log Data to txt")));
  AcceptPresetFile("chooser-txt-again");
  at = app_->WaitTag("ALERT", kTimeout, mark);
  ASSERT_GE(at, 0);
  const std::vector<std::string> alerts = app_->Texts("ALERT", mark);
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ(0u, alerts[0].find("Data Extraction failed!")) << alerts[0];
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
  ASSERT_GE(app_->WaitDone("cb_ImportCanLogTxt", kTimeout, mark), 0);
}

}  // namespace
