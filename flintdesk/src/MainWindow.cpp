/*
 * Builds and runs the tool's main window. The constructor creates the widgets, restores the
 * logging and discovery-frame settings from the registry key kRegistryKey and loads the firmware
 * catalogue; it collects the start-up problems it finds and shows them only after show(). Static
 * callbacks receive the window through their data pointer. cb_Connect loads the J2534 library,
 * opens the device and connects the adapter channel, and CloseDevice undoes this. Optional
 * features reach the window through the ToolExtensions hooks, and a button whose hook is unset
 * says that the feature is absent. ToolWindowMain runs the window's event loop, returns its exit
 * code and stops discovery only after the window is destroyed.
 */
#include "flintdesk/MainWindow.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Native_File_Chooser.H>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "appservices/AppConfig.h"
#include "appservices/CCurl_Util.h"
#include "appservices/ToolUtil.h"
#include "common/Registry.h"
#include "flintdesk/GuiImages.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MenuText.h"
#include "flintdesk/ToolExtensions.h"
#include "flintdesk/ToolSettings.h"
#include "flintdesk/WifiWindow.h"
#include "platform/shell.h"

namespace {

// Items of the Hw Interface choice, in list order. Item 0 is selected at start, and the chosen
// text is passed to OpenDevice as the device name.
const char* const kInterfaces[] = {"VRX_USB_J2534", "VRX_USB_J2534_UDS_SIM", "VRX_WIFIAP_J2534",
                                   "VRX_WIFI_MQTT_J2534"};
// The position in this list is the DWORD saved under DiscoveryFrame, both when reading
// (constructor) and when writing (cb_DiscoveryFrame). Reordering the items would change what saved
// values mean.
const char* const kDiscoveryFrames[] = {"Both 11 and 29 bits", "Only 11 bits", "Only 29 bits"};
// Shown by cb_Connect only when the failed open reported that no adapter answered.
const char kDeviceFailed[] = "Failed to find Device.Please connect device thrught USB port.";
// Shown whenever a write under HKEY_LOCAL_MACHINE fails.
const char kAdminMode[] = "Run application in Admin Mode !";
const int kLabelSize = 12;  // every label whole at the window's coordinates

// Puts the two download sites on a new line after the given question.
std::string ExitQuestion(const char* first) {
  return std::string(first) + "\nPlease download update from " + fdsettings::kDownloadSite1 + " or " +
         fdsettings::kDownloadSite2;
}

// The registry singleton used for every setting read or written in this file.
CRegistry* Reg() { return CRegistry::GetInstance(); }

}  // namespace

const char CJ2435_ESP32_GUI::kRegistryKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

namespace flintdesk {
// A function-local static, so the hooks exist on first use from any file and one set is shared by
// the registration code and the window.
ToolExtensions& Extensions() {
  static ToolExtensions extensions;
  return extensions;
}
}  // namespace flintdesk

// Looks for HOME, then HOME_PATH, then falls back to "."; with neither variable set,
// "j2534_api.log" becomes "./j2534_api.log".
std::string GetHomePath(const std::string& fileName) {
  static std::string path;
  static bool made = false;
  if (!made) {
    const char* base = getenv("HOME");
    if (base == nullptr) base = getenv("HOME_PATH");
    if (base == nullptr) base = ".";
    path = std::string(base) + "/" + fileName;
    made = true;
  }
  return path;
}

