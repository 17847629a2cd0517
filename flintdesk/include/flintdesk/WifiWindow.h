// The Wi-Fi settings window: how the adapter reaches the network (its own
// access point, an external access point with a static address, MQTT over
// Wi-Fi or LTE). Saving sends the settings as vendor commands on the
// adapter channel and writes the registry values through which the
// pass-thru library finds the adapter later: SSDP (IPv4 address, first
// octet most significant) under the access-point keys, MQTT (Cipher text of
// the broker connection text, ";", device identifier) under the MQTT keys.
//
// Every refused or timed-out command and every failed registry write is
// shown in an alert; saving stops at the first failure. The address fields
// (Local IP, GateWay, Subnet) are checked (ParseIPv4) before anything is
// sent: a wrong one is named in an alert and nothing reaches the adapter or
// the registry.
//
// Threads: the window thread; the opener runs Fl::wait() while it is shown.
// The web table's structure is asked for on a thread of its own, joined
// when the program ends (JoinWebRequests).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl_Window.H>

#include "common/Worker.h"

class Fl_Button;
class Fl_Check_Button;
class Fl_Input;
class Fl_Input_Choice;
class Fl_Int_Input;
class Fl_Secret_Input;
class CMySQLUtil;

// Dotted IPv4 text to a number, first octet in the most significant byte:
// each of the first four non-empty parts (leading decimal digits, 0 when
// none) is shifted in; further parts are ignored, larger values spill into
// the higher bits. A text longer than 15 characters is refused: false.
bool IpTextToUint(const std::string& text, uint32_t& value);
// The same; 0 for a refused text.
uint32_t IpTextToUint(const std::string& text);
// Strict dotted IPv4 text: exactly four decimal octets 0-255 separated by
// '.', no sign, blank or leading zero ("010" could be read as octal). The
// number (first octet most significant) and the text back; false for any
// other text. What the Wi-Fi window sends to the adapter and writes to the
// registry, so both always get the same address.
bool ParseIPv4(const std::string& text, uint32_t& value);
std::string FormatIPv4(uint32_t value);

class CWifiInfoFLTK : public Fl_Window {
 public:
  static const char kUsbKey[];      // ...\PassThruSupport.04.04\VRX_USB_J2534
  static const char* const kApKeys[3];    // keys that receive SSDP
  static const char* const kMqttKeys[3];  // keys that receive MQTT

  CWifiInfoFLTK(int w, int h, const char* title, unsigned long channelID, const std::string& deviceId);
  ~CWifiInfoFLTK() override;

  static void cb_NetworkType(Fl_Widget* w, void* data);
  static void cb_Save(Fl_Widget* w, void* data);
  static void cb_MqttUpdate(Fl_Widget* w, void* data);
  static void cb_Exit(Fl_Widget* w, void* data);
  static void cb_TableLate(void* data);

  // True once the web server answered (or failed) the table request.
  bool TableAnswered() const;
  // Joins the table requests of closed windows; called once when the
  // program's window loop has ended (it waits for slow servers then).
  static void JoinWebRequests();

  // The broker connection text and the stored MQTT value built from the
  // inputs.
  std::string ConnectionText() const;
  static std::string MqttValue(const std::string& connectionText, const std::string& deviceId);

 private:
  static CWifiInfoFLTK* Self(void* data) { return static_cast<CWifiInfoFLTK*>(data); }
  void ShowGroups(int wifi, int staticIp, int mqtt);  // 1 show, 0 hide, -1 unchanged
  // Sends one text command; false (alert shown) when the adapter refused
  // it or did not answer.
  bool Send(unsigned long ioctlID, const char* what, const std::string& text);
  bool SendMode(uint8_t mode);
  bool WriteSsdp(uint32_t address);
  bool WriteMqtt(const std::string& value);
  bool SendWifi();
  bool SendMqttSettings();

  // The web table request, run on a worker of its own: one request,
  // bounded by the web client's own time-outs, that nothing can wake early;
  // its stop is the join. The worker is last, so that it is joined before
  // the members its body uses go.
  struct TableRequest {
    std::mutex mutex;
    bool done = false;
    std::unique_ptr<CMySQLUtil> table;
    tl::Worker worker;
  };
  static std::vector<std::shared_ptr<TableRequest>>& PendingRequests();

  unsigned long m_ulChannelID;
  std::string m_strDeviceId;
  std::shared_ptr<TableRequest> m_pTableRequest;

  Fl_Input_Choice* m_pNetworkType = nullptr;
  Fl_Input* m_pSsid = nullptr;
  Fl_Secret_Input* m_pPassword = nullptr;
  Fl_Check_Button* m_pStaticIp = nullptr;
  Fl_Input* m_pLocalIp = nullptr;
  Fl_Input* m_pHexIp = nullptr;
  Fl_Input* m_pGateway = nullptr;
  Fl_Input* m_pSubnet = nullptr;
  Fl_Button* m_pMqttUpdate = nullptr;
  Fl_Button* m_pSave = nullptr;
  Fl_Button* m_pExit = nullptr;
  Fl_Input* m_pDeviceMac = nullptr;
  Fl_Input* m_pMqttServer = nullptr;
  Fl_Int_Input* m_pPort = nullptr;
  Fl_Input* m_pUser = nullptr;
  Fl_Input* m_pMqttCfg = nullptr;
  Fl_Secret_Input* m_pMqttPassword = nullptr;
};
