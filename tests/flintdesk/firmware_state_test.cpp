// The device tool remembers, across restarts, that an adapter holds part of
// a firmware image: driven like a user under Xvfb against the emulated
// adapter (which joins every chunk it takes until a power cycle), with the
// tool ended and started again between the steps. Screenshots are kept in
// <build>/test-artifacts.
#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "DeviceToolTest.h"

namespace {

using fdtest::kMainTitle;
using guitest::Widget;

const int kTimeout = 20000;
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

  // Starts the tool; the alerts it shows at start-up (answered) are returned.
  std::vector<std::string> Start(const std::vector<std::string>& env = {}) {
    Launch(outDir_ + "/flintdesk", {}, env, "record-" + std::to_string(++runs_) + ".txt");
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
    EXPECT_TRUE(app_->FindWidget(kMainTitle, "Disconnect", w)) << "not connected";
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

  size_t mark_ = 0;
  int runs_ = 0;
  std::string port_;
};

// A chunk the adapter refuses: the tool says what the adapter holds, keeps
// refusing after a restart (start-up warning, question on Connect and on
// the update, whose default keeps the refusal) until the user confirms the
// power cycle; the next update then closes exactly the new image.
TEST_F(FirmwareStateTest, ARefusedChunkIsRememberedAcrossARestartUntilConfirmed) {
  const std::string image = WriteCatalog(3000);
  StartAdapter(DefaultConfig());
  emu_->SetPolicy(tlemu::kCmdFwChunk, tlemu::ReplyPolicy::After(2, tlemu::ReplyPolicy::Fail("Flash Write Error")));
  EXPECT_TRUE(Start().empty());
  PlaceImage(image);
  EXPECT_TRUE(ConnectKeeping(0).empty());
  const std::vector<std::string> alerts = Press("&J2534 fw Update", "cb_FwUpdate", {true}, "refused");
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ(0u, alerts[0].find("Firmware update stopped: the device refused the data at byte 2048 of 3000 (error 7"))
      << alerts[0];
  EXPECT_NE(std::string::npos, alerts[0].find("holds up to 2048 of 3000 bytes")) << alerts[0];
  EXPECT_EQ(2048u, model_->FirmwareImage().size());  // what the adapter joined
  EXPECT_NE(std::string::npos, Settings().find("\nParts=2048,3000,")) << Settings();

  // Exit and start again: still refused.
  emu_->ClearPolicy(tlemu::kCmdFwChunk);
  Exit();
  ExpectStillRefused("holds up to 2048 of 3000 bytes");

  // The adapter was unplugged and plugged in again; the user says so.
  model_->PowerCycle();
  Press("Disconnect", "cb_Connect");
  size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Connect")));
  const int asked = app_->WaitTag("ASK", kTimeout, mark);
  ASSERT_GE(asked, 0);
  const unsigned long box = app_->WaitWindow("^Question$", kTimeout);
  EXPECT_FALSE(app_->Screenshot(box, "power-cycle-question").empty());
  Confirm(size_t(asked));
  ASSERT_GE(app_->WaitDone("cb_Connect", kTimeout, mark), 0);
  EXPECT_EQ(std::vector<std::string>{"1"}, Answers(mark));
  EXPECT_EQ(std::string::npos, Settings().find("Parts=")) << Settings();
  mark = app_->RecordCount();
  EXPECT_EQ(std::vector<std::string>{"Software Update Done. Please reset device"},
            Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  EXPECT_TRUE(app_->Texts("ASK", mark).empty());
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_TRUE(image == std::string(got.begin(), got.end())) << got.size() << " bytes closed";
  EXPECT_EQ(1, model_->FirmwareTransfersClosed());
  EXPECT_EQ(std::string::npos, Settings().find("Parts=")) << Settings();
}

// Leaving the tool during a transfer, by Exit and by the close box: the
// stop is shown before the window closes, and after a restart the adapter
// is still refused with what it holds.
TEST_F(FirmwareStateTest, LeavingDuringATransferIsShownAndRemembered) {
  struct Case {
    const char* name;
    bool closeBox;
    int exitCode;
    const char* cause;
  };
  const Case cases[] = {{"exit", false, 0, "Exit"}, {"close-box", true, 18, "closing the window"}};
  const std::string image = WriteCatalog(1 << 20);
  StartAdapter(DefaultConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(scratch_ + "/AppConfig.ini", "[APP_KEYS]\nCatalogAppId=catalog-id-of-the-tests\n");
    model_->PowerCycle();
    model_->ClearRecords();
    EXPECT_TRUE(Start().empty());
    PlaceImage(image);
    EXPECT_TRUE(ConnectKeeping(0).empty());
    StartLongUpdate();
    const size_t mark = app_->RecordCount();
    if (c.closeBox) {
      app_->Key(main_, "Escape");
    } else {
      ASSERT_TRUE(app_->ClickWidget(main_, ExitButton()));
    }
    const int asked = app_->WaitTag("ASK", kTransferWait, mark);
    ASSERT_GE(asked, 0);
    EXPECT_TRUE(app_->AnswerDialog(true, size_t(asked)));
    // The stop is told while the window is still there.
    const int told = app_->WaitTag("ALERT", kTransferWait, size_t(asked));
    ASSERT_GE(told, 0);
    const std::string text = app_->Records()[size_t(told)].at(1);
    EXPECT_TRUE(app_->Running());
    EXPECT_NE(0ul, app_->WaitWindow(std::string("^") + kMainTitle, kTimeout));
    EXPECT_FALSE(app_->Screenshot(app_->WaitWindow("^Alert$", kTimeout), std::string(c.name) + "-stop").empty());
    EXPECT_TRUE(app_->AnswerDialog(true, size_t(told)));
    EXPECT_EQ(c.exitCode, app_->WaitExit(kTimeout));
    const size_t held = model_->FirmwareImage().size();
    ASSERT_GT(held, 0u);
    const std::string bytes = "holds up to " + std::to_string(held) + " of 1048576 bytes";
    EXPECT_EQ(0u, text.find(std::string("Firmware update cancelled by ") + c.cause + " at byte " +
                            std::to_string(held) + " of 1048576.\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find(bytes)) << text;
    EXPECT_EQ(0, model_->FirmwareTransfersClosed());

    ExpectStillRefused(bytes);
    Exit();
  }
}

// The tool ends without a word during a transfer (SIGTERM, as a crash):
// the state recorded before the chunks covers what the adapter took.
TEST_F(FirmwareStateTest, ACrashDuringATransferIsRemembered) {
  StartLongUpdateBehindLink();
  app_.reset();
  // A port closed by its last user starts empty; the emulator's pty keeps
  // what was on its way, so the adapter comes back on a fresh one (powered
  // all along: its chunks stay).
  emu_->ClosePty();
  ASSERT_FALSE(emu_->StartPty().empty());
  PointPort();
  const size_t held = model_->FirmwareImage().size();
  ASSERT_GT(held, 0u);
  const std::string settings = Settings();
  const size_t at = settings.find("\nParts=");
  ASSERT_NE(std::string::npos, at) << settings;
  const unsigned long recorded = strtoul(settings.c_str() + at + 7, nullptr, 10);
  EXPECT_GE(recorded, held);
  EXPECT_LE(recorded, 1u << 20);
  ExpectStillRefused("holds up to " + std::to_string(recorded) + " of 1048576 bytes");
}

// An ordinary user's "Enable log" hands the tool over to an elevated copy
// (here refused): the device is closed first, and the transfer's stop is
// shown with what the adapter holds.
TEST_F(FirmwareStateTest, AHandOverDuringATransferIsShown) {
  const std::string image = WriteCatalog(1 << 20);
  const std::string elevator = scratch_ + "/elevate";
  // Refuses (pkexec's 126) once the test says so: after the stop was shown.
  testsupport::WriteFile(elevator, "#!/bin/sh\nwhile [ ! -e '" + scratch_ + "/refuse' ]; do sleep 0.05; done\nexit 126\n");
  chmod(elevator.c_str(), 0755);
  StartAdapter(DefaultConfig());
  EXPECT_TRUE(Start({"TIDELINK_TEST_NOT_ADMIN=1", "TIDELINK_ELEVATOR=" + elevator}).empty());
  PlaceImage(image);
  EXPECT_TRUE(ConnectKeeping(0).empty());
  StartLongUpdate();
  ASSERT_TRUE(app_->ClickWidget(main_, W("Enable log")));
  const int told = app_->WaitTag("ALERT", kTransferWait, mark_);
  ASSERT_GE(told, 0);
  const std::string stop = app_->Records()[size_t(told)].at(1);
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(told)));
  ASSERT_GE(app_->WaitDone("cb_FwUpdate", kTimeout, mark_), 0);
  testsupport::WriteFile(scratch_ + "/refuse", "");
  const int refused = app_->WaitTag("ALERT", kTimeout, size_t(told) + 1);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(0u, app_->Records()[size_t(refused)].at(1).find("Elevation was refused"));
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(refused)));
  const size_t held = model_->FirmwareImage().size();
  EXPECT_EQ(0u, stop.find("Firmware update cancelled at byte " + std::to_string(held) +
                          " of 1048576: the tool handed the adapter over to its copy with administrator rights.\n"))
      << stop;
  EXPECT_NE(std::string::npos, stop.find("holds up to " + std::to_string(held) + " of 1048576 bytes")) << stop;
  EXPECT_EQ(0, model_->FirmwareTransfersClosed());
  EXPECT_TRUE(app_->Running());
}

