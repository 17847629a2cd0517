// Fixture of the firmware state tests: the device tool under Xvfb against
// the emulated adapter (which joins every chunk it takes until a power
// cycle), started again between the steps, with its start-up alerts, the
// questions on Connect and on the update, and what the adapter took.
#pragma once

#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "DeviceToolTest.h"

namespace fdtest {

using guitest::Widget;

// Limit of a wait for the tool: the project's hang limit, which only a hung
// test reaches (20 s was reached by a Connect on a busy machine).
const int kTimeout = testsupport::kHangMs;
const int kTransferWait = 120000;  // a 1 MiB transfer on a busy machine

class FirmwareStateTest : public fdtest::DeviceToolTest {
 protected:
  FirmwareStateTest() : DeviceToolTest(kTimeout) {}

  void SetUp() override {
    DeviceToolTest::SetUp();
    if (!SetUpDone()) return;
    RegisterLibraryCopy("libtidelink_usb_can1.so");
    port_ = scratch_ + "/adapter-port";
  }

  // The adapter on a port name that a glitch can point elsewhere.
  void StartAdapterBehindLink() {
    StartAdapter(DefaultConfig());
    PointPort();
    setenv("TIDELINK_COM_PORTS", port_.c_str(), 1);
  }
  void PointPort() {
    unlink(port_.c_str());
    ASSERT_EQ(0, symlink(emu_->PtyPath().c_str(), port_.c_str()));
  }

  // A fresh round on the same adapter: the settings file without records,
  // the adapter powered off and on with its records cleared, the tool
  // started without a start-up alert and the image in place.
  void FreshStart(const std::string& image) {
    testsupport::WriteFile(scratch_ + "/AppConfig.ini", "[APP_KEYS]\nCatalogAppId=catalog-id-of-the-tests\n");
    model_->PowerCycle();
    model_->ClearRecords();
    EXPECT_TRUE(Start().empty());
    PlaceImage(image);
  }

