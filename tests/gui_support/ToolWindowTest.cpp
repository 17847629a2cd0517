/*
 * Sets up the fixture: SetUp prepares the scratch folder, or skips the test when the GUI tools are
 * missing. Launch starts one XServer per test and a GuiProgram on it. WaitMainWindow waits for
 * READY, then for the window whose title starts with mainTitle_. W and WidgetAt read the program's
 * last widget dump. ClickAnswering counts the records before clicking, so AnswerBoxes only answers
 * boxes that follow that click. TearDown ends the program before its display.
 */
#include "ToolWindowTest.h"

#include <boost/filesystem.hpp>

#include <utility>

namespace guitest {
namespace {

// The text as a regular expression that matches it literally.
std::string Literal(const std::string& text) {
  // Puts a backslash before each regex metacharacter, so "Log (2)" becomes "Log \(2\)" and matches
  // only itself.
  std::string out;
  for (char c : text) {
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

ToolWindowTest::ToolWindowTest(std::string mainTitle, int timeoutMs)
    : mainTitle_(std::move(mainTitle)), timeoutMs_(timeoutMs) {}

void ToolWindowTest::SetUp() {
  J2534Test::SetUp();
  // A fatal failure in the harness's set-up leaves the scratch folder unusable, so nothing more is
  // prepared.
  if (HasFatalFailure()) return;
  std::string missing;
  if (!GuiToolsAvailable(&missing)) GTEST_SKIP() << "missing " << missing;
  boost::filesystem::create_directories(scratch_ + "/images");
  boost::filesystem::copy_file(outDir_ + "/images/off.jpg", scratch_ + "/images/off.jpg");
}

void ToolWindowTest::TearDown() {
  // The program goes first, while its X server still exists; the server goes next, then the
  // harness.
  app_.reset();
  x_.reset();
  J2534Test::TearDown();
}

void ToolWindowTest::SetEnv(const char* name, const std::string& value) {
  env_.emplace_back(new testsupport::EnvGuard(name, value));
}

void ToolWindowTest::UseFltkFileChooser() {
  boost::filesystem::create_directories(scratch_ + "/.fltk/fltk.org");
  testsupport::WriteFile(scratch_ + "/.fltk/fltk.org/fltk.prefs",
                         "; FLTK preferences file format 1.0\n; vendor: fltk.org\n; application: fltk\n\n"
                         "[.]\n\n[./options]\nFNFCUsesGTK:0\n");
}

std::string ToolWindowTest::RegisterLibraryCopy(const std::string& file) {
  // The counter makes each copy's name new: the second copy of "a.so" is "<scratch>/2-a.so".
  const std::string copy = scratch_ + "/" + std::to_string(++copies_) + "-" + file;
  boost::filesystem::copy_file(outDir_ + "/" + file, copy);
  j2534test::RegSetString(kLibraryKey, "FunctionLibrary", copy);
  return copy;
}

std::string ToolWindowTest::RefusedOpenReason(const char* deviceName) {
  LoadLibrary("libtidelink_usb_can1.so");
  unsigned long id = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(deviceName), &id)) << deviceName;
  // The buffer is zero-filled, so a GetLastError that writes nothing leaves an empty text, which
  // the EXPECT_NE below reports.
  std::vector<char> said(4096, '\0');
  pt_.GetLastError(said.data());
  pt_.Unload();
  EXPECT_NE('\0', said[0]) << "no reason for " << deviceName;
  return said.data();
}

void ToolWindowTest::Launch(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& record) {
  // A second Launch in the same test reuses the server already running.
  if (!x_) x_.reset(new XServer());
  ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
  app_.reset(new GuiProgram(*x_, program, args, env, scratch_ + "/" + record, launchPrefix_));
}

void ToolWindowTest::WaitMainWindow() {
  ASSERT_TRUE(app_) << "no program was started";
  ASSERT_GE(app_->WaitTag("READY", timeoutMs_), 0) << "the program did not start";
  // The caret anchors the match, so the title must start with mainTitle_ and may not merely
  // contain it.
  main_ = app_->WaitWindow("^" + Literal(mainTitle_), timeoutMs_);
  ASSERT_NE(0ul, main_);
}

void ToolWindowTest::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  ASSERT_NO_FATAL_FAILURE(Launch(program, args, env));
  WaitMainWindow();
}

Widget ToolWindowTest::W(const std::string& label, int nth) {
  Widget w;
  EXPECT_TRUE(app_->FindWidget(mainTitle_, label, w, nth)) << label;
  return w;
}

bool ToolWindowTest::WidgetAt(int x, int y, Widget& out) {
  for (const Widget& w : app_->LastDump()) {
    // Only an exact top-left corner matches; the first such widget in dump order wins.
    if (w.x == x && w.y == y) {
      out = w;
      return true;
    }
  }
  return false;
}

std::vector<std::string> ToolWindowTest::Press(const std::string& label, const std::string& callback,
                                               const std::vector<bool>& answers, const std::string& shot) {
  return ClickAnswering(main_, W(label), callback, answers, shot);
}

std::vector<std::string> ToolWindowTest::ClickAnswering(unsigned long window, const Widget& w,
                                                        const std::string& callback, const std::vector<bool>& answers,
                                                        const std::string& shot) {
  // Image buttons have no label, so failures are named after the callback instead.
  const std::string what = w.label.empty() ? callback : w.label;
  // The mark is taken before the click, so records already there are never answered.
  const size_t mark = app_->RecordCount();
  EXPECT_TRUE(app_->ClickWidget(window, w)) << what;
  return app_->AnswerBoxes(callback, answers, mark, timeoutMs_, what, shot);
}

void ToolWindowTest::TypeInto(unsigned long window, const Widget& w, const std::string& text, int dx) {
  ASSERT_TRUE(app_->ReplaceText(window, w, text, dx)) << w.label;
}

}  // namespace guitest
