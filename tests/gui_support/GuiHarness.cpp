/*
 * Runs a GUI program under test on a virtual X display of its own and reads back the record it
 * writes. XServer takes an exclusive lock file for a display number, starts Xvfb there and keeps
 * the lock until the server is gone. GuiProgram spawns the program through unshare and sh on that
 * display, passing the record file's path in its environment. The record, one tab-separated line
 * per event with its tag first, is the shared state: the Wait methods poll it, LastDump and
 * LabelFaults read the widget dump just before the last DONE, and input goes in through xdotool.
 */
#include "GuiHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/Timing.h"

extern char** environ;

namespace guitest {
namespace {

// Makes one sh word: each embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// turns into 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// popen goes through sh, so command is a shell line. Returns the exit code, or -1 when popen fails
// or the command ended by a signal; out is filled only after pclose.
int RunCapture(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  std::string text;
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) text.append(buffer, n);
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// name goes into the shell line unquoted.
bool HaveCommand(const std::string& name) {
  return RunCapture("command -v " + name + " >/dev/null 2>&1", nullptr) == 0;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string OutDir() {
  const char* out = getenv("TIDELINK_OUT_DIR");
  return out != nullptr ? out : ".";
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One line of the record: its fields split at TAB, escapes undone.
Record ParseRecord(const std::string& line) {
  Record r;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    // Each TAB starts a new field, so "A\tB\t" gives {"A","B",""} and an empty line gives one
    // empty field.
    r.fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return r;
}

}  // namespace

// Reports only the first missing tool. The trial unshare run is needed because a present binary
// may still be refused namespaces.
bool GuiToolsAvailable(std::string* missing) {
  for (const char* tool : {"Xvfb", "xdotool", "xwd", "unshare"}) {
    if (!HaveCommand(tool)) {
      if (missing != nullptr) *missing = tool;
      return false;
    }
  }
  if (RunCapture("unshare -rn true >/dev/null 2>&1", nullptr) != 0) {
    if (missing != nullptr) *missing = "user and network namespaces (unshare -rn)";
    return false;
  }
  return true;
}

std::string ArtifactFolder() {
  const char* base = getenv("TIDELINK_TEST_ARTIFACTS");
  // An empty variable counts as unset.
  std::string folder = base != nullptr && *base ? base : "/tmp/tidelink-artifacts";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr) folder += std::string("/") + info->test_suite_name() + "." + info->name();
  // Whether mkdir succeeds is not checked; a later write into the folder fails instead.
  RunCapture("mkdir -p " + Quote(folder), nullptr);
  return folder;
}

// ---------------------------------------------------------------- XServer

XServer::XServer() {
  // One deadline covers every display number tried, not each one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kHangMs);
  for (int n = kFirstDisplay; n < kFirstDisplay + kDisplays && display_ < 0; ++n) {
    const std::string path = "/tmp/.tidelink-xdisplay-" + std::to_string(n) + ".lock";
    // O_NOFOLLOW refuses a lock path that is a symbolic link.
    const int lock = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock < 0) continue;
    // LOCK_NB: a number locked by another process is skipped at once rather than waited for.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    const Start started = StartOn(n, end);
    if (started == Start::kStarted) {
      // The descriptor stays open, and so locked, until the destructor closes it.
      lock_ = lock;
      break;
    }
    close(lock);
    // Taken (Xvfb ended, for example because the display exists) tries the next number; hung stops
    // the search. If nothing starts, display_ keeps its initial value.
    if (started == Start::kHung) break;
  }
}

XServer::Start XServer::StartOn(int n, std::chrono::steady_clock::time_point end) {
  int fds[2];
  // Without a pipe nothing can be learned, so this counts as hung and ends the search.
  if (pipe(fds) != 0) return Start::kHung;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Close the read end first: it may itself be descriptor 3.
  if (fds[0] != 3) posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The write end becomes descriptor 3 in the child, the one named by -displayfd 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  // -noreset: a server left with no client (between two xdotool runs, say)
  // would otherwise reset, and a client connecting meanwhile loses it
  // ("X I/O error"). -r: no auto-repeat, so a key whose release comes late
  // on a busy machine is typed once, not repeated.
  std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-displayfd", "3", "-screen", "0",
                                   "1280x800x24", "-nolisten", "tcp", "-noreset", "-r"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn leaves pid -1, which the loop below treats as hung.
  if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) close(devnull);
  // The parent's copy of the write end must close, or read would never see end of file when Xvfb
  // exits.
  close(fds[1]);
  // Xvfb writes the display number and a line end once it accepts
  // clients; one that ends first could not take the number.
  std::string number;
  bool hung = pid <= 0;
  while (pid > 0) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p = {fds[0], POLLIN, 0};
    // Waits only as long as the shared deadline leaves; none left counts as a hang.
    const int ready = left > 0 ? poll(&p, 1, int(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      hung = true;
      break;
    }
    char c;
    // End of file here means Xvfb ended before reporting, which gives kTaken.
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  // The number written must be the one asked for, e.g. "7\n" for n 7.
  if (!hung && !number.empty() && atoi(number.c_str()) == n) {
    pid_ = pid;
    display_ = n;
    return Start::kStarted;
  }
  // Every failed start is killed and reaped so no child is left behind.
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return hung ? Start::kHung : Start::kTaken;
}

XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Only now, its socket file removed, the number goes to another server.
  if (lock_ >= 0) close(lock_);
}

