/*
 * Builds the ECU simulator's modal main window and runs its callbacks. These connect a J2534
 * pass-through adapter, send simulator settings (CAN identifiers, baud, pins, log switches) over
 * the open channel, and edit an ECU data model shown in the table. Each callback body runs inside
 * Guarded, so an exception becomes an alert. m_ulChannelID is shared state: zero means not
 * connected, and uploads and several commands check it first. Loading a JSON file runs a CTableJob
 * while a modal progress window polls it. The content it read replaces the model, headers, rows
 * and entries before the table is refilled.
 */
#include "mocklane/SimWindow.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Native_File_Chooser.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "CSSDP_Discover.h"
#include "appservices/CFltfDBUtil.h"
#include "flintdesk/GuiImages.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MenuText.h"
#include "mocklane/EcuTabView.h"
#include "mocklane/TableJob.h"

namespace {

const char kConnectFirst[] = "Please connect with device";
const char kDeviceFailed[] = "Failed to find Device.Please connect device thrught USB port.";
const char kWantedDevice[] = "VRX_USB_J2534";
const char kSimDevice[] = "VRX_USB_J2534_UDS_SIM";
const char kDownloadSite[] = "https://tidelink.example.org/mocklane";
// Item 0 maps to Rx pin 48 and Tx pin 45, item 1 to Rx 41 and Tx 42, in cb_CanPins.
const char* const kPins[] = {"Tx-45 and Rx-48", "Tx-42 and Rx-41"};
// ApplyContent matches a loaded file's Baud text against these exact strings.
const char* const kBauds[] = {"1000000", "800000", "500000", "250000", "125000"};
const int kLabelSize = 12;  // every label whole at the window's coordinates

// Runs a callback body; an exception ends in an alert, never the program.
template <class F>
void Guarded(const char* name, F body) {
  guihook::CallbackScope scope(name);
  try {
    body();
  } catch (const std::exception& e) {
    guihook::ShowAlert(std::string("Unexpected error: ") + e.what());
  } catch (...) {
    guihook::ShowAlert("Unexpected error.");
  }
}

// A null value is read as an empty string, so callers can compare and parse it without checks.
std::string Value(const Fl_Input* in) { return in->value() != nullptr ? in->value() : ""; }
std::string Value(const Fl_Input_Choice* in) { return in->value() != nullptr ? in->value() : ""; }

// "$HOME/<name>" (or $HOME_PATH, or "."), fixed on the first call.
std::string HomeFile(const char* name) {
  // The static path is built on the first call only. A later call with a different name still gets
  // the first path.
  static std::string path;
  if (path.empty()) {
    const char* base = getenv("HOME");
    if (base == nullptr) base = getenv("HOME_PATH");
    if (base == nullptr) base = ".";
    path = std::string(base) + "/" + name;
  }
  return path;
}

// Adds the first n items and shows item 0. items must hold at least n strings.
Fl_Input_Choice* MakeChoice(int x, int y, int w, int h, const char* label, const char* const* items, size_t n) {
  Fl_Input_Choice* c = new Fl_Input_Choice(x, y, w, h, label);
  c->menubutton()->down_box(FL_BORDER_BOX);
  for (size_t i = 0; i < n; ++i) c->add(items[i]);
  c->value(0);
  return c;
}

Fl_Input* MakeInput(int x, int y, int w, int h, const char* label, const char* value) {
  Fl_Input* in = new Fl_Input(x, y, w, h, label);
  in->value(value);
  return in;
}

// The modal window of a running table job: what it does, how far it is,
// and Cancel (also its close box and Escape).
class CLoadProgress : public Fl_Double_Window {
 public:
  // m_job is not owned. LoadJsonFile creates its shared_ptr before this window, so the job
  // outlives it.
  CLoadProgress(CTableJob* job, int x, int y) : Fl_Double_Window(x, y, 440, 110), m_job(job) {
    copy_label("Loading ECU data");
    begin();
    m_text = new Fl_Box(10, 10, 420, 50);
    m_text->box(FL_FLAT_BOX);  // a new text repaints its own background
    m_text->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
    m_cancel = new Fl_Button(330, 70, 100, 30, "Cancel");
    m_cancel->callback(cb_CancelLoad, this);
    end();
    // Replaces the default window callback, which would hide the window, so closing only asks the
    // job to cancel. LoadJsonFile hides the window once the job reports finished.
    callback(cb_CancelLoad, this);
    guihook::SetLabelSize(this, kLabelSize);
    set_modal();
  }

  // The texts are the tool's own (no text from the file).
  void SetText(const std::string& text) {
    // An unchanged text skips the relabel and redraw. LoadJsonFile calls this on every poll.
    if (text == m_shown) return;
    m_shown = text;
    // copy_label makes the box keep its own copy, so the caller's string may go away.
    m_text->copy_label(text.c_str());
    m_text->redraw();
  }

  void draw() override {
    Fl_Double_Window::draw();
    if (guihook::Enabled()) guihook::Record("DRAW", "progress");
  }

