/*
 * Builds the modal device selection window and runs its button callbacks on the window thread.
 * Depending on mode, the constructor fills the choice from the serial port list or from the SSDP
 * discovery singleton. The callbacks read the chosen item's full text through m_pItems. They then
 * touch a serial port, refresh the discovery list, or store the result and hide the window. Alerts
 * go to a test function when one is set and to a message box otherwise.
 */
#include "CSSDPFltk.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/fl_ask.H>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CSSDP_Discover.h"
#include "flintdesk/MenuText.h"

#if defined(FD_HAVE_GUIHOOK)
#include "flintdesk/GuiImages.h"
#include "flintdesk/GuiTestHook.h"
// With the hook, the scope object lives for the whole callback; without it, the macro becomes an
// empty statement, so the trailing semicolon still compiles.
#define FD_CALLBACK_SCOPE(name) guihook::CallbackScope fdCallbackScope(name)
#else
#define FD_CALLBACK_SCOPE(name) \
  do {                          \
  } while (0)
#endif

namespace {

CSSDPFltk::AlertFunction g_alertFunction = nullptr;

void ShowAlert(const std::string& text) {
  // A function set through SetAlertFunction takes precedence over both message boxes.
  if (g_alertFunction != nullptr) {
    g_alertFunction(text);
    return;
  }
#if defined(FD_HAVE_GUIHOOK)
  guihook::ShowAlert(text);
#else
  fl_alert("%s", text.c_str());
#endif
}

CSSDPFltk* Self(void* data) { return static_cast<CSSDPFltk*>(data); }

}  // namespace

void CSSDPFltk::SetAlertFunction(AlertFunction f) { g_alertFunction = f; }

int CSSDPFltk::WaitMs() {
  const char* v = std::getenv("TIDELINK_SSDPFLTK_WAIT_MS");
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    // The whole value must be a number from 0 to 60000: "250" gives 250, while "250ms" stops
    // strtol at 'm' and falls back to 5000.
    if (end != v && *end == '\0' && ms >= 0 && ms <= 60000) return int(ms);
  }
  return 5000;
}

namespace {

// A non-negative whole number from the environment, or fallback.
int EnvInt(const char* name, int fallback, int max) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 0 && n <= max) return int(n);
  }
  return fallback;
}

}  // namespace

// Falls back to WaitMs(), so TIDELINK_SSDPFLTK_WAIT_MS alone also shortens the search; the
// explicit value may reach 600000.
int CSSDPFltk::SearchWaitMs() { return EnvInt("TIDELINK_SSDPFLTK_SEARCH_MS", WaitMs(), 600000); }

int CSSDPFltk::SearchEnoughDevices() { return EnvInt("TIDELINK_SSDPFLTK_SEARCH_DEVICES", 0, 1000); }

CSSDPFltk::CSSDPFltk(int w, int h, const char* title, int mode, std::string* result)
    : Fl_Window(w, h, title), m_pResult(result), m_nMode(mode) {
  // The ports are listed in every mode, but only serial mode adds them. Any other mode that is not
  // network gets an empty choice with the boot button.
  const std::vector<std::string> ports = plat::serial::ListPorts();
  if (mode == kModeNetwork) {
    m_pChoice = new Fl_Input_Choice(140, 40, 220, 30, "WIFI-IOT Device List:");
    m_pItems.reset(new fdmenu::ChoiceItems(m_pChoice));
    // Shows the devices already discovered and selects the first only when there is at least one.
    if (FillDeviceList(m_pChoice)) m_pItems->Select(0);
    m_pAction = new Fl_Button(20, 100, 160, 30, "Find Connected Devices");
    m_pAction->callback(cb_FindDevices, this);
  } else {
    m_pChoice = new Fl_Input_Choice(140, 40, 220, 30, "COM Ports:");
    m_pItems.reset(new fdmenu::ChoiceItems(m_pChoice));
    if (mode == kModeSerial) {
      for (const std::string& p : ports) m_pItems->Add(p);
      if (!ports.empty()) m_pItems->Select(0);
    }
    m_pAction = new Fl_Button(20, 100, 160, 30, "Set Device in USB Boot");
    m_pAction->callback(cb_SetUsbBoot, this);
  }
  m_pUse = new Fl_Button(200, 100, 160, 30, "USe Selected Interface");
  m_pUse->callback(cb_UseSelected, this);
  end();
  // At the default size the list's label would start left of the window
  // and the button texts would cross their frames.
  guihook::SetLabelSize(this, 12);
  user_data(this);
  set_modal();
  show();
}