// ---------------------------------------------------------------- GuiProgram

GuiProgram::GuiProgram(const XServer& x, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& recordPath,
                       const std::vector<std::string>& prefix)
    : display_(x.display()), record_(recordPath) {
  // Truncating keeps lines from an earlier run of the same path out of Records().
  std::ofstream(record_, std::ios::trunc).close();
  // The program's own network namespace: loopback up, multicast routed to it.
  // With a prefix (another user's uid) no user namespace: one would map
  // only the caller's uid, and the prefix could not change to another.
  std::vector<std::string> argv_s = {
      "unshare", prefix.empty() ? "-rn" : "-n", "sh", "-c",
      "ip link set lo up 2>/dev/null; ip route add 224.0.0.0/4 dev lo 2>/dev/null; exec \"$0\" \"$@\""};
  // The prefix runs before the program, so it can change user before the program starts.
  argv_s.insert(argv_s.end(), prefix.begin(), prefix.end());
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // These three are set below; the inherited values are dropped so each appears once.
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "DISPLAY=", 8) == 0 || strncmp(*e, "TIDELINK_GUI_TEST_RECORD=", 25) == 0 ||
        strncmp(*e, "LSAN_OPTIONS=", 13) == 0) {
      continue;
    }
    env_s.push_back(*e);
  }
  env_s.push_back("DISPLAY=" + display_);
  // Sanitizer builds: the font and X libraries' process caches are no leaks of ours.
  const char* source = getenv("TIDELINK_SOURCE_DIR");
  const char* lsan = getenv("LSAN_OPTIONS");
  if (source != nullptr) {
    // The caller's LSAN options are kept, with the suppression file appended after a colon.
    env_s.push_back(std::string("LSAN_OPTIONS=") + (lsan != nullptr && *lsan ? std::string(lsan) + ":" : "") +
                    "suppressions=" + source + "/tests/gui_support/lsan.supp");
  }
  env_s.push_back("TIDELINK_GUI_TEST_RECORD=" + record_);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // pid_ is unshare's pid; unshare without a fork option and the exec in sh both keep that pid, so
  // it becomes the program's.
  if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
}

// SIGTERM first, then up to 5 s for it to exit before SIGKILL and a blocking reap.
GuiProgram::~GuiProgram() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    if (WaitExit(5000) == -1 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
}

bool GuiProgram::Running() {
  if (pid_ <= 0 || exited_) return false;
  // WNOHANG reaps without waiting; status_ keeps the exit status for WaitExit.
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) exited_ = true;
  return !exited_;
}