 private:
  static void cb_CancelLoad(Fl_Widget*, void* data) {
    CLoadProgress* self = static_cast<CLoadProgress*>(data);
    Guarded("cb_CancelLoad", [self] {
      // Cancel is disabled after the request, so a second click does nothing. The window stays
      // open until the job finishes.
      self->m_job->Cancel();
      self->m_cancel->deactivate();
    });
  }

  CTableJob* m_job;
  Fl_Box* m_text = nullptr;
  Fl_Button* m_cancel = nullptr;
  std::string m_shown;
};

// Picks a phase from the flags. Not read yet means reading or cancelling; read but not uploading
// means showing the table; otherwise upload counts. For example, reached 3, total 10, failed 1 at
// 2.34 s gives "Uploading: 3 of 10 entries reached the adapter, 1 failed (2.3 s)".
std::string ProgressText(const CTableJob::Progress& p, double seconds) {
  char elapsed[32];
  snprintf(elapsed, sizeof(elapsed), " (%.1f s)", seconds);
  if (!p.read) return std::string(p.cancelled ? "Cancelling the load" : "Reading and checking the file") + elapsed;
  if (!p.uploading) return std::string("Showing the table") + elapsed;
  std::string text = (p.cancelled ? "Cancelling after the entry in progress: " : "Uploading: ") +
                     std::to_string(p.reached) + " of " + std::to_string(p.total) + " entries reached the adapter";
  if (p.failed > 0) text += ", " + std::to_string(p.failed) + " failed";
  return text + elapsed;
}

}  // namespace

// Shared by the Exit button and the window's close box.
std::string SimulatorExitQuestion() {
  return std::string("Do you want to exit application?\n Please download update from ") + kDownloadSite;
}

// All widgets are placed at fixed coordinates between begin() and end(). The table ends its own
// group, so the widgets made after it join this window.
CFLTK_ECU_Simulator::CFLTK_ECU_Simulator(const char* title) : Fl_Double_Window(870, 610) {
  copy_label(title);
  begin();
  // Exit image button (no size when the image is missing).
  int imageW = 0, imageH = 0;
  m_pExitImage = guihook::LoadJpegImage(plat::JoinPath(CFltfDBUtil::GetInstance()->GetExeFolder(), "images/off.jpg"), &imageW, &imageH);
  m_pExit = new Fl_Button(810, 540, imageW, imageH);
  if (m_pExitImage != nullptr) m_pExit->image(m_pExitImage);
  m_pExit->tooltip("Exit");
  m_pExit->callback(cb_Exit, this);

  m_pConnect = new Fl_Button(660, 540, 145, 30, "&Connect with Dev");
  m_pConnect->callback(cb_Connect, this);
  m_pPins = MakeChoice(510, 540, 140, 30, "CAN Rx Tx Pins:", kPins, 2);
  m_pPins->callback(cb_CanPins, this);
  // Starts as item 0, matching the choice shown, so cb_CanPins sends nothing until a different
  // item is picked.
  m_strPins = kPins[0];
  m_pBaud = MakeChoice(200, 540, 100, 30, "CAN Baud:", kBauds, 5);
  m_pSetBaud = new Fl_Button(310, 540, 70, 30, "&Set Baud");
  m_pSetBaud->callback(cb_SetBaud, this);
  m_pHwInfo = new Fl_Button(20, 540, 60, 30, "&HW Info");
  m_pHwInfo->callback(cb_ReadHwInfo, this);
  m_pTxId = MakeInput(90, 500, 80, 30, "CAN Tx ID:", "7E0");
  m_pSetTxId = new Fl_Button(180, 500, 80, 30, "Set Tx ID");
  m_pSetTxId->callback(cb_SetTxId, this);
  m_pRxId = MakeInput(340, 500, 80, 30, "CAN Rx ID:", "7E8");
  m_pSetRxId = new Fl_Button(430, 500, 80, 30, "Set Rx ID");
  m_pSetRxId->callback(cb_SetRxId, this);
  m_pSid = MakeInput(30, 400, 50, 30, "SID:", "7E0");
  m_pDid = MakeInput(120, 400, 80, 30, "DID:", "7E8");
  m_pValue = MakeInput(250, 400, 360, 30, "Value:", "7E8");
  m_pExtCan = new Fl_Check_Button(520, 500, 80, 30, "Ext CAN");
  m_pExtCan->callback(cb_ExtCan, this);
  m_pIso15765Log = new Fl_Check_Button(600, 500, 80, 30, "ISO15765 Log");
  m_pIso15765Log->callback(cb_Iso15765Log, this);
  m_pIso14229Log = new Fl_Check_Button(740, 500, 80, 30, "ISO14229 Log");
  m_pIso14229Log->callback(cb_Iso14229Log, this);

  mocklane::SetHeaders(m_headers);
  // The table renumbers and copies the headers into its own map.
  m_pTable = new CJ2435_ESP32TabView("ECU_Data", m_headers);  // ends its own group
  m_pTable->selection_color(95);
  m_pTable->col_header(1);
  m_pTable->col_resize(1);
  // Fires the table callback on release, matching the FL_RELEASE test in OnRowClick.
  m_pTable->when(FL_WHEN_RELEASE);

  m_pLoadJson = new Fl_Button(750, 400, 95, 30, "Load Json");
  m_pLoadJson->callback(cb_LoadJson, this);
  m_pUpdate = new Fl_Button(620, 400, 60, 30, "Update");
  m_pUpdate->callback(cb_Update, this);
  m_pDelete = new Fl_Button(690, 400, 50, 30, "Delete");
  m_pDelete->callback(cb_Delete, this);
  m_pSaveJson = new Fl_Button(750, 450, 95, 30, "Save Json");
  m_pSaveJson->callback(cb_SaveJson, this);
  const char* const types[] = {"text", "hex"};
  m_pDataType = MakeChoice(70, 450, 70, 30, "Data type:", types, 2);
  m_pPdu = MakeInput(190, 450, 170, 30, "PDU:", "None");
  m_pTitle = MakeInput(400, 450, 170, 30, "Title:", "Title");
  m_pAddNew = new Fl_Button(660, 450, 80, 30, "Add New");
  m_pAddNew->callback(cb_AddNew, this);
  // Cancel and OK start hidden. OK sits exactly where Add New sits, so add mode shows one in place
  // of the other.
  m_pCancel = new Fl_Button(590, 450, 60, 30, "Cancel");
  m_pCancel->callback(cb_Cancel, this);
  m_pCancel->hide();
  m_pOk = new Fl_Button(660, 450, 80, 30, "OK");
  m_pOk->callback(cb_Ok, this);
  m_pOk->hide();

  end();
  // At the default size "SID:" and "Data type:" would start left of the
  // window, "&HW Info" and "&Set Baud" would cross their frames and the
  // longer pin item would scroll out of its input.
  guihook::SetLabelSize(this, kLabelSize);
  for (Fl_Input_Choice* choice : {m_pPins, m_pBaud, m_pDataType}) choice->input()->textsize(kLabelSize);
  set_modal();
  // The whole window is the resizable area, so all widgets scale with it.
  resizable(this);
  show();
}

