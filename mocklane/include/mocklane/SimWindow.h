// The simulator tool's window: connect to the adapter in its ECU-simulation
// role through the registered pass-thru library (device VRX_USB_J2534_UDS_SIM,
// adapter channel 0xF001), send the simulator's CAN settings, read the
// device information, and edit, load, save and upload the table of
// simulated ECU responses (Ecu_Sim_data.json).
//
// Every failure is shown in an alert box (guihook::ShowAlert): refused or
// unsent commands and uploads, unreadable or unwritable files. No exception
// leaves a callback. Saving goes through the one file writer (see
// CECU_Sim_JsonData::SaveJson) to the loaded file, and is refused while no file is loaded (also after a failed
// load), so a good file is never replaced by an empty one.
//
// "Load Json" reads, checks and uploads the file on a worker of its own
// (CTableJob, mocklane/TableJob.h) while a modal progress window says how
// far it is and offers Cancel; the window keeps repainting meanwhile.
//
// Threads: everything runs on the window thread except the table job's
// worker; the other calls into the library block the window thread until
// they return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <FL/Fl_Double_Window.H>

#include "flintdesk/J2534Client.h"
#include "mocklane/EcuSimData.h"
#include "mocklane/EcuTabView.h"

class Fl_Button;
class Fl_Check_Button;
class Fl_Input;
class Fl_Input_Choice;
class Fl_Native_File_Chooser;
class Fl_RGB_Image;

class CFLTK_ECU_Simulator : public Fl_Double_Window {
 public:
  // Builds the window (870 x 610) and shows it.
  explicit CFLTK_ECU_Simulator(const char* title);
  ~CFLTK_ECU_Simulator() override;

  // Row click of the table view: fills the edit inputs from the row and
  // uploads the entry when a channel is connected.
  void SelectRow(const std::string& rowKey);
  // Device information; false without a ChannelID. Shows the seed text
  // when the adapter is an ECU simulator; a failed read is shown.
  bool ReadHwInfo();
  // Loads the library and opens the device (only the tools' device names
  // are opened). False on any failure (the library is then unloaded), with
  // an alert naming its cause (CJ2534Client::LoadAndOpen: the library's
  // path and the loader's reason or the functions missing, or the open's
  // status with the library's PassThruGetLastError text).
  bool OpenDevice(const std::string& libraryPath, const std::string& deviceName);
  // PassThruClose of the open device and unload of the library. True.
  bool CloseDevice();
  // Uploads one entry (SID text, DID text, value) when a channel is
  // connected. A SID or DID that is not an identifier of its field
  // (mocklane::HexIdentifier) is refused whether connected or not. False
  // when it could not be sent or was refused: the reason is shown, or, with
  // failure given, put there instead (status: the library's).
  bool UploadEntry(const std::string& sid, const std::string& did, const std::string& value,
                   std::string* failure = nullptr, long* status = nullptr);
  // Rebuilds the rows from the model and hands them to the table.
  void RefreshTable();
  // Everything "Load Json" does after the file was chosen, on a table job
  // under a modal progress window ("Loading ECU data": the progress text
  // and Cancel); returns when the job has ended. A refused file is shown
  // and changes nothing; a loaded one is shown and, when connected,
  // uploaded entry by entry. A cancelled upload, and one with failures,
  // ends in one message that says how many entries reached the adapter; a
  // load cancelled while reading keeps what was loaded before.
  void LoadJsonFile(const std::string& path);
  // Highlights the table row of the entry in the SID and DID inputs (none
  // when the table has no such entry).
  void HighlightInputEntry();

  int ExitCode() const { return m_nExitCode; }

  // Draws the window; with the test record on, records "DRAW main".
  void draw() override;
  bool Connected() const { return m_bConnected != 0; }
  unsigned long ChannelID() const { return m_ulChannelID; }

