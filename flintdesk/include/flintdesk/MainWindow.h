// The device tool's main window: connect to the adapter through the
// registered pass-thru library, the library's logging switches and
// discovery frame in the registry, the firmware update from the catalogue
// AppConfig.dfu, the Wi-Fi settings window, the CAN log import buttons and
// Exit.
//
// Registry: HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534,
// opened only (values Enablelog, Enablefilter, Logfile2534, DiscoveryFrame).
//
// Every failure is shown in an alert box (guihook::ShowAlert). Leaving the
// program (Exit, or the close box answered Yes) closes an open device with
// PassThruClose and only then unloads the library.
//
// Firmware state: which adapters hold part of an image from an update that
// stopped is kept in AppConfig.ini, or the user's own state file where the
// program folder cannot be written (FirmwareState.h), across restarts of the
// tool; start-up shows it, and Connect and "J2534 fw Update" to such an
// adapter ask whether it was powered off and on (the default answer keeps
// updates refused).
//
// Threads: everything runs on the window thread inside the FLTK loop;
// modal sub-windows run nested Fl::wait() loops in their callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <FL/Fl_Window.H>

#include "appservices/CFltfDBUtil.h"
#include "flintdesk/FirmwareState.h"
#include "flintdesk/J2534Client.h"

class Fl_Button;
class Fl_Check_Button;
class Fl_Input;
class Fl_Input_Choice;
class Fl_Native_File_Chooser;
class Fl_RGB_Image;
class CCurl_Util;
class CMf4Logger;
namespace fdmenu {
class ChoiceItems;
}

// One entry of the firmware catalogue.
struct FirmwareEntry {
  std::string FwVersionInfo;
  std::string Localfolder;
  std::string Remotefolder;
  std::string RemotefileName;
  std::string LocalfileName;
  std::string ReleaseNote;
  std::string APP_UUID;
};

// CLSID -> entry, ordered byte-wise; the first entry of a CLSID stays.
typedef std::map<std::string, FirmwareEntry> FirmwareCatalog;

class CJ2435_ESP32_GUI : public Fl_Window, public CFltfDBUtil {
 public:
  static const char kRegistryKey[];  // SOFTWARE\WOW6432Node\PassThruSupport.04.04\VRX_USB_J2534

  // Builds every widget, reads the registry settings, loads the catalogue
  // and shows the window.
  CJ2435_ESP32_GUI(int w, int h, const char* title);
  ~CJ2435_ESP32_GUI() override;

  // Exit code the program ends with (18 after the close box's Yes).
  int ExitCode() const { return m_nExitCode; }
  void SetExitCode(int code) { m_nExitCode = code; }

  // ---- callbacks (window as user data)
  static void cb_Connect(Fl_Widget* w, void* data);
  static void cb_LogFile(Fl_Widget* w, void* data);
  static void cb_EnableLog(Fl_Widget* w, void* data);
  static void cb_DiscoveryFrame(Fl_Widget* w, void* data);
  static void cb_WifiConfig(Fl_Widget* w, void* data);
  static void cb_Exit(Fl_Widget* w, void* data);
  static void cb_FwUpdate(Fl_Widget* w, void* data);
  static void cb_ImportCanLogTxt(Fl_Widget* w, void* data);
  static void cb_ImportCanLogMdf4(Fl_Widget* w, void* data);

  // ---- device
  // Path of the library registered under the name; false (alert shown)
  // when none is registered.
  bool FindJ2534Device(const char* name, std::string& libraryPath);
  // Loads the library and opens the device; false (alerts shown, library
  // unloaded) on any failure, each alert naming its cause: the library's
  // path and the loader's reason or the functions missing; for
  // ERR_NOT_SUPPORTED "Please connect device to USB." with the library's
  // PassThruGetLastError text under it; for any other status the status and
  // that text. NoAdapterAnswered() tells whether the cable is the likely
  // cause (then Connect adds its cable message).
  bool OpenDevice(const std::string& libraryPath, const std::string& deviceName);
  bool NoAdapterAnswered() const { return m_bNoAdapterAnswered; }
  // PassThruClose of an open device, then the library is unloaded.
  // Idempotent; returns true.
  bool CloseDevice();
  bool IsConnected() const { return m_bConnected; }
  unsigned long ChannelID() const { return m_ulChannelID; }