void CFLTK_ECU_Simulator::draw() {
  Fl_Double_Window::draw();
  if (guihook::Enabled()) guihook::Record("DRAW", "main");
}

CFLTK_ECU_Simulator::~CFLTK_ECU_Simulator() {
  // The image is detached before it is deleted, so the button never points to a freed image. The
  // button itself is deleted with the window's children.
  if (m_pExit != nullptr) m_pExit->image(nullptr);
  delete m_pExitImage;
}

// ---------------------------------------------------------------- device

bool CFLTK_ECU_Simulator::OpenDevice(const std::string& libraryPath, const std::string& deviceName) {
  const std::string& n = deviceName;
  // Names outside this list return true without loading anything, which cb_Connect detects through
  // IsLoaded. The prefixes accept numbered names, for example "VRX_USB_J2534-2" through the
  // 14-character "VRX_USB_J2534-".
  const bool known = n == "VRX_USB_J2534_CAN1" || n == kSimDevice || n == kWantedDevice || n == "VRX_WIFIAP_J2534" ||
                     n.compare(0, 17, "VRX_WIFIAP_J2534-") == 0 || n.compare(0, 14, "VRX_USB_J2534-") == 0;
  if (!known) return true;
  // Reset for each attempt, so an earlier failure cannot decide which alert cb_Connect shows.
  m_bNoAdapterAnswered = false;
  CJ2534Client::ConnectFailure failure;
  unsigned long id = 0;
  if (!CJ2534Client::GetInstance()->LoadAndOpen(libraryPath, deviceName, &id, &failure)) {
    m_bNoAdapterAnswered = failure.noAdapter;
    guihook::ShowAlert(fdmenu::HeadAndReason(failure.head, failure.reason));
    return false;
  }
  // The device id is stored only after a successful open. CloseDevice tests it for nonzero.
  m_ulDeviceID = id;
  return true;
}

bool CFLTK_ECU_Simulator::CloseDevice() {
  CJ2534Client* client = CJ2534Client::GetInstance();
  // Closes the device only if one was opened, and only while the library is loaded. The library is
  // unloaded in every case, and m_ulChannelID is left to the caller.
  if (m_ulDeviceID != 0) {
    if (client->IsLoaded()) client->Close(m_ulDeviceID);
    m_ulDeviceID = 0;
  }
  client->UnloadJ2534Dll();
  return true;
}