CJ2435_ESP32_GUI::CJ2435_ESP32_GUI(int w, int h, const char* title)
    : Fl_Window(w, h), m_firmwareState(appconfig::IniPath(), fdstate::FindUserState()) {
  copy_label(title);
  // What start-up finds wrong is told once every widget exists: an alert
  // runs a loop of its own, and widgets made meanwhile would go elsewhere.
  std::vector<std::string> startupAlerts;
  // Widgets created between begin() and end() become children of this window, which deletes them
  // when it is destroyed.
  begin();
  m_pInfo = new Fl_Input(40, 20, 200, 30, "Info:");
  m_pInfo->value("None");

  m_pInterface = new Fl_Input_Choice(490, 20, 200, 30, "Hw Interface:");
  m_pInterface->menubutton()->textsize(14);
  for (const char* name : kInterfaces) m_pInterface->add(name);
  m_pInterface->value(0);

  m_pConnect = new Fl_Button(710, 20, 120, 30, "&Connect");
  m_pConnect->callback(cb_Connect, this);

  m_pLogPath = new Fl_Input(10, 80, 280, 30);
  m_pLogPath->value(fdsettings::DefaultLogFilePath().c_str());
  m_pLogFile = new Fl_Button(300, 80, 30, 30, "...");
  m_pLogFile->callback(cb_LogFile, this);
  m_pEnableLog = new Fl_Check_Button(10, 50, 100, 30, "Enable log");
  m_pEnableLog->callback(cb_EnableLog, this);

  // Logging switches: a first start writes the defaults.
  DWORD enableLog = 0;
  // A successful read restores the checkbox, and any nonzero value counts as enabled.
  if (Reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "Enablelog", enableLog)) {
    m_pEnableLog->value(enableLog != 0 ? 1 : 0);
  } else {
    // The && chain stops at the first failed write, so one alert covers any of the three writes,
    // and the checkbox starts unchecked either way.
    const bool written = Reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "Enablelog", 0) &&
                         Reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "Enablefilter", 0) &&
                         Reg()->WriteString(HKEY_LOCAL_MACHINE, kRegistryKey, "Logfile2534",
                                            fdsettings::DefaultLogFilePath());
    if (!written) startupAlerts.push_back(kAdminMode);
    m_pEnableLog->value(0);
  }
  // m_bLogEnabled is the last saved state; cb_EnableLog puts the checkbox back to it when it
  // cannot save a change.
  m_bLogEnabled = m_pEnableLog->value() != 0;
  if (m_bLogEnabled) {
    m_pLogPath->activate();
    m_pLogFile->activate();
    std::string logFile;
    // The saved log path replaces the default only while logging is on; otherwise the default
    // stays in the inactive input.
    if (Reg()->ReadString(HKEY_LOCAL_MACHINE, kRegistryKey, "Logfile2534", logFile)) {
      m_pLogPath->value(logFile.c_str());
    }
  } else {
    m_pLogPath->deactivate();
    m_pLogFile->deactivate();
  }

  m_pFirmwareVer = new Fl_Input_Choice(440, 80, 250, 30, "Firmware Ver:");
  m_pFirmwareVer->menubutton()->textsize(14);
  m_pVersionItems.reset(new fdmenu::ChoiceItems(m_pFirmwareVer));
  const std::string catalog = plat::JoinPath(GetExeFolder(), "AppConfig.dfu");
  // An alert only when the catalogue exists but could not be loaded; a missing file is silent.
  if (!LoadFirmwareCatalog(catalog, "", false, m_pFirmwareVer) && PathFileExistsA(catalog.c_str())) {
    startupAlerts.push_back("The firmware catalogue " + catalog + " could not be read.");
  }
  m_pFwUpdate = new Fl_Button(710, 80, 120, 30, "&J2534 fw Update");
  m_pFwUpdate->callback(cb_FwUpdate, this);

  m_pDiscoveryFrame = new Fl_Input_Choice(120, 130, 150, 30, "Discovery Frame:");
  m_pDiscoveryFrame->menubutton()->textsize(14);
  // Only an item picked from the list is saved; typing writes nothing.
  m_pFrameItems.reset(new fdmenu::ChoiceItems(m_pDiscoveryFrame, [this](int) { cb_DiscoveryFrame(m_pDiscoveryFrame, this); }));
  for (const char* item : kDiscoveryFrames) m_pFrameItems->Add(item);
  DWORD frame = 0;
  if (Reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "DiscoveryFrame", frame)) {
    // A value outside the list selects the first item.
    m_pFrameItems->Select(frame < 3 ? int(frame) : 0);
  } else if (Reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "DiscoveryFrame", 0)) {
    m_pFrameItems->Select(0);
  }
  // Edits to the input fire nothing; picks still reach cb_DiscoveryFrame through the callback
  // ChoiceItems puts on the menu button.
  m_pDiscoveryFrame->when(FL_WHEN_NEVER);

  m_pImportTxt = new Fl_Button(520, 130, 240, 30, "Import CAN(USBtin) Log Data to txt");
  m_pImportTxt->callback(cb_ImportCanLogTxt, this);
  m_pImportMdf4 = new Fl_Button(270, 130, 230, 30, "Import CAN(USBtin) Log to MDF4");
  m_pImportMdf4->callback(cb_ImportCanLogMdf4, this);
  m_pWifiConfig = new Fl_Button(580, 170, 130, 30, "&Wifi Config");
  m_pWifiConfig->callback(cb_WifiConfig, this);

  // Exit image button (zero size when the image is missing).
  int imageW = 0, imageH = 0;
  // The loader fills imageW and imageH, so the button is as large as the picture.
  m_pExitImage = guihook::LoadJpegImage(plat::JoinPath(GetExeFolder(), "images/off.jpg"), &imageW, &imageH);
  m_pExit = new Fl_Button(780, 130, imageW, imageH);
  if (m_pExitImage != nullptr) m_pExit->image(m_pExitImage);
  const std::string tip = ReadIniString(m_strTextsFile, "GUI_TEXT", "Exit");
  // These three results mean the texts file gave no tooltip, so the plain word is used. Any other
  // value is hex text, decoded into a buffer that decoded frees.
  if (tip == "File Not Found" || tip == "Exit" || tip == "Error") {
    m_strExitTooltip = "Exit";
  } else {
    std::unique_ptr<char[]> decoded(HexTextToBuffer(tip));
    m_strExitTooltip = decoded.get();
  }
  // tooltip() keeps the pointer rather than a copy, so the text lives in a member that outlives
  // the constructor.
  m_pExit->tooltip(m_strExitTooltip.c_str());
  m_pExit->callback(cb_Exit, this);

  end();
  // At the default size "Discovery Frame:" would start left of the window,
  // the longer button texts would cross their frames and the longest items
  // ("Both 11 and 29 bits") would scroll out of their inputs.
  guihook::SetLabelSize(this, kLabelSize);
  // The choices' inputs show their longest items whole at the same size.
  for (Fl_Input_Choice* choice : {m_pInterface, m_pFirmwareVer, m_pDiscoveryFrame}) {
    choice->input()->textsize(kLabelSize);
  }
  // An update stopped part-way, in this run or an earlier one.
  const std::string held = HeldPartsAtStartUp();
  if (!held.empty()) startupAlerts.push_back(held);
  // The window is also its own user data, so code that holds only the widget can reach it.
  user_data(this);
  set_modal();
  show();
  // Alerts appear in the order they were collected: registry defaults, catalogue, then held update
  // parts.
  for (const std::string& text : startupAlerts) guihook::ShowAlert(text);
}