  // Starts the tool; the alerts it shows at start-up (answered) are returned.
  std::vector<std::string> Start(const std::vector<std::string>& env = {}) {
    Launch(tool_.empty() ? outDir_ + "/flintdesk" : tool_, {}, env, "record-" + std::to_string(++runs_) + ".txt");
    if (HasFatalFailure()) return {};
    std::vector<std::string> alerts;
    size_t from = 0;
    while (true) {
      const int at = app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "ALERT" || r.tag() == "READY"; },
                                      kTimeout, from);
      EXPECT_GE(at, 0) << "the program did not start";
      if (at < 0 || app_->Records()[size_t(at)].tag() == "READY") break;
      alerts.push_back(app_->Records()[size_t(at)].at(1));
      if (alerts.size() == 1) {
        const unsigned long box = app_->WaitWindow("^Alert$", kTimeout);
        EXPECT_FALSE(app_->Screenshot(box, "start-up-warning").empty());
      }
      EXPECT_TRUE(app_->AnswerDialog(true, size_t(at)));
      from = size_t(at) + 1;
    }
    main_ = app_->WaitWindow(std::string("^") + kMainTitle, kTimeout);
    EXPECT_NE(0ul, main_);
    return alerts;
  }

  Widget ExitButton() {
    Widget w;
    if (!ExitImage(w)) ADD_FAILURE() << "no Exit image";
    return w;
  }

  // Exit, answered Yes: the program ends.
  void Exit() {
    ClickAnswering(main_, ExitButton(), "cb_Exit", {true});
    EXPECT_EQ(0, app_->WaitExit(kTimeout));
  }

  // The ANSWER records after mark ("0" kept, "1" confirmed).
  std::vector<std::string> Answers(size_t mark) { return app_->Texts("ANSWER", mark); }

  // Connect, answering the question about the held part (if one comes)
  // with the default (Return): its texts.
  std::vector<std::string> ConnectKeeping(size_t questions) {
    const std::vector<std::string> texts =
        Press("&Connect", "cb_Connect", std::vector<bool>(questions, true), "connect-question");
    Widget w;
    std::string shown;
    for (const std::string& t : texts) shown += "\n" + t;
    EXPECT_TRUE(app_->FindWidget(kMainTitle, "Disconnect", w)) << "not connected; the boxes said:" << shown;
    return texts;
  }

  // Presses the confirming button of the open question with its shortcut.
  void Confirm(size_t asked) {
    const unsigned long box = app_->WaitWindow("^Question$", kTimeout);
    ASSERT_NE(0ul, box);
    const auto answered = [](const guitest::Record& r) { return r.tag() == "ANSWER"; };
    for (int i = 0; i < 20 && app_->WaitRecord(answered, 1000, asked + 1) < 0; ++i) app_->Key(box, "alt+p");
    ASSERT_GE(app_->WaitRecord(answered, kTimeout, asked + 1), 0);
  }

  // The tool's settings file as text.
  std::string Settings() { return j2534test::ReadFile(scratch_ + "/AppConfig.ini"); }

  size_t Chunks() { return model_->VendorCallsOf(tlemu::kCmdFwChunk).size(); }

  // Starts a 1 MiB update and waits until the adapter took a few chunks.
  void StartLongUpdate() {
    mark_ = app_->RecordCount();
    ASSERT_TRUE(app_->ClickWidget(main_, W("&J2534 fw Update")));
    ASSERT_TRUE(model_->WaitVendorCalls(tlemu::kCmdFwChunk, 3, kTimeout));
  }

  // The tool connected to the adapter behind a link, a 1 MiB update on
  // its way.
  void StartLongUpdateBehindLink() {
    const std::string image = WriteCatalog(1 << 20);
    StartAdapterBehindLink();
    EXPECT_TRUE(Start().empty());
    PlaceImage(image);
    EXPECT_TRUE(ConnectKeeping(0).empty());
    StartLongUpdate();
  }

  // After a restart: the warning at start-up, a question on Connect and on
  // the update (both kept, one by Return, one by Escape), nothing sent.
  void ExpectStillRefused(const std::string& held) {
    std::vector<std::string> warnings = Start();
    EXPECT_EQ(1u, warnings.size());
    warnings.resize(1);
    EXPECT_EQ(0u, warnings[0].find("A firmware update stopped part-way. The adapter \"")) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find(held)) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find("unplug it from USB and from the vehicle")) << warnings[0];
    size_t mark = app_->RecordCount();
    std::vector<std::string> asked = ConnectKeeping(1);
    EXPECT_EQ(1u, asked.size());
    asked.resize(1);
    EXPECT_EQ(0u, asked[0].find("This adapter, \"")) << asked[0];
    EXPECT_NE(std::string::npos, asked[0].find(held)) << asked[0];
    EXPECT_NE(std::string::npos, asked[0].find("Was the adapter unplugged from USB and from the vehicle")) << asked[0];
    EXPECT_EQ(std::vector<std::string>{"0"}, Answers(mark));
    const size_t chunks = Chunks();
    mark = app_->RecordCount();
    EXPECT_EQ(asked, Press("&J2534 fw Update", "cb_FwUpdate", {false}));
    EXPECT_EQ(std::vector<std::string>{"0"}, Answers(mark));
    EXPECT_EQ(chunks, Chunks());
    EXPECT_EQ(0, model_->FirmwareTransfersClosed());
    EXPECT_NE(std::string::npos, Settings().find("[FIRMWARE_STATE]")) << Settings();
  }

  // The sysfs entries of a USB device with the serial number behind the
  // pty: the tty, its interface, the device with the USB numbers (under
  // sys, for TIDELINK_SYSFS_ROOT).
  void PlugUsb(const std::string& sys, const std::string& pty, const std::string& usb, const std::string& serial) {
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(pty.c_str(), real));
    std::string name = std::string(real).substr(5);
    for (char& c : name) c = c == '/' ? '!' : c;
    const std::string device = sys + "/devices/pci0000:00/usb1/" + usb;
    boost::filesystem::create_directories(device + "/" + usb + ":1.0/tty/" + name);
    boost::filesystem::create_directories(sys + "/class/tty/" + name);
    testsupport::WriteFile(device + "/idVendor", "303a\n");
    testsupport::WriteFile(device + "/idProduct", "1001\n");
    testsupport::WriteFile(device + "/serial", serial + "\n");
    ASSERT_EQ(0, symlink((device + "/" + usb + ":1.0").c_str(), (sys + "/class/tty/" + name + "/device").c_str()));
  }

  // Whether uid (no other groups) may run path: tried in a child that takes
  // the uid; why not in *why.
  static bool UserMayRun(uid_t uid, const std::string& path, std::string* why) {
    const pid_t child = fork();
    if (child < 0) {
      *why = "fork failed";
      return false;
    }
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *why = "uid " + std::to_string(uid) + " cannot run " + path;
      return false;
    }
    return true;
  }

  // Sets up the tool to run as the ordinary user uid (no account needed)
  // whose home is <scratch>/home: the program folder and its files root's
  // (0755, 0644), the adapter's port and the test records theirs to use,
  // HKLM readable only, the logging values present (the tool writes no
  // defaults). The tool and the key library run from copies in the scratch
  // folder when the build folder is out of the user's reach (a build under
  // /root); skips, saying why, when the user cannot reach either. The
  // launch prefix is the user's; Start runs the tool reached.
  void PrepareOrdinaryUser(uid_t uid, int runs) {
    tool_ = outDir_ + "/flintdesk";
    ASSERT_EQ(0, chmod(scratch_.c_str(), 0755));
    std::string why;
    if (!UserMayRun(uid, tool_, &why)) {
      const std::string copies = scratch_ + "/build-copy";
      boost::filesystem::create_directories(copies);
      for (const char* file : {"flintdesk", "libgatecalc.so"}) {
        boost::filesystem::copy_file(outDir_ + "/" + file, copies + "/" + file);
      }
      tool_ = copies + "/flintdesk";
      j2534test::RegSetString(j2534test::J2534Test::kLibraryKey, "DeviceGatecalcLib", copies + "/libgatecalc.so");
      std::string again;
      if (!UserMayRun(uid, tool_, &again)) {
        GTEST_SKIP() << why << " (the build folder), nor a copy of it: " << again
                     << " (the scratch folder, TMPDIR); this test needs a folder the second uid may enter";
      }
    }
    ASSERT_EQ(0, chmod(emu_->PtyPath().c_str(), 0666));
    boost::filesystem::create_directories(scratch_ + "/fw/esp32");
    home_ = scratch_ + "/home";
    boost::filesystem::create_directories(home_);
    ASSERT_EQ(0, chown(home_.c_str(), uid, uid));
    SetEnv("HOME", home_);
    for (int run = runs_ + 1; run <= runs_ + runs; ++run) {
      const std::string record = scratch_ + "/record-" + std::to_string(run) + ".txt";
      testsupport::WriteFile(record, "");
      ASSERT_EQ(0, chmod(record.c_str(), 0666));
    }
    const std::string key = j2534test::J2534Test::kLibraryKey;
    j2534test::RegSetDword(key, "Enablelog", 0);
    j2534test::RegSetDword(key, "Enablefilter", 0);
    j2534test::RegSetDword(key, "DiscoveryFrame", 0);
    j2534test::RegSetString(key, "Logfile2534", scratch_ + "/j2534_API.log");
    ASSERT_EQ(0, chmod((scratch_ + "/registry.reg").c_str(), 0644));
    launchPrefix_ = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
  }

  size_t mark_ = 0;
  int runs_ = 0;
  std::string port_;
  std::string home_;   // the ordinary user's home (PrepareOrdinaryUser)
  std::string tool_;   // the program Start runs ("": the build's)
};

}  // namespace fdtest