void CFLTK_ECU_Simulator::cb_Connect(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Connect", [self] {
    CJ2534Client* client = CJ2534Client::GetInstance();
    self->m_devices.clear();
    // The device list is refreshed on every click, including a disconnect.
    client->EnumPassThruDevices(self->m_devices);
    // Acts as a toggle: when connected, this click disconnects and clears the channel, which makes
    // later commands and uploads see no connection.
    if (self->m_bConnected != 0) {
      self->CloseDevice();
      self->m_pConnect->label("&Connect with Dev");
      self->m_bConnected = 0;
      self->m_ulChannelID = 0;  // nothing is uploaded any more
      return;
    }
    std::string library;
    // Only the entry named kWantedDevice supplies the library path. The device is then opened
    // under the name kSimDevice.
    for (const J2534DeviceEntry& e : self->m_devices) {
      if (e.Name == kWantedDevice) {
        library = e.FunctionLibrary;
        break;
      }
    }
    if (library.empty()) {
      guihook::ShowAlert("Install PassThru (SAE J2534) Driver");
      return;
    }
    if (!self->OpenDevice(library, kSimDevice)) {
      // The cable only when no adapter answered; every other cause was shown.
      if (self->m_bNoAdapterAnswered) guihook::ShowAlert(kDeviceFailed);
      return;
    }
    if (!client->IsLoaded()) {
      // A device name the tool does not open: nothing was loaded.
      guihook::ShowAlert(kDeviceFailed);
      return;
    }
    unsigned long channel = 0;
    const long status = client->Connect(self->m_ulDeviceID, TL_PROTOCOL_ADAPTER, 0, 0, &channel);
    if (status != STATUS_NOERROR) {
      // The adapter answered the open: its channel's refusal is the cause.
      const CJ2534Client::ConnectFailure failure = client->ChannelFailure(status);
      self->CloseDevice();  // nothing stays open after a failed connect
      guihook::ShowAlert(fdmenu::HeadAndReason(failure.head, failure.reason));
      return;
    }
    self->m_ulChannelID = channel;
    guihook::ShowAlert("Connect to device thrught USB port OK.");
    self->m_pConnect->label("&Disconnect");
    // Reads the hardware info once the channel is stored. ReadHwInfo needs only m_ulChannelID.
    self->ReadHwInfo();
    self->m_bConnected = 1;
  });
}

bool CFLTK_ECU_Simulator::ReadHwInfo() {
  // Returns false only when there is no channel. A failed read shows the connect alert here and
  // still returns true, so cb_ReadHwInfo does not alert a second time.
  if (m_ulChannelID == 0) return false;
  // Zero-filled, so the text ends in a null when the reply is shorter than the buffer.
  char info[4096] = {0};
  const long status = CJ2534Client::GetInstance()->ReadDeviceInfo(m_ulChannelID, info, sizeof(info));
  if (status != STATUS_NOERROR) {
    guihook::ShowAlert(kConnectFirst);
    return true;
  }
  std::string seed;
  // The alert shows the parsed text, and only when parsing succeeds.
  if (mocklane::ParseDeviceInfo(info, seed)) guihook::ShowAlert(seed);
  return true;
}

void CFLTK_ECU_Simulator::cb_ReadHwInfo(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_ReadHwInfo", [self] {
    if (!self->ReadHwInfo()) guihook::ShowAlert(kConnectFirst);
  });
}

// ---------------------------------------------------------------- simulator commands

bool CFLTK_ECU_Simulator::Report(const char* command, long status, const std::string& reply) {
  // Returns true only for STATUS_NOERROR. Any other status is shown with the command name and the
  // status in hex, for example status 7 gives "SET_SIM_BAUD was not accepted (status 0x7)"
  // followed by the reply, if any.
  if (status == STATUS_NOERROR) return true;
  if (status == ERR_DEVICE_NOT_CONNECTED) {
    guihook::ShowAlert(kConnectFirst);
    return false;
  }
  char head[160];
  snprintf(head, sizeof(head), "%s was not accepted (status 0x%lX)", command, status);
  std::string text = head;
  if (!reply.empty()) text += ": " + reply;
  guihook::ShowAlert(text);
  return false;
}

void CFLTK_ECU_Simulator::SendIdentifier(Fl_Input* input, bool tx) {
  uint32_t id = 0;
  const std::string text = Value(input);
  // The identifier must be hex and at most kMaxCanId. It is checked before the connection, so bad
  // input is reported even when offline.
  if (!mocklane::HexIdentifier(text, mocklane::kMaxCanId, id)) {
    bool hex = true;
    // The hex test only chooses the message: empty, not hex at all, or hex but outside the rule.
    for (char c : text) hex = hex && isxdigit(static_cast<unsigned char>(c)) != 0;
    const std::string shown = fdmenu::ShownText(text, 40);
    guihook::ShowAlert(hex && !text.empty()
                           ? "The identifier \"" + shown + "\" is not " +
                                 mocklane::IdentifierRule("a CAN identifier", mocklane::kMaxCanId) + "."
                       : text.empty() ? "Please give a CAN identifier (hexadecimal digits)."
                                      : "The identifier \"" + shown + "\" is not a hexadecimal number.");
    return;
  }
  if (m_ulChannelID == 0) {
    guihook::ShowAlert(kConnectFirst);
    return;
  }
  CJ2534Client* client = CJ2534Client::GetInstance();
  std::string reply;
  if (tx) {
    Report("SET_SIM_TX_ID", client->SetSimTxId(m_ulChannelID, int32_t(id), &reply), reply);
  } else {
    Report("SET_SIM_RX_ID", client->SetSimRxId(m_ulChannelID, int32_t(id), &reply), reply);
  }
}