// The device is closed first. The image is detached from the button before it is deleted, because
// the button is a child that Fl_Window's destructor removes only after this body has run.
CJ2435_ESP32_GUI::~CJ2435_ESP32_GUI() {
  CloseDevice();
  if (m_pExit != nullptr) m_pExit->image(nullptr);
  delete m_pExitImage;
  m_pExitImage = nullptr;
}

// Besides showing the text, it is logged to the test hook when that hook is enabled.
void CJ2435_ESP32_GUI::ShowInfo(const std::string& text) {
  m_pInfo->value(text.c_str());
  if (guihook::Enabled()) guihook::Record("INFO", text);
}

// ---------------------------------------------------------------- device

bool CJ2435_ESP32_GUI::FindJ2534Device(const char* name, std::string& libraryPath) {
  // The list is enumerated again on every call, and the first entry with a matching name wins.
  CJ2534Client::GetInstance()->EnumPassThruDevices(m_devices);
  for (const J2534DeviceEntry& entry : m_devices) {
    if (entry.Name == name) {
      libraryPath = entry.FunctionLibrary;
      return true;
    }
  }
  // When no entry matches, the alert names the missing registration and false is returned.
  guihook::ShowAlert(std::string("No J2534 library is registered as ") + name +
                     " (registry key PassThruSupport.04.04).");
  return false;
}