int GuiProgram::WaitExit(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running() && std::chrono::steady_clock::now() < end) Sleep(20);  // polls the condition
  if (!exited_) return -1;
  // A program ended by a signal also gives -1, the same as a timeout.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::vector<Record> GuiProgram::Records() const {
  std::vector<Record> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof only when the last line has no line end, so a complete final line is still
    // read.
    if (in.eof()) break;  // a line still being written
    out.push_back(ParseRecord(line));
  }
  return out;
}

// Indexes count from the start of the record, so a returned index can be passed back as from + 1.
// The predicate is tried once even when timeoutMs is zero, and each poll rereads the whole file.
int GuiProgram::WaitRecord(const std::function<bool(const Record&)>& pred, int timeoutMs, size_t from) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const std::vector<Record> records = Records();
    for (size_t i = from; i < records.size(); ++i) {
      if (pred(records[i])) return int(i);
    }
    Sleep(25);  // polls the condition
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

// Measures the longest silence between records tagged tag, from the call until a record matching
// end. Only records written after the call count, and the first gap runs from the call itself.
GuiProgram::Gaps GuiProgram::WatchGaps(const std::string& tag, const std::function<bool(const Record&)>& end,
                                       int timeoutMs) const {
  using Clock = std::chrono::steady_clock;
  Gaps gaps;
  std::ifstream in(record_, std::ios::binary);
  std::string pending;  // a line not yet ended
  size_t index = 0;     // records before the watch, then the next record's index
  auto readLines = [&](const std::function<void(const std::string&)>& each) {
    char buffer[65536];
    for (;;) {
      in.read(buffer, sizeof(buffer));
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
    }
    // The stream hit end of file; clearing its state lets the next read pick up lines appended
    // since.
    in.clear();  // at the end of what is written so far; more may come
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      each(pending.substr(start, nl - start));
      start = nl + 1;
    }
    // A partial last line stays in pending and is finished on a later pass.
    pending.erase(0, start);
  };
  // Lines already present are only counted, so endIndex matches an index of Records().
  readLines([&](const std::string&) { ++index; });
  const Clock::time_point started = Clock::now();
  Clock::time_point last = started;
  const Clock::time_point limit = started + std::chrono::milliseconds(timeoutMs);
  while (gaps.endIndex < 0 && Clock::now() < limit) {
    const Clock::time_point now = Clock::now();
    // All lines read in one pass share the same now, so gaps are measured to the poll step of
    // about 10 ms: tagged lines seen at 100 ms and 500 ms give a gap of 400.
    readLines([&](const std::string& line) {
      if (gaps.endIndex >= 0) return;
      const Record r = ParseRecord(line);
      const bool isEnd = end(r);
      if (r.tag() == tag || isEnd) {
        gaps.longestMs = std::max(gaps.longestMs, long(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
      }
      if (r.tag() == tag) ++gaps.count;
      if (isEnd) gaps.endIndex = int(index);
      ++index;
    });
    if (gaps.endIndex >= 0) break;
    Sleep(10);
  }
  // On timeout the silence since the last tagged record up to now counts as a gap too.
  if (gaps.endIndex < 0) {
    gaps.longestMs = std::max(gaps.longestMs, long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count()));
  }
  return gaps;
}

int GuiProgram::WaitTag(const std::string& tag, int timeoutMs, size_t from) {
  return WaitRecord([&](const Record& r) { return r.tag() == tag; }, timeoutMs, from);
}

int GuiProgram::WaitDone(const std::string& callback, int timeoutMs, size_t from) {
  // Field 1 of a DONE record names the callback that finished.
  return WaitRecord([&](const Record& r) { return r.tag() == "DONE" && r.at(1) == callback; }, timeoutMs, from);
}

std::vector<std::string> GuiProgram::Texts(const std::string& tag, size_t from) const {
  std::vector<std::string> out;
  const std::vector<Record> records = Records();
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].tag() == tag) out.push_back(records[i].at(1));
  }
  return out;
}

