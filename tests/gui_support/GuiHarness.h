// Drives a tool program's window like a user, for the window tests of the
// device tool and the simulator tool.
//
//   XServer      an Xvfb server of the test on a display number of its own
//   GuiProgram   the program on that display, inside a network namespace
//                the test creates (unshare -rn; loopback up with a
//                multicast route, so the tools' SSDP search stays inside),
//                with the opt-in test record TIDELINK_GUI_TEST_RECORD
//   xdotool      clicks, keys and typing into the program's windows
//   Screenshot   xwd of a window, converted to PNG by xwd2png, kept under
//                $TIDELINK_TEST_ARTIFACTS/<test>/ (the build tree's
//                test-artifacts folder)
//
// The record (see flintdesk/GuiTestHook.h) tells the test what the program
// did: alerts and questions with their texts, and a dump of the widgets
// after each callback, so tests read state instead of pixels.
//
// Everything here is written with POSIX calls and the command-line tools,
// independent of the programs under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace guitest {

// One line of the record, split at TAB, escapes undone.
struct Record {
  std::vector<std::string> fields;
  const std::string& tag() const { return fields[0]; }
  std::string at(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

// A widget as the last dump showed it.
struct Widget {
  std::string window, label, kind, value, items;
  int x = 0, y = 0, w = 0, h = 0;
  // Where its label is drawn (window coordinates); lw 0 without a label.
  int lx = 0, ly = 0, lw = 0, lh = 0;
  bool framed = false;  // the widget draws a box
  int widestItem = 0, itemRoom = 0;  // an input choice's, in pixels
  bool visible = false, active = false;
};

// True when Xvfb, xdotool, xwd and unshare (with user namespaces) are there.
bool GuiToolsAvailable(std::string* missing = nullptr);

// An Xvfb server; ok() is false when it did not start or did not tell its
// display within testsupport::kHangMs. The destructor ends it.
// Its display number is the test's own from the start until the server has
// exited: numbers from kFirstDisplay up, each taken under an flock of
// "/tmp/.tidelink-xdisplay-<n>.lock" held until then. A server that ends
// removes its socket file /tmp/.X11-unix/X<n> by name after closing its
// abstract socket, so a number handed on before that (as Xvfb's own pick
// with -displayfd does) could lose the next server's file, the only way in
// from a program's network namespace.
class XServer {
 public:
  static constexpr int kFirstDisplay = 180;
  static constexpr int kDisplays = 200;
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return display_ >= 0; }
  std::string display() const { return ":" + std::to_string(display_); }

 private:
  enum class Start { kStarted, kTaken, kHung };
  // Xvfb on display n; kTaken when it ended before telling its number
  // (another server holds n), kHung when it told nothing by the limit.
  Start StartOn(int n, std::chrono::steady_clock::time_point end);
  pid_t pid_ = -1;
  int display_ = -1;
  int lock_ = -1;  // the flock of the display number
};

class GuiProgram {
 public:
  // Starts program with args on the display; env holds extra NAME=VALUE
  // entries. recordPath is the record file (created empty).
  // prefix: a command (with its arguments) that runs the program inside
  // the network namespace, such as setpriv to run it as another user (then
  // without a user namespace: the caller must be root); empty for none.
  GuiProgram(const XServer& x, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& recordPath,
             const std::vector<std::string>& prefix = {});
  ~GuiProgram();  // ends the program (SIGTERM, then SIGKILL) if it still runs
  GuiProgram(const GuiProgram&) = delete;
  GuiProgram& operator=(const GuiProgram&) = delete;

  bool Running();
  // Waits for the program to end; its exit status (-1 on time-out or a signal).
  int WaitExit(int timeoutMs);

  // ---- the record
  std::vector<Record> Records() const;
  // Waits until a record after index `from` satisfies pred; its index or -1.
  int WaitRecord(const std::function<bool(const Record&)>& pred, int timeoutMs, size_t from = 0);
  int WaitTag(const std::string& tag, int timeoutMs, size_t from = 0);
  // Waits for the DONE of the named callback after `from`; -1 on time-out.
  int WaitDone(const std::string& callback, int timeoutMs, size_t from = 0);
  size_t RecordCount() const { return Records().size(); }
  // Texts of the records with this tag (field 1), after `from`.
  std::vector<std::string> Texts(const std::string& tag, size_t from = 0) const;
  // Widgets of the last complete dump (up to the last DONE).
  std::vector<Widget> LastDump() const;
  // The widget of the last dump with this window-title prefix and label.
  bool FindWidget(const std::string& windowPrefix, const std::string& label, Widget& out,
                  int nth = 0) const;

