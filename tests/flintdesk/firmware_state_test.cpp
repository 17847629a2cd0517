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

#include "FirmwareStateTest.h"

namespace {

using fdtest::FirmwareStateTest;
using fdtest::kMainTitle;
using fdtest::kTimeout;
using fdtest::kTransferWait;
using guitest::Widget;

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
    FreshStart(image);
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
  const std::string sys = scratch_ + "/sys";
  PlugUsb(sys, emu_->PtyPath(), "1-1", "A0001");
  PlugUsb(sys, ptyB, "1-2", "B0002");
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
  PrepareOrdinaryUser(uid, 2);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string home = home_;
  SetEnv("XDG_STATE_HOME", home);
  const std::string settings = Settings();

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