  // ---- firmware
  // Loads the catalogue into FirmwareCatalog and, when choice is given,
  // its "Embedded" versions into the choice. False when the file is
  // missing or could not be read completely.
  bool LoadFirmwareCatalog(const std::string& path, const std::string& passphrase, bool download,
                           Fl_Input_Choice* choice);
  // Creates each folder of relative ('\' or '/' separated) below base.
  void CreateFolderPath(const std::string& base, const std::string& relative);
  // Image path and key text of the first entry (in CLSID order) whose
  // version equals the text. False when the catalogue is empty.
  bool FindFirmwareEntry(const std::string& version, std::string& path, std::string& key);
  // Decrypts the image and sends it in 1024-byte chunks to the adapter
  // (adapter: its device information's text and unit, FirmwareState.h), then the closing
  // command. True when every step succeeded. No chunk is sent before the
  // tool's firmware state (FirmwareState.h) records that the adapter may
  // hold it: the recorded count covers the bytes sent with the chunk and
  // runs up to 64 KiB ahead (not every chunk waits for a synced write of the
  // file); a failed write stops the transfer. A stop writes the exact count
  // (a refused chunk, ERR_FAILED, not counted; an unanswered one counted).
  // The record goes only when the closing command succeeded (or the user
  // confirms a power cycle: ConfirmNoHeldPart), or when the adapter refused
  // the first chunk (it holds nothing then).
  //
  // It stops at the first refused or unanswered chunk, and between chunks
  // when Disconnect, Exit, the close box or the hand-over to an elevated
  // copy cancel it; every stop is shown in an alert with its cause and what
  // the adapter holds, while the main window is still open (Exit and the
  // close box close it after the transfer ended: Leave). While
  // it runs the update (and Wi-Fi) buttons are inactive: one transfer at a
  // time.
  bool TransferFirmware(unsigned long channelID, const std::string& path, const std::string& key,
                        const fdstate::AdapterKey& adapter);
  // Reads and checks the image container at path (key: its key text):
  // false with *why saying what is wrong (missing, not a regular file,
  // empty, larger than 32 MiB: refused by its size before it is read, not
  // base64 text, truncated, a checksum that does not match).
  static bool ReadFirmwareImage(const std::string& path, const std::string& key, std::string* image,
                                std::string* why);
  bool Transferring() const { return m_bTransferring; }
  // Leaving the program (Exit, or the close box when closeBox): without a
  // transfer, closes the device and hides every window (the loop of
  // ToolWindowMain ends) with the exit code. With one, the transfer stops at
  // its next chunk, says so, and the program is left when its callback ends.
  void Leave(int exitCode, bool closeBox);
  void SetTransferring(bool on);
  const FirmwareCatalog& Catalog() const { return m_firmwareCatalog; }

  // Without administrator rights: closes the device and starts a copy of
  // the program through the elevation helper ($TIDELINK_ELEVATOR, else
  // pkexec), with DISPLAY, XAUTHORITY, the host folder, the store, HOME and
  // XDG_STATE_HOME passed by name (the helper clears the environment; the
  // copy reads the user's firmware records there) and the program's real
  // path. Returns at once; the window loop watches the copy: when it ends
  // normally the tool ends too (exit code 1), when elevation is missing,
  // refused or fails an alert says so and the tool keeps running.
  bool HandOverElevated();
  static void cb_WatchElevated(void* data);

  // The adapter's text (fdstate::AdapterIdentity) from READ_DEVICE_INFO on
  // the adapter channel and its unit (fdstate::UnitIdentity of the device
  // name opened); false when the call failed.
  bool IdentifyAdapter(fdstate::AdapterKey* adapter);
  // True when the tool holds no record that may be about the adapter
  // (fdstate::MayBe). Otherwise asks (default answer: not yet) whether it
  // was powered off and on since, saying how; when a record is not surely
  // this unit's own, the question says that the tool cannot tell those
  // adapters apart and asks about each of them. True only when the user
  // confirms and the records asked about were removed (a failed removal is
  // shown, with what to do).
  bool ConfirmNoHeldPart(const fdstate::AdapterKey& adapter);
  // What the firmware state records, for the start-up alerts ("" for none).
  std::string HeldPartsAtStartUp();