// Without any DONE record, done stays -1 and the dump is empty.
std::vector<Widget> GuiProgram::LastDump() const {
  const std::vector<Record> records = Records();
  int done = -1;
  for (int i = int(records.size()) - 1; i >= 0; --i) {
    if (records[size_t(i)].tag() == "DONE") {
      done = i;
      break;
    }
  }
  std::vector<Widget> out;
  // Walks back from the last DONE over WINDOW and WIDGET records and stops at the first other tag;
  // inserting at the front restores file order.
  for (int i = done - 1; i >= 0; --i) {
    const Record& r = records[size_t(i)];
    if (r.tag() == "WINDOW") continue;
    if (r.tag() != "WIDGET") break;
    Widget w;
    w.window = r.at(1);
    w.label = r.at(2);
    w.kind = r.at(3);
    w.x = atoi(r.at(4).c_str());
    w.y = atoi(r.at(5).c_str());
    w.w = atoi(r.at(6).c_str());
    w.h = atoi(r.at(7).c_str());
    w.visible = r.at(8) == "1";
    w.active = r.at(9) == "1";
    w.value = r.at(10);
    w.items = r.at(11);
    w.lx = atoi(r.at(12).c_str());
    w.ly = atoi(r.at(13).c_str());
    w.lw = atoi(r.at(14).c_str());
    w.lh = atoi(r.at(15).c_str());
    w.framed = r.at(16) == "1";
    w.widestItem = atoi(r.at(17).c_str());
    w.itemRoom = atoi(r.at(18).c_str());
    out.insert(out.begin(), w);
  }
  return out;
}