  // The labels of the last dump's window (title prefix) that are not drawn
  // whole, one text per fault: a label crossing the window's edge, the box
  // of its own widget (a label drawn inside), another visible widget or
  // another label; an input choice whose widest item does not fit its
  // input. Empty when every label is whole. A label may reach past
  // a widget that draws no box (a check button's text), not past a frame.
  std::vector<std::string> LabelFaults(const std::string& windowPrefix) const;

  // How often an event showed in the record while the test watched: the
  // longest time, on the test's clock, between two records with the tag
  // (counting from the start of the watch to the first and from the last
  // to the end record), their number, and the index of the end record (-1
  // when the watch ran out of time first).
  struct Gaps {
    long longestMs = 0;
    size_t count = 0;
    int endIndex = -1;
  };
  // Watches the records written from now on, reading only what was added,
  // every 10 ms, until a record satisfies end (called once per record, in
  // order) or timeoutMs passed. A program that records the tag each time
  // it repaints is measured by this for the longest time it did not
  // repaint, to within the poll. It reads only the record file, so a test
  // may run it on a thread of its own while it drives the program.
  Gaps WatchGaps(const std::string& tag, const std::function<bool(const Record&)>& end, int timeoutMs) const;

  // ---- windows and input (xdotool on the test's display)
  // X window id of the first window whose title matches the regular
  // expression; waits for it. 0 when none appears.
  unsigned long WaitWindow(const std::string& titleRegex, int timeoutMs);
  bool WaitWindowGone(const std::string& titleRegex, int timeoutMs);
  // Left click at window-relative coordinates.
  bool Click(unsigned long window, int x, int y);
  // Clicks the middle of a widget (geometry from the last dump).
  bool ClickWidget(unsigned long window, const Widget& w);
  // Opens the popup of an input choice (its button at the right end) and
  // picks item `index` (0 first) with the keyboard.
  bool PickItem(unsigned long window, const Widget& choice, int index);
  // Focuses the window and sends keys (xdotool key names, e.g. "Return").
  bool Key(unsigned long window, const std::string& keys);
  // Focuses the window and types text.
  bool Type(unsigned long window, const std::string& text);
  // Answers the open alert (Return) or question (Return = Yes, Escape = No)
  // and waits until the program recorded it closed (CLOSED or ANSWER after
  // the record at index `asked`, the ALERT or ASK line).
  bool AnswerDialog(bool yes, size_t asked, int timeoutMs = 10000);
  // Answers the message boxes (ALERT or ASK) that come after record index
  // `mark`, in order (answers: true Return / Yes, false Escape / No), then
  // waits for the DONE of callback; returns the texts of every box after
  // mark. With shot set, each box is kept as a screenshot
  // "<shot>-<record index>". Failures are reported to the running test
  // (what names the case in its messages).
  std::vector<std::string> AnswerBoxes(const std::string& callback, const std::vector<bool>& answers,
                                       size_t mark, int timeoutMs, const std::string& what,
                                       const std::string& shot = "");
  // Replaces an input's text: clicks into it dx pixels from its left edge,
  // selects all, deletes, and types text unless it is empty. False when
  // the click failed (nothing else was done).
  bool ReplaceText(unsigned long window, const Widget& w, const std::string& text, int dx);

  // ---- screenshots
  // PNG of the window into the artefact folder; the path, or "" on failure.
  std::string Screenshot(unsigned long window, const std::string& name);

 private:
  int Xdo(const std::string& args, std::string* out = nullptr);

  std::string display_;
  std::string record_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

// PNG of X window `window` of the display into the artefact folder, named
// name.png; the path, or "" on failure.
std::string Screenshot(const std::string& display, unsigned long window, const std::string& name);

// Folder for the screenshots of the running test, created on demand:
// $TIDELINK_TEST_ARTIFACTS/<suite>.<test>, else /tmp/tidelink-artifacts/...
std::string ArtifactFolder();

}  // namespace guitest