// The link drops during a transfer while the adapter stays powered (a USB
// lead pulled while the vehicle powers it): the "not connected" status is
// no proof of a power cycle, so after the adapter is back the update is
// still refused.
TEST_F(FirmwareStateTest, AStatusGlitchKeepsTheRefusal) {
  StartLongUpdateBehindLink();
  emu_->ClosePty();
  const int told = app_->WaitTag("ALERT", kTransferWait, mark_);
  ASSERT_GE(told, 0);
  const std::string text = app_->Records()[size_t(told)].at(1);
  EXPECT_EQ(0u, text.find("Firmware update stopped")) << text;
  EXPECT_NE(std::string::npos, text.find("unplug it from USB and from the vehicle")) << text;
  EXPECT_TRUE(app_->AnswerDialog(true, size_t(told)));
  ASSERT_GE(app_->WaitDone("cb_FwUpdate", kTimeout, mark_), 0);
  const size_t held = model_->FirmwareImage().size();
  ASSERT_GT(held, 0u);

  // Back on the same adapter, which kept its chunks.
  ASSERT_FALSE(emu_->StartPty().empty());
  PointPort();
  Press("Disconnect", "cb_Connect");
  const size_t mark = app_->RecordCount();
  EXPECT_EQ(1u, ConnectKeeping(1).size());
  const size_t chunks = Chunks();
  const std::vector<std::string> asked = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].find("This adapter, \"")) << asked[0];
  EXPECT_EQ((std::vector<std::string>{"0", "0"}), Answers(mark));
  EXPECT_EQ(chunks, Chunks());
  EXPECT_EQ(0, model_->FirmwareTransfersClosed());
  EXPECT_EQ(held, model_->FirmwareImage().size());
}