void CFLTK_ECU_Simulator::cb_SetTxId(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_SetTxId", [self] { self->SendIdentifier(self->m_pRxId, true); });
}

void CFLTK_ECU_Simulator::cb_SetRxId(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_SetRxId", [self] { self->SendIdentifier(self->m_pTxId, false); });
}

void CFLTK_ECU_Simulator::cb_SetBaud(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_SetBaud", [self] {
    std::string reply;
    // There is no channel check here. A refusal, including not connected, is reported by Report.
    const long status = CJ2534Client::GetInstance()->SetSimCanBaud(self->m_ulChannelID, Value(self->m_pBaud), &reply);
    self->Report("SET_SIM_BAUD", status, reply);
  });
}

void CFLTK_ECU_Simulator::cb_CanPins(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_CanPins", [self] {
    const std::string text = Value(self->m_pPins);
    if (text == self->m_strPins) return;  // the item already shown
    // Remembered before sending, whatever the adapter answers.
    self->m_strPins = text;
    uint8_t rx = 0, tx = 0;
    if (text == kPins[0]) {
      rx = 48;
      tx = 45;
    } else if (text == kPins[1]) {
      rx = 41;
      tx = 42;
    } else {
      return;
    }
    CJ2534Client* client = CJ2534Client::GetInstance();
    std::string reply;
    // The Tx pin is sent only after the Rx pin was accepted.
    if (!self->Report("SET_SIM_CAN_RX_PIN", client->SetSimCanRxPin(self->m_ulChannelID, rx, &reply), reply)) return;
    self->Report("SET_SIM_CAN_TX_PIN", client->SetSimCanTxPin(self->m_ulChannelID, tx, &reply), reply);
  });
}

void CFLTK_ECU_Simulator::SendLogSwitch(Fl_Check_Button* button, bool iso14229) {
  if (m_ulChannelID == 0) {
    guihook::ShowAlert(kConnectFirst);
    return;
  }
  CJ2534Client* client = CJ2534Client::GetInstance();
  // Sends the check button's new state as 1 or 0.
  const uint8_t on = button->value() != 0 ? 1 : 0;
  std::string reply;
  if (iso14229) {
    Report("SET_SIM_ISO14229_LOG", client->SetSimIso14229Log(m_ulChannelID, on, &reply), reply);
  } else {
    Report("SET_SIM_ISO15765_LOG", client->SetSimIso15765Log(m_ulChannelID, on, &reply), reply);
  }
}

void CFLTK_ECU_Simulator::cb_Iso15765Log(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Iso15765Log", [self] { self->SendLogSwitch(self->m_pIso15765Log, false); });
}

void CFLTK_ECU_Simulator::cb_Iso14229Log(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Iso14229Log", [self] { self->SendLogSwitch(self->m_pIso14229Log, true); });
}

void CFLTK_ECU_Simulator::cb_ExtCan(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_ExtCan", [self] {
    // Nothing is sent to the adapter; this only shows the connect alert when there is no channel.
    if (self->m_ulChannelID == 0) guihook::ShowAlert(kConnectFirst);
  });
}

// ---------------------------------------------------------------- upload

bool CFLTK_ECU_Simulator::UploadEntry(const std::string& sidText, const std::string& did, const std::string& value,
                                      std::string* failure, long* statusOut) {
  // Starts as no error, so validation failures and offline calls report no adapter status.
  if (statusOut != nullptr) *statusOut = STATUS_NOERROR;
  // Shown at once, or handed to the caller (a load sums its failures up).
  auto fail = [failure](const std::string& text) {
    if (failure != nullptr) *failure = text;
    else guihook::ShowAlert(text);
    return false;
  };
  uint32_t sid = 0, number = 0;
  const std::string didShown = fdmenu::ShownText(did, 40);
  if (!mocklane::HexIdentifier(sidText, mocklane::kMaxSid, sid)) {
    return fail("The SID \"" + fdmenu::ShownText(sidText, 40) + "\" is not " +
                mocklane::IdentifierRule("a service identifier", mocklane::kMaxSid) + "; the entry was not uploaded.");
  }
  if (!mocklane::HexIdentifier(did, mocklane::kMaxDid, number)) {
    return fail("The DID \"" + didShown + "\" is not " +
                mocklane::IdentifierRule("a data identifier", mocklane::kMaxDid) + "; the entry was not uploaded.");
  }
  // Without a channel, a valid entry counts as success and nothing is sent, so edits made offline
  // succeed.
  if (m_ulChannelID == 0) return true;
  // Values longer than kMaxEntryValue are refused before any write.
  if (value.size() > mocklane::kMaxEntryValue) {
    return fail("The value of DID " + didShown + " is longer than " + std::to_string(mocklane::kMaxEntryValue) +
                " characters; the entry was not uploaded.");
  }
  const long status =
      CJ2534Client::GetInstance()->WriteEcuEntry(m_ulChannelID, uint8_t(sid), number, value.size(), value.data());
  if (statusOut != nullptr) *statusOut = status;
  if (status == STATUS_NOERROR) return true;
  if (status == ERR_DEVICE_NOT_CONNECTED) {
    // With a failure string, the caller receives a short reason instead of the connect alert.
    if (failure == nullptr) guihook::ShowAlert(kConnectFirst);
    else *failure = "the adapter is not connected";
    return false;
  }
  char name[120];
  // For example, SID 0x22 with DID "F190" gives "The entry SID 22 DID F190".
  snprintf(name, sizeof(name), "The entry SID %02X DID %s", unsigned(sid), didShown.c_str());
  bool unanswered = false;
  return fail(mocklane::EntryUploadFailure(name, status, CJ2534Client::GetInstance()->GetLastError(), &unanswered));
}

