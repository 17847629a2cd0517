// Message boxes of the tool windows and the opt-in test record.
//
// Every alert and Yes/No question of the tools goes through ShowAlert and
// AskYesNo: the text is shown verbatim (never used as a format), its lines
// broken at blanks to at most 100 bytes (FLTK does not wrap them); the
// record holds the text as given. When the
// environment variable TIDELINK_GUI_TEST_RECORD names a file, each of them,
// and a dump of every shown window's widgets after each callback, is
// appended to that file, so that tests driving the program under Xvfb read
// the state instead of pixels. Without the variable nothing is recorded.
//
// Record lines (fields separated by TAB; '\\', TAB and line breaks inside a
// field escaped as \\, \t and \n):
//   READY      <program>                    main window shown
//   ALERT      <text>                       before the alert box opens
//   CLOSED                                  after the alert box was closed
//   ASK        <text>                       before the question opens
//   ANSWER     <0 No | 1 Yes>               after it was answered
//   CALLBACK   <name>                       a callback begins
//   WINDOW     <title> <x> <y> <w> <h>      one shown window (dump)
//   WIDGET     <window title> <label> <kind> <x> <y> <w> <h> <visible> <active> <value>
//              <items> <label x> <label y> <label w> <label h> <framed>
//              <widest item> <item room>
//              (items: an input choice's, '|'-separated, else empty; the
//              label's extent where FLTK draws it, in window coordinates,
//              0 0 0 0 without a drawn label; framed: 1 when the widget
//              draws a box, 0 for FL_NO_BOX; an input choice's widest item
//              in pixels and the room its input has for a text, else 0 0)
//   DONE       <name> <sequence number>     the dump after a callback is complete
//   INFO       <text>                       a status text shown in the window
//   CELL       <text>                       a table cell drawn (the simulator tool)
//   HIGHLIGHT  <row>                        the table row highlighted (-1: none)
//   DRAW       <window>                     a window repainted ("main", "progress"; the simulator tool)
// Secret inputs are dumped as one '*' per character.
//
// Threads: the window thread only.
#pragma once

#include <string>
#include <vector>

class Fl_Window;

namespace guihook {

// True when the record is switched on.
bool Enabled();

// Alert box with the text (title "Alert"); recorded first.
void ShowAlert(const std::string& text);
// Yes/No question (buttons "No" and "Yes", title "Question"); Return answers
// Yes, Escape No. Returns true for Yes.
bool AskYesNo(const std::string& question);
// Question whose default keeps things as they are (title "Question"): the
// buttons keepLabel (answers Return) and confirmLabel; Escape and the close
// box keep too. Recorded as ASK and ANSWER (1 confirmed, 0 kept). True only
// when confirmLabel was pressed (with the mouse, or its '&' shortcut key).
bool AskConfirm(const std::string& question, const char* keepLabel, const char* confirmLabel);

// Appends one line "<tag>\t<text>" (e.g. INFO: a status text shown).
void Record(const char* tag, const std::string& text);
// The line Record would append, with its line end ("" when the record is
// off). Any thread: it touches nothing shared, so that a table's thousands
// of lines are made off the window thread.
std::string RecordLine(const char* tag, const std::string& text);
// Appends lines made by RecordLine, opening the record once.
void RecordLines(const std::string& lines);

// Writes a first dump (DONE start), then a READY line: READY means the dump is whole.
void Ready(const char* program);

// Records the beginning of a callback and, when it ends, a dump of every
// shown window followed by DONE.
class CallbackScope {
 public:
  explicit CallbackScope(const char* name);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const char* m_name;
};

// Dump of every shown window now (used by CallbackScope).
void DumpWindows(const char* name);

}  // namespace guihook