// Two adapters of one model and firmware report the same device
// information; the USB lead is moved between them. The record of the one
// whose update was refused names its unit (its USB serial number, from the
// sysfs entry of the USB device behind the port), so the other is updated
// without a question, and a confirmation about the other cannot clear it:
// no mixed image is closed on either.
TEST_F(FirmwareStateTest, TwoAdaptersOfOneModelAreToldApart) {
  const std::string image = WriteCatalog(3000);
  StartAdapterBehindLink();
  const std::shared_ptr<tlemu::AdapterModel> modelA = model_;
  tlemu::Emulator emuB;
  const std::shared_ptr<tlemu::AdapterModel> modelB = std::make_shared<tlemu::AdapterModel>(DefaultConfig());
  emuB.AddExtension(modelB);
  const std::string ptyB = emuB.StartPty();
  ASSERT_FALSE(ptyB.empty());
  // The sysfs entries of both USB devices: the tty, its interface, the
  // device with the USB numbers and the serial number.
  const std::string sys = scratch_ + "/sys";
  const auto plug = [&](const std::string& pty, const std::string& usb, const std::string& serial) {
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
  };
  plug(emu_->PtyPath(), "1-1", "A0001");
  plug(ptyB, "1-2", "B0002");
  SetEnv("TIDELINK_SYSFS_ROOT", sys);
  const auto moveLeadTo = [&](const std::string& pty) {
    unlink(port_.c_str());
    ASSERT_EQ(0, symlink(pty.c_str(), port_.c_str()));
  };

  // Adapter A refuses the third chunk: it holds 2048 bytes.
  emu_->SetPolicy(tlemu::kCmdFwChunk, tlemu::ReplyPolicy::After(2, tlemu::ReplyPolicy::Fail("Flash Write Error")));
  EXPECT_TRUE(Start().empty());
  PlaceImage(image);
  EXPECT_TRUE(ConnectKeeping(0).empty());
  const std::vector<std::string> refused = Press("&J2534 fw Update", "cb_FwUpdate", {true});
  ASSERT_EQ(1u, refused.size());
  EXPECT_NE(std::string::npos, refused[0].find("(USB serial A0001) holds up to 2048 of 3000 bytes")) << refused[0];
  EXPECT_EQ(2048u, modelA->FirmwareImage().size());
  emu_->ClearPolicy(tlemu::kCmdFwChunk);

  // The lead to B: no question, and B closes exactly the image.
  Press("Disconnect", "cb_Connect");
  moveLeadTo(ptyB);
  size_t mark = app_->RecordCount();
  EXPECT_TRUE(ConnectKeeping(0).empty());
  EXPECT_EQ(std::vector<std::string>{"Software Update Done. Please reset device"},
            Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  EXPECT_TRUE(app_->Texts("ASK", mark).empty());
  EXPECT_EQ(1, modelB->FirmwareTransfersClosed());
  const tlemu::Bytes gotB = modelB->LastFirmware();
  EXPECT_TRUE(image == std::string(gotB.begin(), gotB.end())) << gotB.size() << " bytes closed on B";

  // Back on A, never powered off: asked on Connect and on the update, and
  // the default answer sends nothing.
  Press("Disconnect", "cb_Connect");
  moveLeadTo(emu_->PtyPath());
  mark = app_->RecordCount();
  const size_t chunks = Chunks();
  const std::vector<std::string> asked = ConnectKeeping(1);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].find("This adapter, \"")) << asked[0];
  EXPECT_NE(std::string::npos, asked[0].find("(USB serial A0001) holds up to 2048 of 3000 bytes")) << asked[0];
  EXPECT_EQ(std::string::npos, asked[0].find("cannot tell")) << asked[0];
  EXPECT_EQ(1u, Press("&J2534 fw Update", "cb_FwUpdate", {false}).size());
  EXPECT_EQ((std::vector<std::string>{"0", "0"}), Answers(mark));
  EXPECT_EQ(chunks, Chunks());
  EXPECT_EQ(0, modelA->FirmwareTransfersClosed());
  EXPECT_EQ(2048u, modelA->FirmwareImage().size());

  // Without a readable unit (a port the tool finds no USB device for) the
  // record of A refuses B too, and the question says why.
  Press("Disconnect", "cb_Connect");
  moveLeadTo(ptyB);
  SetEnv("TIDELINK_SYSFS_ROOT", scratch_ + "/no-sys");
  Exit();
  const std::vector<std::string> warnings = Start();
  ASSERT_EQ(1u, warnings.size());
  mark = app_->RecordCount();
  const std::vector<std::string> unknown = ConnectKeeping(1);
  ASSERT_EQ(1u, unknown.size());
  EXPECT_NE(std::string::npos, unknown[0].find("The tool cannot tell adapters with this device information apart"))
      << unknown[0];
  EXPECT_EQ(std::vector<std::string>{"0"}, Answers(mark));
  Exit();
  emuB.Stop();
}