// Called with the clicked row's key. Fills the edit fields from the entry, or from the split raw
// text when there is none, then uploads that entry, which past validation does nothing when
// offline.
void CFLTK_ECU_Simulator::SelectRow(const std::string& rowKey) {
  Guarded("SelectRow", [this, &rowKey] {
    EcuRowMap::const_iterator row = m_rows.find(rowKey);
    // A key not in the rows, or a row with empty text, changes nothing.
    if (row == m_rows.end() || row->second.empty()) return;
    std::vector<std::string> f;
    EcuEntryMap::const_iterator e = m_entries.find(rowKey);
    if (e != m_entries.end()) {
      f = {e->second.SID, e->second.DID, e->second.DataType, e->second.Value, e->second.PDU, e->second.Title};
    } else {
      f = mocklane::SplitRow(row->second);
      // Raw text may carry the "0x" prefix in column 0, which is removed before the SID is parsed.
      if (f[0].compare(0, 2, "0x") == 0) f[0].erase(0, 2);
    }
    uint32_t sid = 0;
    char sidText[16];
    if (mocklane::HexIdentifier(f[0], mocklane::kMaxSid, sid)) {
      // A valid SID is shown as at least two upper-case digits, so 7 becomes "07". An invalid one
      // is shown as it is.
      snprintf(sidText, sizeof(sidText), "%.2X", unsigned(sid));
      m_pSid->value(sidText);
    } else {
      m_pSid->value(f[0].c_str());
    }
    m_pDid->value(f[1].c_str());
    // Any other data type leaves the choice unchanged.
    if (f[2] == "text") m_pDataType->value(0);
    else if (f[2] == "hex") m_pDataType->value(1);
    m_pValue->value(f[3].c_str());
    m_pPdu->value(f[4].c_str());
    m_pTitle->value(f[5].c_str());
    UploadEntry(f[0], f[1], f[3]);
  });
}

// ---------------------------------------------------------------- table and file

void CFLTK_ECU_Simulator::RefreshTable() {
  // Rebuilds headers and rows from the model each time, then highlights the row that matches the
  // SID and DID fields.
  mocklane::SetHeaders(m_headers);
  m_rows.clear();
  m_model.FillRows(m_rows, m_headers, &m_entries);
  m_pTable->SetTableData(&m_headers, &m_rows, &m_entries);
  HighlightInputEntry();
  // The model's error is shown after the table is refilled, so the table always reflects the
  // model.
  if (!m_model.LastError().empty()) guihook::ShowAlert(m_model.LastError());
}

void CFLTK_ECU_Simulator::HighlightInputEntry() {
  const std::string sid = Value(m_pSid), did = Value(m_pDid);
  // SIDs are compared as the numbers LeadingHex reads, DIDs as exact text. The counter i follows
  // m_rows order, the same order Prepare gives the table rows.
  const unsigned long wanted = mocklane::LeadingHex(sid);
  int row = -1;
  int i = 0;
  for (const auto& r : m_rows) {
    const EcuEntryMap::const_iterator e = m_entries.find(r.first);
    if (e != m_entries.end() && e->second.DID == did && mocklane::LeadingHex(e->second.SID) == wanted) {
      row = i;
      break;
    }
    ++i;
  }
  m_pTable->HighlightRow(row);
}

bool CFLTK_ECU_Simulator::NeedData() {
  if (m_model.HasData()) return true;
  guihook::ShowAlert("Please load an ECU data file (Load Json) first.");
  return false;
}