// On failure it stores whether no adapter answered, which cb_Connect uses to pick the cable
// message. m_ulDeviceID is set only on success.
bool CJ2435_ESP32_GUI::OpenDevice(const std::string& libraryPath, const std::string& deviceName) {
  CJ2534Client::ConnectFailure failure;
  unsigned long id = 0;
  if (!CJ2534Client::GetInstance()->LoadAndOpen(libraryPath, deviceName, &id, &failure)) {
    m_bNoAdapterAnswered = failure.noAdapter;
    guihook::ShowAlert(fdmenu::HeadAndReason(failure.head, failure.reason));
    return false;
  }
  m_ulDeviceID = id;
  return true;
}

// Closes the device only when an ID is held, then always unloads the library and clears
// m_bConnected. It returns true every time, so repeated calls from Leave, the destructor,
// ToolWindowMain and failed connects are harmless.
bool CJ2435_ESP32_GUI::CloseDevice() {
  CJ2534Client* client = CJ2534Client::GetInstance();
  if (m_ulDeviceID != 0) {
    client->Close(m_ulDeviceID);
    m_ulDeviceID = 0;
  }
  // Unloading closes whatever is still open first.
  client->UnloadJ2534Dll();
  m_bConnected = false;
  return true;
}

void CJ2435_ESP32_GUI::cb_Connect(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_Connect");
  CJ2435_ESP32_GUI* self = Self(data);
  // A null value is treated as empty text, so it matches no interface name.
  const std::string t = self->m_pInterface->value() != nullptr ? self->m_pInterface->value() : "";
  // These two names can only be typed into the choice's input; they open the device picker instead
  // of a J2534 device.
  const bool selector = t == "VRX_WIFIAP_J2534_XXX" || t == "VRX_USB_J2534_XXX";
  if (self->m_bConnected) {
    // A running transfer stops at its next chunk and says so.
    if (self->m_bTransferring) self->m_eStop = TransferStop::kDisconnect;
    self->CloseDevice();
    self->m_pConnect->label("&Connect");
    return;
  }
  if (selector) {
    flintdesk::ToolExtensions& ext = flintdesk::Extensions();
    if (!ext.selectDevice) {
      guihook::ShowAlert("Device selection is not part of this build.");
      return;
    }
    std::string picked;
    ext.selectDevice(400, 160, fdsettings::VersionTitle("SSDP IOT Tools", "1.0013"),
                     t == "VRX_USB_J2534_XXX" ? 16 : 32, &picked);
    return;  // the pick is not used to open a device
  }
  std::string library;
  // The library is looked up under "VRX_USB_J2534" whatever interface is chosen; the chosen text
  // only names the device to open.
  if (!self->FindJ2534Device("VRX_USB_J2534", library)) return;
  if (!self->OpenDevice(library, t)) {
    // The cable only when no adapter answered; every other cause was shown.
    if (self->m_bNoAdapterAnswered) guihook::ShowAlert(kDeviceFailed);
    self->CloseDevice();
    return;
  }
  CJ2534Client* client = CJ2534Client::GetInstance();
  unsigned long channel = 0;
  // Connects the adapter channel; status is compared with STATUS_NOERROR.
  const long status = client->Connect(self->m_ulDeviceID, TL_PROTOCOL_ADAPTER, 0, 0, &channel);
  if (status != STATUS_NOERROR) {
    // The adapter answered the open: its channel's refusal is the cause.
    const CJ2534Client::ConnectFailure failure = client->ChannelFailure(status);
    guihook::ShowAlert(fdmenu::HeadAndReason(failure.head, failure.reason));
    self->CloseDevice();
    return;
  }
  // State is set only after both the open and the channel connect succeeded, so m_bConnected
  // implies that a device and a channel are held.
  self->m_ulChannelID = channel;
  self->m_strDeviceName = t;
  self->m_pConnect->label("Disconnect");
  self->m_bConnected = true;
  // An adapter that holds part of an image is named on every connect; only
  // the user can tell that it was powered off and on since.
  if (self->m_firmwareState.Records().empty()) return;
  fdstate::AdapterKey adapter;
  if (!self->IdentifyAdapter(&adapter)) {
    guihook::ShowAlert("The adapter did not report its device information, so the tool cannot tell whether it is "
                       "one that holds part of a firmware image; updates of it are refused until it does.");
    return;
  }
  self->ConfirmNoHeldPart(adapter);
}

// ---------------------------------------------------------------- logging