namespace {

// Edges are half-open: {0,0,10,10} and {10,0,5,5} touch but do not meet, and an empty box meets
// nothing.
struct Box {
  int x, y, w, h;
  bool Empty() const { return w <= 0 || h <= 0; }
  bool Inside(const Box& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
  bool Meets(const Box& o) const {
    return !Empty() && !o.Empty() && x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
};

std::string Describe(const Widget& w) {
  return "\"" + w.label + "\" (" + std::to_string(w.lx) + "," + std::to_string(w.ly) + " " + std::to_string(w.lw) +
         "x" + std::to_string(w.lh) + ")";
}

}  // namespace

std::vector<std::string> GuiProgram::LabelFaults(const std::string& windowPrefix) const {
  std::vector<std::string> faults;
  const std::vector<Record> records = Records();
  int done = -1;
  for (int i = int(records.size()) - 1; i >= 0 && done < 0; --i) {
    if (records[size_t(i)].tag() == "DONE") done = i;
  }
  Box window{0, 0, 0, 0};
  // Walking backwards, each matching WINDOW overwrites window, so the earliest match in the dump
  // wins. Its origin is set to 0,0, which treats widget coordinates as window-relative.
  for (int i = done - 1; i >= 0; --i) {
    const Record& r = records[size_t(i)];
    if (r.tag() != "WINDOW" && r.tag() != "WIDGET") break;
    if (r.tag() == "WINDOW" && r.at(1).compare(0, windowPrefix.size(), windowPrefix) == 0) {
      window = Box{0, 0, atoi(r.at(4).c_str()), atoi(r.at(5).c_str())};
    }
  }
  if (window.Empty()) return {"no window " + windowPrefix + " in the last dump"};
  std::vector<Widget> shown;
  for (const Widget& w : LastDump()) {
    if (w.visible && w.window.compare(0, windowPrefix.size(), windowPrefix) == 0) shown.push_back(w);
  }
  // For each shown widget: an item wider than its room, a label outside the window, a framed
  // widget's label crossing its frame, a label over another widget, and two labels meeting.
  for (size_t i = 0; i < shown.size(); ++i) {
    const Widget& a = shown[i];
    if (a.widestItem > a.itemRoom) {
      faults.push_back("\"" + a.label + "\": an item " + std::to_string(a.widestItem) + " px wide in " +
                       std::to_string(a.itemRoom) + " px");
    }
    const Box label{a.lx, a.ly, a.lw, a.lh};
    // A widget with no label area has only the item check.
    if (label.Empty()) continue;
    const Box own{a.x, a.y, a.w, a.h};
    if (!label.Inside(window)) faults.push_back(Describe(a) + " crosses the window's edge");
    // A label drawn inside a framed widget must fit in the frame.
    if (a.framed && label.Meets(own) && !label.Inside(own)) faults.push_back(Describe(a) + " crosses its widget's edge");
    for (size_t j = 0; j < shown.size(); ++j) {
      if (j == i) continue;
      const Widget& b = shown[j];
      const Box other{b.x, b.y, b.w, b.h};
      if (own.Inside(other)) continue;  // a group holding the widget
      if (label.Meets(other)) faults.push_back(Describe(a) + " covers \"" + b.label + "\"");
      // j > i reports each pair of meeting labels once.
      if (j > i && label.Meets(Box{b.lx, b.ly, b.lw, b.lh})) {
        faults.push_back(Describe(a) + " meets the label " + Describe(b));
      }
    }
  }
  return faults;
}

bool GuiProgram::FindWidget(const std::string& windowPrefix, const std::string& label, Widget& out, int nth) const {
  for (const Widget& w : LastDump()) {
    // nth is decremented only for widgets that match, so nth 1 picks the second match in dump
    // order.
    if (w.window.compare(0, windowPrefix.size(), windowPrefix) == 0 && w.label == label && nth-- == 0) {
      out = w;
      return true;
    }
  }
  return false;
}

int GuiProgram::Xdo(const std::string& args, std::string* out) {
  // timeout ends an xdotool run that hangs after 20 s; args are passed to the shell unquoted.
  return RunCapture("DISPLAY=" + display_ + " timeout 20 xdotool " + args + " 2>/dev/null", out);
}

unsigned long GuiProgram::WaitWindow(const std::string& titleRegex, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::string out;
    if (Xdo("search --onlyvisible --name " + Quote(titleRegex), &out) == 0) {
      // strtoul reads only the first window id that search prints.
      const unsigned long id = strtoul(out.c_str(), nullptr, 10);
      if (id != 0) return id;
    }
    Sleep(50);  // polls the condition
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

bool GuiProgram::WaitWindowGone(const std::string& titleRegex, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::string out;
    // A failing search or empty output counts as gone.
    if (Xdo("search --onlyvisible --name " + Quote(titleRegex), &out) != 0 || out.empty()) return true;
    Sleep(50);  // polls the condition
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool GuiProgram::Click(unsigned long window, int x, int y) {
  const std::string w = std::to_string(window);
  return Xdo("mousemove --window " + w + " " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
}

bool GuiProgram::ClickWidget(unsigned long window, const Widget& w) {
  return Click(window, w.x + w.w / 2, w.y + w.h / 2);
}

bool GuiProgram::PickItem(unsigned long window, const Widget& choice, int index) {
  // One xdotool run: the popup holds the pointer and keyboard until closed.
  std::string keys;
  // Down is pressed index + 1 times: index 0 sends one Down, index 2 three.
  for (int i = 0; i <= index; ++i) keys += " Down";
  // The click lands 8 px inside the right edge, vertically centred.
  return Xdo("mousemove --window " + std::to_string(window) + " " + std::to_string(choice.x + choice.w - 8) + " " +
             std::to_string(choice.y + choice.h / 2) + " click 1 sleep 0.5 key --delay 40" + keys + " Return") == 0;
}

bool GuiProgram::Key(unsigned long window, const std::string& keys) {
  const std::string w = std::to_string(window);
  // Whether focusing worked is not checked; only the key run's result counts.
  Xdo("windowfocus " + w);
  return Xdo("key --clearmodifiers " + keys) == 0;
}

bool GuiProgram::Type(unsigned long window, const std::string& text) {
  const std::string w = std::to_string(window);
  Xdo("windowfocus " + w);
  return Xdo("type --delay 20 " + Quote(text)) == 0;
}

bool GuiProgram::AnswerDialog(bool yes, size_t asked, int timeoutMs) {
  const unsigned long dialog = WaitWindow("^(Alert|Question)$", timeoutMs);
  if (dialog == 0) return false;
  const auto closed = [](const Record& r) { return r.tag() == "CLOSED" || r.tag() == "ANSWER"; };
  // The dialog takes the keyboard focus once shown; a key sent too early is
  // sent again, but only while the dialog is still there (until timeoutMs:
  // a busy machine may take several tries).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // At least four tries, and more while the deadline allows; each waits up to 3 s for CLOSED or
  // ANSWER after the asking record.
  for (int attempt = 0; attempt < 4 || std::chrono::steady_clock::now() < end; ++attempt) {
    Key(dialog, yes ? "Return" : "Escape");
    if (WaitRecord(closed, 3000, asked + 1) >= 0) return true;
    std::string out;
    // Once the dialog is gone, the key was taken, so the record is given the full timeout rather
    // than another key.
    if (Xdo("search --onlyvisible --name '^(Alert|Question)$'", &out) != 0 ||
        out.find(std::to_string(dialog)) == std::string::npos) {
      return WaitRecord(closed, timeoutMs, asked + 1) >= 0;
    }
  }
  return false;
}

// Each answer waits for the next ALERT or ASK after the one before, so boxes are answered in
// record order. The returned texts are every box from mark on, including any beyond the answers
// given.
std::vector<std::string> GuiProgram::AnswerBoxes(const std::string& callback,
                                                 const std::vector<bool>& answers, size_t mark,
                                                 int timeoutMs, const std::string& what,
                                                 const std::string& shot) {
  const auto isBox = [](const Record& r) { return r.tag() == "ALERT" || r.tag() == "ASK"; };
  size_t from = mark;
  for (bool yes : answers) {
    const int at = WaitRecord(isBox, timeoutMs, from);
    EXPECT_GE(at, 0) << what << ": no message box";
    if (at < 0) break;
    from = size_t(at) + 1;
    if (!shot.empty()) {
      const unsigned long dialog = WaitWindow("^(Alert|Question)$", timeoutMs);
      EXPECT_FALSE(Screenshot(dialog, shot + "-" + std::to_string(at)).empty());
    }
    EXPECT_TRUE(AnswerDialog(yes, size_t(at))) << what;
  }
  EXPECT_GE(WaitDone(callback, timeoutMs, mark), 0) << callback;
  std::vector<std::string> texts;
  const std::vector<Record> records = Records();
  for (size_t i = mark; i < records.size(); ++i) {
    if (isBox(records[i])) texts.push_back(records[i].at(1));
  }
  return texts;
}

// The click lands dx px from the left edge; ctrl+a then BackSpace clears the field, and empty text
// leaves it empty.
bool GuiProgram::ReplaceText(unsigned long window, const Widget& w, const std::string& text, int dx) {
  if (!Click(window, w.x + dx, w.y + w.h / 2)) return false;
  Key(window, "ctrl+a");
  Key(window, "BackSpace");
  if (!text.empty()) Type(window, text);
  return true;
}

std::string GuiProgram::Screenshot(unsigned long window, const std::string& name) {
  Sleep(200);  // the picture is kept for people, nothing checks it: a window still drawing only blurs it
  return guitest::Screenshot(display_, window, name);
}

// Returns the PNG's path, or an empty string when the grab or the conversion fails; the XWD file
// is removed either way.
std::string Screenshot(const std::string& display, unsigned long window, const std::string& name) {
  const std::string folder = ArtifactFolder();
  const std::string xwd = folder + "/" + name + ".xwd";
  const std::string png = folder + "/" + name + ".png";
  const std::string grab = "xwd -silent -display " + display + " -id " + std::to_string(window) + " -out " + Quote(xwd);
  if (RunCapture(grab, nullptr) != 0) return "";
  const int rc = RunCapture(Quote(OutDir() + "/xwd2png") + " " + Quote(xwd) + " " + Quote(png), nullptr);
  unlink(xwd.c_str());
  return rc == 0 ? png : "";
}

}  // namespace guitest
