// Fixture of the window tests of the tool programs: the J2534 harness (its
// scratch folder, registry and emulated adapter) with an Xvfb server and the
// program under test on it (GuiHarness.h), and the few steps every window
// test takes: start the program and find its main window, read a widget of
// the last dump, press a button and answer the message boxes that come.
//
// Tests run on the test's thread only. Every wait for the program is
// bounded by the fixture's limit (timeoutMs_).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../j2534/J2534Harness.h"
#include "GuiHarness.h"

namespace guitest {

class ToolWindowTest : public j2534test::J2534Test {
 protected:
  // mainTitle: the start of the main window's title (a regular expression's
  // literal text); timeoutMs: the limit of every wait for the program.
  explicit ToolWindowTest(std::string mainTitle, int timeoutMs = testsupport::kHangMs);

  // The harness's set-up; skips the test when Xvfb or the other tools are
  // missing; puts the tools' image (images/off.jpg) in the scratch folder.
  // A derived SetUp returns at once when the test is skipped or failed
  // (SetUpDone() false).
  void SetUp() override;
  // Ends the program, then the X server, then the harness's tear-down.
  void TearDown() override;
  bool SetUpDone() const { return !IsSkipped() && !HasFatalFailure(); }

  // Sets an environment variable for the rest of the test; put back when
  // the harness tears down.
  void SetEnv(const char* name, const std::string& value);
  // FLTK's own file chooser, not GTK's, for a program whose HOME is the
  // scratch folder: the same on every machine, and no GTK libraries (not
  // built with the sanitizers, whose reports would be about them).
  void UseFltkFileChooser();
  // Copies the built file (of the output folder) into the scratch folder
  // under a name of its own and registers the copy as the FunctionLibrary,
  // so the program loads a fresh copy. The copy's path.
  std::string RegisterLibraryCopy(const std::string& file);
  // The reason the registered pass-thru library gives when its open of
  // deviceName is refused (ERR_NOT_SUPPORTED expected): what a tool shows.
  // Loads a copy of the library in the test and unloads it again.
  std::string RefusedOpenReason(const char* deviceName);

  // Starts the X server (first call only) and the program on it (args,
  // extra NAME=VALUE env), its record in the scratch folder under `record`.
  // Fatal failure when Xvfb did not start (then no program runs).
  void Launch(const std::string& program, const std::vector<std::string>& args = {},
              const std::vector<std::string>& env = {}, const std::string& record = "record.txt");
  // Waits for the program's READY and its main window (main_).
  void WaitMainWindow();
  // Launch, then WaitMainWindow.
  void StartProgram(const std::string& program, const std::vector<std::string>& args = {},
                    const std::vector<std::string>& env = {});

  // The main window's widget with this label in the last dump (a failure
  // when there is none).
  Widget W(const std::string& label, int nth = 0);
  // The first widget of the last dump at window position (x, y): the image
  // buttons have no label. False when there is none.
  bool WidgetAt(int x, int y, Widget& out);
  // Clicks the main window's widget and answers the message boxes (ALERT
  // or ASK) that come, in order (true: Return / Yes, false: Escape / No),
  // then waits for the callback's DONE; the texts of the boxes. With shot
  // set, each box is kept as a screenshot "<shot>-<record index>".
  std::vector<std::string> Press(const std::string& label, const std::string& callback,
                                 const std::vector<bool>& answers = {}, const std::string& shot = "");
  // The same for a widget of a window (main_ or another), named or not.
  std::vector<std::string> ClickAnswering(unsigned long window, const Widget& w, const std::string& callback,
                                          const std::vector<bool>& answers, const std::string& shot = "");
  // Replaces the text of an input of a window, clicking dx pixels into it.
  void TypeInto(unsigned long window, const Widget& w, const std::string& text, int dx = 20);

  const std::string mainTitle_;
  const int timeoutMs_;
  // What Launch runs the program under (GuiProgram's prefix): empty for
  // none, setpriv to run it as another user.
  std::vector<std::string> launchPrefix_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<GuiProgram> app_;
  unsigned long main_ = 0;

 private:
  int copies_ = 0;
};

}  // namespace guitest