  // The progress text of a transfer after (total - remaining) bytes.
  static std::string ProgressText(size_t remaining, size_t total);

  // Runs the CAN log import hook of the program (see ToolExtensions.h).
  void ConvertCanLogFile(const std::string& input, bool mf4);
  // Defined by the CAN log part of the program when it is built in:
  // converts input to a text list or an MF4 file (output empty: derived
  // from the input's name) and reports the result.
  void ConvertCanLog(const std::string& input, bool mf4, const std::string& output);
  // The MF4 writer of a running conversion (owned by the CAN log part).
  CMf4Logger* m_pMf4Logger = nullptr;

 private:
  static CJ2435_ESP32_GUI* Self(void* data) { return static_cast<CJ2435_ESP32_GUI*>(data); }
  void ImportCanLog(bool mf4);
  // Why a running transfer is to stop at its next chunk.
  enum class TransferStop { kRunning, kDisconnect, kExit, kCloseBox, kHandOver };
  void ReportStoppedTransfer(const fdstate::AdapterKey& adapter, size_t offset, size_t total, long status);
  // What the record of the adapter says and how the refusal ends ("" when
  // it has none).
  std::string HeldPartText(const fdstate::AdapterKey& adapter);
  void ShowInfo(const std::string& text);

  bool m_bConnected = false;
  bool m_bNoAdapterAnswered = false;  // the last failed open: no adapter answered
  unsigned long m_ulDeviceID = 0;
  unsigned long m_ulChannelID = 0;
  std::string m_strDeviceName;  // the interface opened (its unit: fdstate::UnitIdentity)
  J2534DeviceList m_devices;
  std::string m_strTextsFile;  // GUI_TEXT texts; never set: built-in texts
  std::string m_strDeviceId;   // device identifier text for the Wi-Fi window
  bool m_bLogEnabled = false;
  FirmwareCatalog m_firmwareCatalog;
  CCurl_Util* m_pHttp = nullptr;  // image downloads; stays null
  int m_nExitCode = 0;
  bool m_bTransferring = false;
  int m_nElevatedPid = -1;
  TransferStop m_eStop = TransferStop::kRunning;
  bool m_bLeaveAfterTransfer = false;  // Exit or the close box came during a transfer
  fdstate::FirmwareStateStore m_firmwareState;  // AppConfig.ini, else the user's state file

  Fl_Input* m_pInfo = nullptr;
  Fl_Input_Choice* m_pInterface = nullptr;
  Fl_Button* m_pConnect = nullptr;
  Fl_Input* m_pLogPath = nullptr;
  Fl_Button* m_pLogFile = nullptr;
  Fl_Check_Button* m_pEnableLog = nullptr;
  Fl_Input_Choice* m_pFirmwareVer = nullptr;
  std::unique_ptr<fdmenu::ChoiceItems> m_pVersionItems;  // catalogue versions, full texts
  std::unique_ptr<fdmenu::ChoiceItems> m_pFrameItems;    // the discovery frames
  Fl_Button* m_pFwUpdate = nullptr;
  Fl_Input_Choice* m_pDiscoveryFrame = nullptr;
  Fl_Button* m_pImportTxt = nullptr;
  Fl_Button* m_pImportMdf4 = nullptr;
  Fl_Button* m_pWifiConfig = nullptr;
  Fl_Button* m_pExit = nullptr;
  Fl_RGB_Image* m_pExitImage = nullptr;
  std::string m_strExitTooltip;
};

// Close box of the main window: asks, and on Yes closes the device and
// ends the program with exit code 18.
void cb_MainWindowClose(Fl_Widget* w, void* data);

// First call: "<HOME or HOME_PATH or .>/<file name>", kept for the process
// and returned on every later call whatever the name.
std::string GetHomePath(const std::string& fileName);

// Builds and runs the main window until it is hidden; returns the exit code.
int ToolWindowMain();