  // ---- callbacks (window as user data)
  static void cb_Exit(Fl_Widget*, void* data);
  static void cb_Connect(Fl_Widget*, void* data);
  static void cb_CanPins(Fl_Widget*, void* data);
  static void cb_SetBaud(Fl_Widget*, void* data);
  static void cb_ReadHwInfo(Fl_Widget*, void* data);
  static void cb_SetTxId(Fl_Widget*, void* data);
  static void cb_SetRxId(Fl_Widget*, void* data);
  static void cb_ExtCan(Fl_Widget*, void* data);
  static void cb_Iso15765Log(Fl_Widget*, void* data);
  static void cb_Iso14229Log(Fl_Widget*, void* data);
  static void cb_LoadJson(Fl_Widget*, void* data);
  static void cb_Update(Fl_Widget*, void* data);
  static void cb_Delete(Fl_Widget*, void* data);
  static void cb_SaveJson(Fl_Widget*, void* data);
  static void cb_AddNew(Fl_Widget*, void* data);
  static void cb_Cancel(Fl_Widget*, void* data);
  static void cb_Ok(Fl_Widget*, void* data);
  // The window's own callback (close box, Escape): asks, Yes ends the
  // program with exit code 18.
  static void cb_Close(Fl_Widget*, void* data);

 private:
  static CFLTK_ECU_Simulator* Self(void* data) { return static_cast<CFLTK_ECU_Simulator*>(data); }
  // Shows a failed simulator command; true when status is 0.
  bool Report(const char* command, long status, const std::string& reply);
  void SendIdentifier(Fl_Input* input, bool tx);
  void SendLogSwitch(Fl_Check_Button* button, bool iso14229);
  void NormalMode();
  bool NeedData();
  // Shows a file the table job has read: model, rows, inputs, table.
  void ApplyContent(EcuFileContent& content, CJ2435_ESP32TabView::Rows& rows);

  uint8_t m_bConnected = 0;
  bool m_bNoAdapterAnswered = false;  // the last failed open: no adapter answered (the cable)
  unsigned long m_ulDeviceID = 0;
  unsigned long m_ulChannelID = 0;
  CECU_Sim_JsonData m_model;
  EcuHeaderMap m_headers;
  EcuRowMap m_rows;
  EcuEntryMap m_entries;  // the rows' fields, intact (a ';' stays in its field)
  CJ2435_ESP32TabView* m_pTable = nullptr;
  std::unique_ptr<Fl_Native_File_Chooser> m_pChooser;

  Fl_Button* m_pExit = nullptr;
  Fl_Button* m_pConnect = nullptr;
  Fl_Input_Choice* m_pPins = nullptr;
  Fl_Input_Choice* m_pBaud = nullptr;
  Fl_Button* m_pSetBaud = nullptr;
  Fl_Button* m_pHwInfo = nullptr;
  Fl_Input* m_pTxId = nullptr;
  Fl_Button* m_pSetTxId = nullptr;
  Fl_Input* m_pRxId = nullptr;
  Fl_Button* m_pSetRxId = nullptr;
  Fl_Input* m_pSid = nullptr;
  Fl_Input* m_pDid = nullptr;
  Fl_Input* m_pValue = nullptr;
  Fl_Check_Button* m_pExtCan = nullptr;
  Fl_Check_Button* m_pIso15765Log = nullptr;
  Fl_Check_Button* m_pIso14229Log = nullptr;
  Fl_Button* m_pLoadJson = nullptr;
  Fl_Button* m_pUpdate = nullptr;
  Fl_Button* m_pDelete = nullptr;
  Fl_Button* m_pSaveJson = nullptr;
  Fl_Input_Choice* m_pDataType = nullptr;
  Fl_Input* m_pPdu = nullptr;
  Fl_Input* m_pTitle = nullptr;
  Fl_Button* m_pAddNew = nullptr;
  Fl_Button* m_pCancel = nullptr;
  Fl_Button* m_pOk = nullptr;

  J2534DeviceList m_devices;
  Fl_RGB_Image* m_pExitImage = nullptr;
  std::string m_strPins;  // the pins text last seen
  int m_nExitCode = 0;
};

// Builds the title, runs the window and its event loop, starts the
// discovery; returns the program's exit code.
int SimulatorWindowMain();

// The exit question's text.
std::string SimulatorExitQuestion();