CSSDPFltk::~CSSDPFltk() { CloseComPort(); }

bool CSSDPFltk::FillDeviceList(Fl_Input_Choice* choice) {
  // Only this window's own choice is filled; any other pointer, or a window without an item list,
  // returns false and changes nothing.
  if (choice != m_pChoice || !m_pItems) return false;
  m_pItems->Clear();
  std::vector<std::string> names;
  if (CSSDP_Discover::GetInstance()->GetDeviceList(names) <= 0) return false;
  for (const std::string& n : names) m_pItems->Add(n);
  return true;
}

std::string CSSDPFltk::ChosenText() const { return m_pItems ? m_pItems->Text() : std::string(); }

bool CSSDPFltk::OpenComPort(const std::string& name, unsigned baud, int parity, int dataBits, int stopBits,
                            int flow) {
  // Only one port at a time: an open port makes the call fail instead of reopening it.
  if (m_port.IsOpen()) return false;
  plat::serial::LineSettings settings;
  settings.baudRate = baud;
  settings.parity = parity;
  settings.byteSize = dataBits;
  settings.stopBits = stopBits;
  settings.flowControl = flow;
  if (!m_port.Open(name, settings)) return false;
  m_port.Purge(true, true);
  return true;
}

bool CSSDPFltk::CloseComPort() {
  if (m_port.IsOpen()) {
    m_port.Purge(true, true);
    m_port.Close();
  }
  return true;
}

void CSSDPFltk::cb_SetUsbBoot(Fl_Widget*, void* data) {
  FD_CALLBACK_SCOPE("cb_SetUsbBoot");
  CSSDPFltk* self = Self(data);
  std::string name = self->ChosenText();
  const std::string shown = self->m_pChoice->value() ? self->m_pChoice->value() : "";
  // COM10 and above are opened as device paths; a path stays as it is.
  if (name.size() > 4 && name[0] != '/') name = "\\\\.\\" + name;
  if (name.empty()) {
    ShowAlert("No serial port selected.");
    return;
  }
  const bool opened = self->OpenComPort(name, 1200, plat::serial::kParityNone, 8, plat::serial::kStopOne,
                                        plat::serial::kFlowNone);
  if (!opened) {
    // The alert names the text the choice shows, which can differ from the full item name.
    ShowAlert("Failed to open " + fdmenu::ShownText(shown) +
              ".\nThe device was not set in USB boot mode.");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(WaitMs()));  // the window does not respond meanwhile
  self->CloseComPort();
  ShowAlert("Device Set in USB boot mode.\nNow you can Erase/Update Boot loader!");
  self->hide();
}

void CSSDPFltk::cb_UseSelected(Fl_Widget*, void* data) {
  FD_CALLBACK_SCOPE("cb_UseSelected");
  CSSDPFltk* self = Self(data);
  const std::string text = self->ChosenText();
  // Empty text leaves the result untouched, but the window hides in every case.
  if (!text.empty() && self->m_pResult != nullptr) {
    if (self->m_nMode == kModeNetwork) {
      std::string host;
      // When the name is not a discovered device (for example, typed in), host stays empty and the
      // result becomes empty text.
      CSSDP_Discover::GetInstance()->GetDeviceHost(text, host);
      *self->m_pResult = host;
    } else {
      *self->m_pResult = text;
    }
  }
  self->hide();
}

void CSSDPFltk::cb_FindDevices(Fl_Widget*, void* data) {
  FD_CALLBACK_SCOPE("cb_FindDevices");
  CSSDPFltk* self = Self(data);
  CSSDP_Discover* discover = CSSDP_Discover::GetInstance();
  discover->SearchDevices();
  // The window does not respond meanwhile. The whole time, or (tests) until
  // enough devices are listed.
  const int enough = SearchEnoughDevices();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(SearchWaitMs());
  std::vector<std::string> names;
  while (std::chrono::steady_clock::now() < end) {
    if (enough > 0 && discover->GetDeviceList(names) >= enough) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Without a device target, the sleep is capped by the time left, so it is a single sleep to
    // the deadline; with a target, the list is polled every 10 ms. For example, a target of 1 with
    // 5000 ms returns as soon as one device is listed.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(enough > 0 ? 10 : 100000)));
  }
  // The list is rebuilt whether the wait ended early or by time.
  if (self->FillDeviceList(self->m_pChoice)) self->m_pItems->Select(0);
}