void CFLTK_ECU_Simulator::ApplyContent(EcuFileContent& content, CJ2435_ESP32TabView::Rows& rows) {
  // If Adopt refuses the content, the model, maps, fields and table all stay as they were.
  if (!m_model.Adopt(content)) return;
  m_rows.swap(content.rows);
  m_headers.swap(content.headers);
  m_entries.swap(content.entries);
  m_pTxId->value(content.config.RxId.c_str());
  m_pRxId->value(content.config.TxId.c_str());
  for (int i = 0; i < 5; ++i) {
    // A baud not in kBauds leaves the current choice.
    if (content.config.Baud == kBauds[i]) m_pBaud->value(i);
  }
  // The table takes the rows the job prepared, swapped in beside the maps above.
  m_pTable->SetTableData(&m_headers, rows);
  HighlightInputEntry();
}

void CFLTK_ECU_Simulator::LoadJsonFile(const std::string& path) {
  // An empty pointer means the job could not be started.
  const std::shared_ptr<CTableJob> job = CTableJob::Start(path, m_ulChannelID);
  if (!job) {
    guihook::ShowAlert("The file could not be loaded: no thread could be started.");
    return;
  }
  // Modal: nothing else in this window runs until the job has ended, so no
  // other call reaches the adapter while the job uploads.
  CLoadProgress progress(job.get(), x() + (w() - 440) / 2, y() + 250);
  progress.show();
  const auto started = std::chrono::steady_clock::now();
  bool taken = false;
  std::string refused, warning;
  bool cancelledReading = false;
  CTableJob::Progress p;
  // Polls the job about every 0.1 s. Fl::wait also dispatches events, so Cancel in the progress
  // window works. The content is taken once, the first time the snapshot says the file was read.
  for (;;) {
    p = job->Snapshot();
    if (p.read && !taken) {
      taken = true;
      CJ2435_ESP32TabView::Rows rows;
      std::unique_ptr<EcuFileContent> content = job->TakeContent(&rows);
      // A cancelled read or a refused file leaves the previously loaded table in place.
      if (content && content->cancelled) {
        cancelledReading = true;
      } else if (content && !content->error.empty()) {
        refused = content->error;
      } else if (content) {
        warning = content->warning;
        ApplyContent(*content, rows);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.SetText(ProgressText(p, seconds));
    // The loop ends only when the job reports finished, so p holds the final counts below.
    if (p.finished) break;
    Fl::wait(0.1);
  }
  // Stop is called after the job finished, and before the progress window is destroyed.
  job->Stop();
  progress.hide();
  if (!refused.empty()) guihook::ShowAlert(refused);  // what is loaded (and shown) stays
  if (cancelledReading) guihook::Record("INFO", "Loading cancelled; the table loaded before stays.");
  if (!warning.empty()) guihook::ShowAlert(warning);
  // Counts are reported only for loads that uploaded.
  if (!p.uploading) return;
  const std::string reached =
      std::to_string(p.reached) + " of " + std::to_string(p.total) + " entries reached the adapter";
  const std::string failures =
      p.failed > 0 ? "; " + std::to_string(p.failed) + " were not uploaded: " + p.reason : std::string();
  // Counts as a cancelled upload only if some entries were neither reached nor failed. For
  // example, total 10 with 4 reached, 1 failed and cancel gives "Upload cancelled: 4 of 10 entries
  // reached the adapter; 1 were not uploaded: " followed by the reason. A cancel after every entry
  // was handled falls through to the other branches.
  if (p.cancelled && p.reached + p.failed < p.total) {
    guihook::ShowAlert("Upload cancelled: " + reached + failures + ".");
  } else if (p.failed > 0) {
    guihook::ShowAlert(reached + failures + ".");
  } else {
    guihook::Record("INFO", reached + ".");
  }
}

void CFLTK_ECU_Simulator::cb_LoadJson(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_LoadJson", [self] {
    // A new chooser replaces the previous one, which the member's reset deletes.
    self->m_pChooser.reset(new Fl_Native_File_Chooser(Fl_Native_File_Chooser::BROWSE_FILE));
    const std::string preset = HomeFile("Ecu_Sim_data.json");
    self->m_pChooser->preset_file(preset.c_str());
    self->m_pChooser->title("Open ECU Data json File");
    self->m_pChooser->filter("Json\t*.json\n");
    // A nonzero result from show() means the dialog was cancelled or failed.
    if (self->m_pChooser->show() != 0) return;
    const char* picked = self->m_pChooser->filename();
    if (picked == nullptr || *picked == '\0') return;
    self->LoadJsonFile(picked);
  });
}

void CFLTK_ECU_Simulator::cb_SaveJson(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_SaveJson", [self] {
    // The model reports its own error text on failure.
    if (!self->m_model.SaveJson()) guihook::ShowAlert(self->m_model.LastError());
  });
}

void CFLTK_ECU_Simulator::NormalMode() {
  m_pOk->hide();
  m_pDelete->show();
  m_pAddNew->show();
  m_pCancel->hide();
}

void CFLTK_ECU_Simulator::cb_AddNew(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_AddNew", [self] {
    // Add mode: OK and Cancel appear, Delete and Add New hide. OK takes Add New's place.
    self->m_pOk->show();
    self->m_pDelete->hide();
    self->m_pAddNew->hide();
    self->m_pCancel->show();
  });
}

