// Device selection window of the device tool: a small modal window that
// lists the PC's serial ports (mode 16) or the Wi-Fi adapters found by SSDP
// discovery (mode 32).
//   mode 16: "COM Ports:" choice, "Set Device in USB Boot" (opens the chosen
//            port at 1200 baud for five seconds: the adapter restarts into
//            its USB boot mode) and "USe Selected Interface";
//   mode 32: "WIFI-IOT Device List:" choice, "Find Connected Devices" (a new
//            search, then the list after five seconds, or as soon as the
//            number of devices the tests set is listed) and "USe Selected
//            Interface".
// "USe Selected Interface" stores the chosen port name, or the chosen
// adapter's host address, in the caller's text and hides the window.
//
// The constructor builds the window, makes it modal and shows it; the
// caller runs Fl::wait() while it is shown. Window thread only.
#pragma once

#include <memory>
#include <string>

#include <FL/Fl_Window.H>

#include "appservices/CFltfDBUtil.h"
#include "platform/serial.h"

class Fl_Button;
class Fl_Input_Choice;
class Fl_Widget;
namespace fdmenu {
class ChoiceItems;
}

class CSSDPFltk : public Fl_Window, public CFltfDBUtil {
 public:
  static constexpr int kModeSerial = 16;
  static constexpr int kModeNetwork = 32;

  CSSDPFltk(int w, int h, const char* title, int mode, std::string* result);
  ~CSSDPFltk() override;

  static void cb_SetUsbBoot(Fl_Widget* w, void* data);
  static void cb_UseSelected(Fl_Widget* w, void* data);
  static void cb_FindDevices(Fl_Widget* w, void* data);

  // Fills the window's choice with the discovered devices (first one not
  // selected); false when there are none (the choice is then empty). Each
  // name is bounded and escaped for the menu (flintdesk/MenuText.h); the
  // full name stays behind its item.
  bool FillDeviceList(Fl_Input_Choice* choice);
  // The full text of the chosen item (a long name cut for display, or one
  // with '&', is the device's own name), or the text typed in.
  std::string ChosenText() const;
  // Opens the port with the Windows-style codes (parity 0 even, 1 mark,
  // 2 none, 3 odd, 4 space; stop bits 0 one, 1 one and a half, 2 two; flow
  // codes of platform/serial.h). False when a port is open already or the
  // port cannot be opened and set.
  bool OpenComPort(const std::string& name, unsigned baud, int parity, int dataBits, int stopBits, int flow);
  // Discards pending bytes and closes the port; true.
  bool CloseComPort();

  // Milliseconds the boot-mode touch holds the port open and the search
  // waits for answers (5000; the tests may shorten it through the
  // environment variable TIDELINK_SSDPFLTK_WAIT_MS).
  static int WaitMs();
  // Milliseconds "Find Connected Devices" waits for answers: WaitMs(), or
  // TIDELINK_SSDPFLTK_SEARCH_MS when set.
  static int SearchWaitMs();
  // The search ends early once this many devices are listed: 0 (the whole
  // time), or TIDELINK_SSDPFLTK_SEARCH_DEVICES when set (tests: they wait
  // for the device they started, not for a fixed time).
  static int SearchEnoughDevices();

  // Where the window's alerts go instead of a message box (tests); null
  // restores the box.
  using AlertFunction = void (*)(const std::string& text);
  static void SetAlertFunction(AlertFunction f);

  Fl_Input_Choice* Choice() const { return m_pChoice; }
  int Mode() const { return m_nMode; }

 private:
  std::string* m_pResult;
  int m_nMode;
  Fl_Input_Choice* m_pChoice = nullptr;
  std::unique_ptr<fdmenu::ChoiceItems> m_pItems;
  Fl_Button* m_pAction = nullptr;
  Fl_Button* m_pUse = nullptr;
  plat::serial::Port m_port;
};