void CJ2435_ESP32_GUI::cb_LogFile(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_LogFile");
  CJ2435_ESP32_GUI* self = Self(data);
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_FILE);
  const std::string preset = GetHomePath("j2534_api.log");
  chooser.preset_file(preset.c_str());
  chooser.title("Open");
  chooser.filter("Log\t*.log\n");
  // show() returns 0 when a file was picked, 1 when cancelled and -1 on error.
  if (chooser.show() != 0) return;  // cancelled or failed
  const char* picked = chooser.filename();
  if (picked == nullptr || *picked == '\0') return;
  self->m_pLogPath->value(picked);
  // The picked path is saved at once. The button is active only while logging is enabled.
  if (!Reg()->WriteString(HKEY_LOCAL_MACHINE, kRegistryKey, "Logfile2534", picked)) {
    guihook::ShowAlert(kAdminMode);
  }
}

void CJ2435_ESP32_GUI::cb_EnableLog(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_EnableLog");
  CJ2435_ESP32_GUI* self = Self(data);
  const int v = self->m_pEnableLog->value();
  // Without elevation the checkbox is put back before handing over, so the window never shows a
  // state that was not saved.
  if (!IsUserAnAdmin()) {
    // Not elevated: the setting stays as it was; an elevated copy may take over.
    self->m_pEnableLog->value(self->m_bLogEnabled ? 1 : 0);
    self->HandOverElevated();
    return;
  }
  // The enable flag is written first; if that fails, the checkbox goes back to the saved state and
  // nothing else changes.
  if (!Reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "Enablelog", DWORD(v))) {
    guihook::ShowAlert("Fail to save log file detail!");
    self->m_pEnableLog->value(self->m_bLogEnabled ? 1 : 0);
    return;
  }
  if (v != 0) {
    self->m_bLogEnabled = true;
    self->m_pLogPath->activate();
    self->m_pLogFile->activate();
    // Turning logging on also saves the path currently shown, which may still be the default.
    if (!Reg()->WriteString(HKEY_LOCAL_MACHINE, kRegistryKey, "Logfile2534", self->m_pLogPath->value())) {
      guihook::ShowAlert("Fail to save log file detail!");
    }
  } else {
    self->m_bLogEnabled = false;
    self->m_pLogPath->deactivate();
    self->m_pLogFile->deactivate();
  }
}

// Maps the picked item's full text back to its position in kDiscoveryFrames and saves that number;
// for example, picking "Only 29 bits" writes 2. Text that matches no entry writes nothing.
void CJ2435_ESP32_GUI::cb_DiscoveryFrame(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_DiscoveryFrame");
  CJ2435_ESP32_GUI* self = Self(data);
  // Called for a picked item only (never for typing).
  const int picked = self->m_pFrameItems ? self->m_pFrameItems->Current() : -1;
  if (picked < 0) return;
  const std::string text = self->m_pFrameItems->Full(size_t(picked));
  for (DWORD i = 0; i < 3; ++i) {
    if (text == kDiscoveryFrames[i]) {
      if (!Reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kRegistryKey, "DiscoveryFrame", i)) {
        guihook::ShowAlert("Fail to save Discovery Frame setting!");
      }
      return;
    }
  }
}

// ---------------------------------------------------------------- Wi-Fi, exit

void CJ2435_ESP32_GUI::cb_WifiConfig(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_WifiConfig");
  CJ2435_ESP32_GUI* self = Self(data);
  if (!self->m_bConnected) {
    guihook::ShowAlert("Please connect with device thrught USB port.");
    return;
  }
  if (!IsUserAnAdmin()) {
    self->HandOverElevated();
    return;
  }
  CWifiInfoFLTK window(550, 250, fdsettings::VersionTitle("Update Wifi Setting", "1.002", false).c_str(),
                       self->m_ulChannelID, self->m_strDeviceId);
  while (window.shown()) Fl::wait();
}

