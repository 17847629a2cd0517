// Handing the tool over to a copy of itself with administrator rights.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MainWindow.h"

extern char** environ;

namespace {

// Full path of an executable: as given when it holds a '/', else from PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// The running program's own file (never the host folder's name for it).
std::string OwnProgram() {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), size_t(n)) : std::string();
}


}  // namespace

bool CJ2435_ESP32_GUI::HandOverElevated() {
  if (m_nElevatedPid > 0) {
    guihook::ShowAlert("An elevated copy of the tool is already running.");
    return false;
  }
  const char* configured = getenv("TIDELINK_ELEVATOR");
  const std::string helper = FindProgram(configured != nullptr && *configured != '\0' ? configured : "pkexec");
  if (helper.empty()) {
    guihook::ShowAlert("Administrator rights are needed, but the elevation helper (pkexec) is not installed; "
                       "nothing was changed.");
    return false;
  }
  const std::string program = OwnProgram();
  if (program.empty()) {
    guihook::ShowAlert("The tool could not find its own program file; nothing was changed.");
    return false;
  }
  // The helper clears the environment: what the copy needs is passed by
  // name (the display and its authority, the host folder and the store,
  // and the user's home and state folder, where it reads the user's
  // firmware records).
  std::vector<std::string> args = {helper, "/usr/bin/env"};
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "TIDELINK_HOST_DIR", "TIDELINK_REGISTRY", "HOME", "XDG_STATE_HOME"}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') args.push_back(std::string(name) + "=" + v);
  }
  if (getenv("XAUTHORITY") == nullptr && getenv("HOME") != nullptr) {
    args.push_back(std::string("XAUTHORITY=") + getenv("HOME") + "/.Xauthority");
  }
  args.push_back(program);
  // The device is the copy's now: closed here first. A running transfer
  // stops at its next chunk and says so.
  if (m_bTransferring) m_eStop = TransferStop::kHandOver;
  CloseDevice();
  m_pConnect->label("&Connect");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    guihook::ShowAlert("The elevation helper " + helper + " could not be started; nothing was changed.");
    return false;
  }
  m_nElevatedPid = pid;
  ShowInfo("Waiting for the elevated copy");
  // Watched from the window loop: the window never waits for it.
  Fl::add_timeout(0.2, cb_WatchElevated, this);
  return true;
}

void CJ2435_ESP32_GUI::cb_WatchElevated(void* data) {
  CJ2435_ESP32_GUI* self = Self(data);
  if (self->m_nElevatedPid <= 0) return;
  int status = 0;
  const pid_t r = waitpid(self->m_nElevatedPid, &status, WNOHANG);
  if (r == 0) {
    Fl::repeat_timeout(0.2, cb_WatchElevated, data);
    return;
  }
  self->m_nElevatedPid = -1;
  const int code = (r > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  guihook::CallbackScope scope("cb_WatchElevated");
  if (code == 0 || code == 18) {
    // The elevated copy ran and was left: it had taken over.
    guihook::Record("INFO", "The elevated copy ended; the tool ends too.");
    self->SetExitCode(1);
    while (Fl::first_window() != nullptr) Fl::first_window()->hide();
    return;
  }
  self->ShowInfo("None");
  if (code == 126) {
    guihook::ShowAlert("Elevation was refused; the tool keeps running without administrator rights.");
  } else if (code == 127) {
    guihook::ShowAlert("Elevation was not authorised, or the elevated copy could not be started; the tool keeps "
                       "running without administrator rights.");
  } else {
    guihook::ShowAlert("The elevated copy of the tool failed (exit code " + std::to_string(code) +
                       "); the tool keeps running without administrator rights.");
  }
}