// An ordinary user, who cannot write the program folder (nor its
// AppConfig.ini), updates the firmware: run as a real non-root user. The
// record of a refused chunk goes to the user's own state file, survives a
// restart, and the confirmed power cycle clears it; the next update closes
// exactly the image. The program folder's files stay as they were.
TEST_F(FirmwareStateTest, AnOrdinaryUserUpdatesFromAReadOnlyProgramFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the tool as another user";
  const uid_t uid = 64123;  // a uid no account uses
  const std::string image = WriteCatalog(3000);
  StartAdapterBehindLink();
  // What the user may reach: the folders on the way, the adapter's port and
  // the test records; the program folder and its files are root's (0755, 0644).
  ASSERT_EQ(0, chmod(scratch_.c_str(), 0755));
  ASSERT_EQ(0, chmod(emu_->PtyPath().c_str(), 0666));
  boost::filesystem::create_directories(scratch_ + "/fw/esp32");
  const std::string home = scratch_ + "/home";
  boost::filesystem::create_directories(home);
  ASSERT_EQ(0, chown(home.c_str(), uid, uid));
  SetEnv("HOME", home);
  SetEnv("XDG_STATE_HOME", home);
  for (int run = 1; run <= 2; ++run) {
    const std::string record = scratch_ + "/record-" + std::to_string(run) + ".txt";
    testsupport::WriteFile(record, "");
    ASSERT_EQ(0, chmod(record.c_str(), 0666));
  }
  // The logging values exist: the tool writes no defaults into HKLM.
  const std::string key = j2534test::J2534Test::kLibraryKey;
  j2534test::RegSetDword(key, "Enablelog", 0);
  j2534test::RegSetDword(key, "Enablefilter", 0);
  j2534test::RegSetDword(key, "DiscoveryFrame", 0);
  j2534test::RegSetString(key, "Logfile2534", scratch_ + "/j2534_API.log");
  // HKLM is readable by every user, writable by administrators only.
  ASSERT_EQ(0, chmod((scratch_ + "/registry.reg").c_str(), 0644));
  const std::string settings = Settings();
  launchPrefix_ = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};

  emu_->SetPolicy(tlemu::kCmdFwChunk, tlemu::ReplyPolicy::After(2, tlemu::ReplyPolicy::Fail("Flash Write Error")));
  EXPECT_EQ(std::vector<std::string>{}, Start());
  PlaceImage(image);
  EXPECT_TRUE(ConnectKeeping(0).empty());
  const std::vector<std::string> refused = Press("&J2534 fw Update", "cb_FwUpdate", {true}, "ordinary-user");
  ASSERT_EQ(1u, refused.size());
  EXPECT_NE(std::string::npos, refused[0].find("holds up to 2048 of 3000 bytes")) << refused[0];
  EXPECT_EQ(2048u, model_->FirmwareImage().size());
  const std::string own = home + "/flintdesk/FirmwareState.ini";
  EXPECT_NE(std::string::npos, j2534test::ReadFile(own).find("\nParts=2048,3000,")) << j2534test::ReadFile(own);
  struct stat st {};
  ASSERT_EQ(0, stat(own.c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(settings, Settings());
  emu_->ClearPolicy(tlemu::kCmdFwChunk);

  // A restart still refuses; the power cycle confirmed clears the record.
  Exit();
  const std::vector<std::string> warnings = Start();
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("holds up to 2048 of 3000 bytes")) << warnings[0];
  model_->PowerCycle();
  size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->ClickWidget(main_, W("&Connect")));
  const int asked = app_->WaitTag("ASK", kTimeout, mark);
  ASSERT_GE(asked, 0);
  Confirm(size_t(asked));
  ASSERT_GE(app_->WaitDone("cb_Connect", kTimeout, mark), 0);
  EXPECT_EQ(std::string::npos, j2534test::ReadFile(own).find("Parts=")) << j2534test::ReadFile(own);
  mark = app_->RecordCount();
  EXPECT_EQ(std::vector<std::string>{"Software Update Done. Please reset device"},
            Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_TRUE(image == std::string(got.begin(), got.end())) << got.size() << " bytes closed";
  EXPECT_EQ(1, model_->FirmwareTransfersClosed());
  EXPECT_EQ(settings, Settings());
  Exit();
}

}  // namespace