void CFLTK_ECU_Simulator::cb_Cancel(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Cancel", [self] { self->NormalMode(); });
}

void CFLTK_ECU_Simulator::cb_Ok(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Ok", [self] {
    // Checks run in order: data loaded, entry not already present, SID valid, DID valid, then the
    // add. The duplicate and identifier refusals leave the window in add mode.
    const std::string sid = Value(self->m_pSid), did = Value(self->m_pDid);
    const std::string type = Value(self->m_pDataType);
    if (!self->NeedData()) {
      self->NormalMode();
      return;
    }
    if (self->m_model.FindEntry(sid, did)) {
      guihook::ShowAlert("Give PID(" + sid + "), DID(" + did + ") found in database.");
      return;
    }
    // A bad identifier is refused here, never added and uploaded later as
    // another number; the window stays in add mode to correct it.
    uint32_t id = 0;
    if (!mocklane::HexIdentifier(sid, mocklane::kMaxSid, id)) {
      guihook::ShowAlert("The SID \"" + fdmenu::ShownText(sid, 40) + "\" is not " +
                         mocklane::IdentifierRule("a service identifier", mocklane::kMaxSid) + "; nothing was added.");
      return;
    }
    if (!mocklane::HexIdentifier(did, mocklane::kMaxDid, id)) {
      guihook::ShowAlert("The DID \"" + fdmenu::ShownText(did, 40) + "\" is not " +
                         mocklane::IdentifierRule("a data identifier", mocklane::kMaxDid) + "; nothing was added.");
      return;
    }
    // AddEntry may set this to 0. Starting at 1 means only an explicit 0 triggers the hex alert.
    uint8_t hexOk = 1;
    if (self->m_model.AddEntry(hexOk, sid, did, type, Value(self->m_pValue), Value(self->m_pTitle),
                               Value(self->m_pPdu))) {
      self->NormalMode();
      // The new entry is only added to the model and shown. It is not uploaded here.
      self->RefreshTable();
      return;
    }
    if (type == "hex" && hexOk == 0) guihook::ShowAlert("Please provide hex input.");
    self->NormalMode();
  });
}

void CFLTK_ECU_Simulator::cb_Update(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Update", [self] {
    const std::string type = Value(self->m_pDataType), value = Value(self->m_pValue);
    // Hex values are checked before the data check, so this alert can appear even with nothing
    // loaded.
    if (type == "hex" && !mocklane::IsHexText(value)) {
      guihook::ShowAlert("Please use HEX data only!");
      return;
    }
    if (!self->NeedData()) return;
    const std::string sid = Value(self->m_pSid), did = Value(self->m_pDid);
    if (!self->m_model.UpdateEntry(sid, did, type, value, Value(self->m_pTitle), Value(self->m_pPdu))) return;
    self->RefreshTable();
    // Uploads only when connected. UploadEntry shows its own alerts because no failure string is
    // passed.
    if (self->m_ulChannelID != 0) self->UploadEntry(sid, did, value);
  });
}

void CFLTK_ECU_Simulator::cb_Delete(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Delete", [self] {
    if (!self->NeedData()) return;
    // Whatever DeleteEntry returns, the table is refilled from the model.
    self->m_model.DeleteEntry(Value(self->m_pSid), Value(self->m_pDid));
    self->RefreshTable();
  });
}

// ---------------------------------------------------------------- leaving

void CFLTK_ECU_Simulator::cb_Exit(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Exit", [self] {
    // Hiding the window ends the event loop in SimulatorWindowMain, leaving the exit code
    // unchanged.
    if (guihook::AskYesNo(SimulatorExitQuestion())) self->hide();
  });
}

void CFLTK_ECU_Simulator::cb_Close(Fl_Widget*, void* data) {
  CFLTK_ECU_Simulator* self = Self(data);
  Guarded("cb_Close", [self] {
    if (guihook::AskYesNo(SimulatorExitQuestion())) {
      // The close box, unlike the Exit button, sets the code that ExitCode later returns.
      self->m_nExitCode = 18;
      self->hide();
    }
  });
}

int SimulatorWindowMain() {
  char title[256];
  snprintf(title, sizeof(title), "%s(Ver:1.0002, Date:%s-%s)", "ZEV Oderivovo Davize Riri(Zidido) ", __DATE__,
           __TIME__);
  int exitCode = 0;
  {
    CFLTK_ECU_Simulator window(title);
    // Replaces the default close handling, so the close box asks before leaving.
    window.callback(CFLTK_ECU_Simulator::cb_Close, &window);
    CJ2534Client::GetInstance();
    CSSDP_Discover::GetInstance()->StartDiscovery();
    guihook::Ready("mocklane");
    while (window.shown()) Fl::wait();
    exitCode = window.ExitCode();
    // Closes the adapter after the loop, while the window still exists.
    window.CloseDevice();
  }
  CSSDP_Discover::GetInstance()->StopDiscovery();
  return exitCode;
}