// The question comes from the texts file as hex text. When it cannot be read, the default question
// is written back (if a texts file is named) and shown with the download sites.
void CJ2435_ESP32_GUI::cb_Exit(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_Exit");
  CJ2435_ESP32_GUI* self = Self(data);
  std::string question;
  const std::string m = self->ReadIniString(self->m_strTextsFile, "GUI_TEXT", "APP_EXIT_MSG");
  if (m != "File Not Found" && m != "Error") {
    std::vector<char> buffer(4024, '\0');
    self->HexTextToString(buffer.data(), buffer.size(), m);
    question = buffer.data();
  } else {
    if (!self->m_strTextsFile.empty()) {
      self->WriteIniString(self->m_strTextsFile, "GUI_TEXT", "APP_EXIT_MSG", "Do you really want to exit?");
    }
    question = ExitQuestion("Do you really want to exit?");
  }
  delete self->m_pHttp;
  self->m_pHttp = nullptr;
  // Answering no leaves the window open.
  if (!guihook::AskYesNo(question)) return;
  self->Leave(self->ExitCode(), false);
}

void cb_MainWindowClose(Fl_Widget* w, void* data) {
  guihook::CallbackScope scope("cb_MainWindowClose");
  if (!guihook::AskYesNo(ExitQuestion("Do you want to exit application?"))) return;
  // Ends the window loop; the program then ends with exit code 18.
  static_cast<CJ2435_ESP32_GUI*>(data)->Leave(18, true);
}

// The exit code is recorded first, so it holds even when leaving is deferred.
void CJ2435_ESP32_GUI::Leave(int exitCode, bool closeBox) {
  SetExitCode(exitCode);
  // While a transfer runs, only the stop reason and the leave flag are set; the window stays open
  // until the transfer's callback leaves.
  if (m_bTransferring) {
    // The transfer stops at its next chunk and says so while the window is
    // still open; its callback then leaves.
    m_eStop = closeBox ? TransferStop::kCloseBox : TransferStop::kExit;
    m_bLeaveAfterTransfer = true;
    return;
  }
  CloseDevice();
  while (Fl::first_window() != nullptr) Fl::first_window()->hide();
}

// ---------------------------------------------------------------- CAN log import

void CJ2435_ESP32_GUI::ImportCanLog(bool mf4) {
  // Checks the hook before the file chooser opens, so a build without it never asks for a file.
  flintdesk::ToolExtensions& ext = flintdesk::Extensions();
  if (!ext.convertCanLog) {
    guihook::ShowAlert("CAN log import is not part of this build.");
    return;
  }
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_FILE);
  const std::string preset = GetHomePath("Can.log");
  chooser.preset_file(preset.c_str());
  chooser.title("Open");
  chooser.filter("Log\t*.log\n");
  if (chooser.show() != 0) return;
  const char* picked = chooser.filename();
  if (picked == nullptr || *picked == '\0') return;
  ConvertCanLogFile(picked, mf4);
}

void CJ2435_ESP32_GUI::ConvertCanLogFile(const std::string& input, bool mf4) {
  flintdesk::ToolExtensions& ext = flintdesk::Extensions();
  // Checks the hook again because this can be called without going through ImportCanLog.
  if (ext.convertCanLog) ext.convertCanLog(*this, input, mf4);
}

void CJ2435_ESP32_GUI::cb_ImportCanLogTxt(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_ImportCanLogTxt");
  Self(data)->ImportCanLog(false);
}

void CJ2435_ESP32_GUI::cb_ImportCanLogMdf4(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_ImportCanLogMdf4");
  Self(data)->ImportCanLog(true);
}

// ---------------------------------------------------------------- start-up

int ToolWindowMain() {
  // The window lives in an inner scope, so its destructor closes the device before discovery is
  // stopped and web requests are joined.
  const std::string title = fdsettings::VersionTitle("Firmware Uodate Tools(Offline)", "1.0028");
  int exitCode = 0;
  {
    CJ2435_ESP32_GUI window(850, 220, title.c_str());
    // Replaces the default close action, so the close box asks first and exits with 18.
    window.callback(cb_MainWindowClose, &window);
    flintdesk::ToolExtensions& ext = flintdesk::Extensions();
    if (ext.startDiscovery) ext.startDiscovery();
    guihook::Ready("flintdesk");
    while (window.shown()) Fl::wait();
    // The exit code is read while the window still exists.
    exitCode = window.ExitCode();
    window.CloseDevice();
  }
  flintdesk::ToolExtensions& ext = flintdesk::Extensions();
  if (ext.stopDiscovery) ext.stopDiscovery();
  CWifiInfoFLTK::JoinWebRequests();
  return exitCode;
}
