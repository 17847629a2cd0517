/*
 * Builds a modal window that sets the adapter's network mode, sends Wi-Fi, static address and MQTT
 * settings to it through J2534 ioctl calls, and stores the SSDP address and the encrypted MQTT
 * connection text in the registry. The network type choice decides, through ShowGroups, which of
 * the overlapping widget groups is visible, and cb_Save branches on the same choice. Each sending
 * or writing step alerts on its own failure and ends the save there, so later steps never run
 * after a failed one. A background worker fetches the MQTT device table; its request object
 * outlives the window in a static list until JoinWebRequests stops the workers.
 */
#include "flintdesk/WifiWindow.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Secret_Input.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "appservices/CFltfDBUtil.h"
#include "appservices/CMySQLUtil.h"
#include "common/Cipher.h"
#include "common/Registry.h"
#include "flintdesk/GuiImages.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/J2534Client.h"
#include "flintdesk/MenuText.h"
#include "flintdesk/ToolSettings.h"

namespace {

// The order matters: cb_NetworkType and cb_Save compare the chosen text with these entries by
// index, so index 0 is the access point mode and index 3 the LTE mode.
const char* const kNetworkTypes[] = {"Wifi AP mode", "Exten Wifi AP(Static IP)", "Exten Wifi AP(Mqtt)",
                                     "LTE 4G(Mqtt)"};
const char kRoot[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\";

// An input without text reads as an empty string, so callers never handle null.
std::string Text(const Fl_Input* in) { return in->value() != nullptr ? in->value() : ""; }

// A positive state shows the widget, zero hides it and a negative state leaves it as it is.
void Show(Fl_Widget* w, int state) {
  if (state > 0) w->show();
  if (state == 0) w->hide();
}

// Known J2534 results become phrases for the alert; any other status is written as a decimal
// number, so 0x10 gives "error 16".
std::string StatusText(long status) {
  switch (status) {
    case ERR_TIMEOUT: return "no answer from the device";
    case ERR_FAILED: return "refused by the device";
    case ERR_DEVICE_NOT_CONNECTED: return "the device is not connected";
    case 0xFFF0: return "damaged frames";
    default: break;
  }
  char text[32];
  snprintf(text, sizeof(text), "error %ld", status);
  return text;
}

}  // namespace

const char CWifiInfoFLTK::kUsbKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
const char* const CWifiInfoFLTK::kApKeys[3] = {"VRX_WIFI_AP_J2534_CAN0", "VRX_WIFI_AP_J2534_CAN1",
                                               "VRX_USB_J2534"};
const char* const CWifiInfoFLTK::kMqttKeys[3] = {"VRX_USB_J2534", "VRX_WIFI_MQTT_J2534_CAN0",
                                                 "VRX_WIFI_MQTT_J2534_CAN1"};

bool IpTextToUint(const std::string& text, uint32_t& value) {
  value = 0;
  if (text.size() > 15) return false;
  std::map<int, std::string> parts;
  CFltfDBUtil().SplitPath(text, ".", parts);
  int used = 0;
  for (const auto& part : parts) {
    // A fifth part and any after it are ignored.
    if (used++ == 4) break;
    // Leading digits (with an optional sign), as atoi reads them.
    value = (value << 8) | uint32_t(atoi(part.second.c_str()));
  }
  return true;
}

uint32_t IpTextToUint(const std::string& text) {
  uint32_t value = 0;
  return IpTextToUint(text, value) ? value : 0;
}

bool ParseIPv4(const std::string& text, uint32_t& value) {
  value = 0;
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    unsigned number = 0;
    // The loop stops after three digits, so number never exceeds 999 and cannot overflow.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      number = number * 10 + unsigned(text[at] - '0');
      ++at;
    }
    const size_t digits = at - start;
    // "0" alone passes, but "00" or "07" fail on the leading-zero rule and "256" fails the range.
    if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0')) return false;
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') return false;  // a fourth digit
    value = (value << 8) | number;
  }
  return at == text.size();
}

std::string FormatIPv4(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
           value & 0xFF);
  return text;
}

// Creates every widget between begin() and end() so the window owns them, then hides all optional
// groups, shows the window modally and starts the table request.
CWifiInfoFLTK::CWifiInfoFLTK(int w, int h, const char* title, unsigned long channelID,
                             const std::string& deviceId)
    : Fl_Window(w, h), m_ulChannelID(channelID), m_strDeviceId(deviceId) {
  copy_label(title);
  begin();
  m_pNetworkType = new Fl_Input_Choice(100, 10, 250, 30, "NetworkType");
  for (const char* type : kNetworkTypes) m_pNetworkType->add(type);
  m_pNetworkType->value(0);
  m_pNetworkType->callback(cb_NetworkType, this);

  m_pSsid = new Fl_Input(50, 45, 200, 30, "SSID");
  m_pSsid->value("SSID");
  m_pPassword = new Fl_Secret_Input(350, 45, 160, 30, "Password");
  m_pPassword->value("Password");
  m_pStaticIp = new Fl_Check_Button(100, 80, 150, 30, "Do you want to set static IP ?");
  m_pStaticIp->value(1);
  m_pLocalIp = new Fl_Input(100, 120, 150, 30, "Local IP");
  m_pLocalIp->value("192.168.1.80");
  m_pHexIp = new Fl_Input(320, 120, 100, 30, "HEX IP:");
  char hex[16];
  snprintf(hex, sizeof(hex), "%.8X", IpTextToUint("192.168.1.80"));
  m_pHexIp->value(hex);
  m_pGateway = new Fl_Input(100, 160, 150, 30, "GateWay");
  m_pGateway->value("192.168.1.1");
  m_pSubnet = new Fl_Input(100, 200, 150, 30, "Subnet");
  m_pSubnet->value("255.255.255.0");
  m_pMqttUpdate = new Fl_Button(270, 200, 100, 30, "Mqtt Update");
  m_pMqttUpdate->callback(cb_MqttUpdate, this);
  m_pSave = new Fl_Button(400, 200, 60, 30, "Save");
  m_pSave->callback(cb_Save, this);
  m_pExit = new Fl_Button(480, 200, 60, 30, "Exit");
  m_pExit->callback(cb_Exit, this);
  // The MQTT group reuses the rows of the static address group (Device MAC sits where the check
  // button is), so the window is usable only while at most one of the two is shown; cb_NetworkType
  // never shows both.
  m_pDeviceMac = new Fl_Input(100, 80, 150, 30, "Device MAC");
  m_pDeviceMac->value(m_strDeviceId.c_str());
  m_pMqttServer = new Fl_Input(80, 120, 330, 30, "Mqtt server");
  m_pMqttServer->value("192.168.1.101");
  m_pPort = new Fl_Int_Input(460, 120, 60, 30, "Port");
  m_pPort->value("1883");
  m_pUser = new Fl_Input(80, 160, 100, 30, "User");
  m_pUser->value(fdsettings::MqttDefaultUser().c_str());
  m_pMqttCfg = new Fl_Input(260, 160, 250, 30, "MQTT Cfg:");
  std::string stored;
  // The MQTT field shows the value stored under the USB key; without one it shows "None", which
  // cb_MqttUpdate would write as it stands.
  if (CRegistry::GetInstance()->ReadString(HKEY_LOCAL_MACHINE, kUsbKey, "MQTT", stored)) {
    m_pMqttCfg->value(stored.c_str());
  } else {
    m_pMqttCfg->value("None");
  }
  m_pMqttPassword = new Fl_Secret_Input(80, 200, 150, 30, "Password");
  m_pMqttPassword->value(fdsettings::MqttDefaultPassword().c_str());
  // All three groups start hidden, matching choice index 0, the access point mode.
  ShowGroups(0, 0, 0);

  end();
  guihook::SetLabelSize(this, 12);  // "Mqtt server" would start left of the window at the default size
  user_data(this);
  set_modal();
  show();

  // The web table of the MQTT devices: its structure is asked for off the
  // window thread (a slow or silent server must not freeze the window);
  // after a second without an answer the window says so.
  m_pTableRequest = std::make_shared<TableRequest>();
  // The worker captures a raw pointer: the shared_ptr held by the window, and after it by
  // PendingRequests, keeps the object alive until the worker is stopped.
  TableRequest* request = m_pTableRequest.get();
  request->worker.Start([request] {
    // The slow construction happens before the lock is taken, so TableAnswered on the window
    // thread waits only for the store.
    std::unique_ptr<CMySQLUtil> table(new CMySQLUtil(CMySQLUtil::kDefaultTable));
    std::lock_guard<std::mutex> lock(request->mutex);
    request->table = std::move(table);
    request->done = true;
  });
  // Paired with remove_timeout in the destructor, so the callback never runs for a destroyed
  // window.
  Fl::add_timeout(1.0, cb_TableLate, this);
}

CWifiInfoFLTK::~CWifiInfoFLTK() {
  Fl::remove_timeout(cb_TableLate, this);
  // A request still waiting on the server is joined when the program ends
  // (JoinWebRequests), not here: closing the window does not wait for it.
  if (m_pTableRequest) PendingRequests().push_back(m_pTableRequest);
}

// A function-local static, so the list exists before any window's destructor uses it; it holds the
// requests of closed windows until JoinWebRequests.
std::vector<std::shared_ptr<CWifiInfoFLTK::TableRequest>>& CWifiInfoFLTK::PendingRequests() {
  static std::vector<std::shared_ptr<TableRequest>> pending;
  return pending;
}

// Stops each pending worker before clearing the list, so a request is released only after its
// worker has been stopped.
void CWifiInfoFLTK::JoinWebRequests() {
  for (const std::shared_ptr<TableRequest>& r : PendingRequests()) {
    r->worker.Stop();
  }
  PendingRequests().clear();
}

// Reads the flag under the worker's mutex; m_pTableRequest is set in the constructor, so it is
// never null here.
bool CWifiInfoFLTK::TableAnswered() const {
  std::lock_guard<std::mutex> lock(m_pTableRequest->mutex);
  return m_pTableRequest->done;
}

void CWifiInfoFLTK::cb_TableLate(void* data) {
  CWifiInfoFLTK* self = Self(data);
  // Nothing changes when the answer came in time or the window was hidden first; the timeout is
  // not re-armed, so the title changes at most once per window.
  if (self->TableAnswered() || !self->shown()) return;
  // Said in the title, not in a box: nothing waits for the server.
  const std::string text = "The web server has not answered the MQTT device table request within a second; the "
                           "settings can be saved without it.";
  // The suffix is appended to the current title; copy_label keeps its own copy, so the temporary
  // string may go.
  self->copy_label((std::string(self->label() != nullptr ? self->label() : "") + " - web server not answering").c_str());
  guihook::Record("INFO", text);
}

// Each argument follows Show: 1 shows the group and 0 hides it; the Mqtt Update button belongs to
// the MQTT group, while Save and Exit always stay.
void CWifiInfoFLTK::ShowGroups(int wifi, int staticIp, int mqtt) {
  Show(m_pSsid, wifi);
  Show(m_pPassword, wifi);
  for (Fl_Widget* w : {static_cast<Fl_Widget*>(m_pStaticIp), static_cast<Fl_Widget*>(m_pLocalIp),
                       static_cast<Fl_Widget*>(m_pHexIp), static_cast<Fl_Widget*>(m_pGateway),
                       static_cast<Fl_Widget*>(m_pSubnet)}) {
    Show(w, staticIp);
  }
  for (Fl_Widget* w : {static_cast<Fl_Widget*>(m_pMqttUpdate), static_cast<Fl_Widget*>(m_pDeviceMac),
                       static_cast<Fl_Widget*>(m_pMqttServer), static_cast<Fl_Widget*>(m_pPort),
                       static_cast<Fl_Widget*>(m_pUser), static_cast<Fl_Widget*>(m_pMqttCfg),
                       static_cast<Fl_Widget*>(m_pMqttPassword)}) {
    Show(w, mqtt);
  }
  redraw();
}

// Access point shows no group, external static shows Wi-Fi and static, external MQTT shows Wi-Fi
// and MQTT, LTE only MQTT. Text typed into the choice that matches no entry leaves the groups as
// they are.
void CWifiInfoFLTK::cb_NetworkType(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_NetworkType");
  CWifiInfoFLTK* self = Self(data);
  const char* value = self->m_pNetworkType->value();
  const std::string t = value != nullptr ? value : "";
  if (t == kNetworkTypes[0]) self->ShowGroups(0, 0, 0);
  else if (t == kNetworkTypes[1]) self->ShowGroups(1, 1, 0);
  else if (t == kNetworkTypes[2]) self->ShowGroups(1, 0, 1);
  else if (t == kNetworkTypes[3]) self->ShowGroups(0, 0, 1);
}

std::string CWifiInfoFLTK::ConnectionText() const {
  return Text(m_pMqttServer) + ":" + Text(m_pPort) + ";" + Text(m_pUser) + ";" + Text(m_pMqttPassword) +
         ";" + Text(m_pDeviceMac);
}

// Encrypts the connection text with the device id as passphrase and appends that id in clear after
// a ';', giving "<cipher text>;<device id>".
std::string CWifiInfoFLTK::MqttValue(const std::string& connectionText, const std::string& deviceId) {
  Cipher cipher;
  return cipher.Encrypt(connectionText, deviceId, true) + ";" + deviceId;
}

// Sends one text setting on this window's channel; on any status other than STATUS_NOERROR it
// alerts with the setting's name and the status phrase, adds the device's reply only for
// ERR_FAILED, and returns false.
bool CWifiInfoFLTK::Send(unsigned long ioctlID, const char* what, const std::string& text) {
  std::string reply;
  const long status =
      CJ2534Client::GetInstance()->IoctlText(m_ulChannelID, ioctlID, uint16_t(text.size()), text.data(), &reply);
  if (status == STATUS_NOERROR) return true;
  std::string message = std::string("Failed to send ") + what + " to the device: " + StatusText(status);
  if (status == ERR_FAILED && !reply.empty()) message += " (" + reply + ")";
  guihook::ShowAlert(message);
  return false;
}

// The mode goes as three decimal digits, so mode 3 is sent as "003"; cb_Save uses 1 for access
// point, 0 for external static, 3 for external MQTT and 2 for LTE.
bool CWifiInfoFLTK::SendMode(uint8_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%03d", int(mode));
  return Send(SET_NETWORK_MODE, "the network mode", text);
}

// Writes the address as the SSDP DWORD under each access point key in order; the first failing key
// is alerted and stops the loop, leaving earlier keys already written.
bool CWifiInfoFLTK::WriteSsdp(uint32_t address) {
  for (const char* key : kApKeys) {
    if (!CRegistry::GetInstance()->WriteDWORD(HKEY_LOCAL_MACHINE, std::string(kRoot) + key, "SSDP", address)) {
      guihook::ShowAlert(std::string("Failed to save the SSDP address in the registry key ") + key + ".");
      return false;
    }
  }
  return true;
}

// Same pattern as WriteSsdp, for the MQTT string value under each MQTT key.
bool CWifiInfoFLTK::WriteMqtt(const std::string& value) {
  for (const char* key : kMqttKeys) {
    if (!CRegistry::GetInstance()->WriteString(HKEY_LOCAL_MACHINE, std::string(kRoot) + key, "MQTT", value)) {
      guihook::ShowAlert(std::string("Failed to save the MQTT setting in the registry key ") + key + ".");
      return false;
    }
  }
  return true;
}

// The SSID is sent before the password is checked, so an empty password leaves the new SSID
// already on the device.
bool CWifiInfoFLTK::SendWifi() {
  const std::string ssid = Text(m_pSsid);
  if (ssid.empty()) {
    guihook::ShowAlert("Please provide Wifi SSID");
    return false;
  }
  if (!Send(SET_WIFI_SSID, "the Wifi SSID", ssid)) return false;
  const std::string password = Text(m_pPassword);
  if (password.empty()) {
    guihook::ShowAlert("Please provide Wifi Password");
    return false;
  }
  return Send(SET_WIFI_PASSWORD, "the Wifi password", password);
}

// The && chain stops at the first failed send; Send has already alerted, so callers only see
// false.
bool CWifiInfoFLTK::SendMqttSettings() {
  return Send(SET_MQTT_SERVER, "the MQTT server", Text(m_pMqttServer)) &&
         Send(SET_MQTT_PORT, "the MQTT port", Text(m_pPort)) &&
         Send(SET_MQTT_USER, "the MQTT user", Text(m_pUser)) &&
         Send(SET_MQTT_PASSWORD, "the MQTT password", Text(m_pMqttPassword));
}

// Acts on the chosen network type; each branch asks for confirmation before changing the mode, and
// any failed step ends the save without undoing earlier ones.
void CWifiInfoFLTK::cb_Save(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_Save");
  CWifiInfoFLTK* self = Self(data);
  const char* value = self->m_pNetworkType->value();
  const std::string t = value != nullptr ? value : "";
  if (t == kNetworkTypes[0]) {
    if (!guihook::AskYesNo("Do you want to set device in wifi access point mode?")) return;
    if (!self->SendMode(1)) return;
    self->WriteSsdp(IpTextToUint("192.168.20.1"));
  } else if (t == kNetworkTypes[1]) {
    // Every address is checked before anything is sent: the adapter and the
    // registry get the address typed, in one form, or nothing at all.
    uint32_t address = 0, gatewayValue = 0, subnetValue = 0;
    const std::string localText = Text(self->m_pLocalIp);
    const std::string gatewayText = Text(self->m_pGateway);
    const std::string subnetText = Text(self->m_pSubnet);
    // The entries hold references to the three strings above, which outlive the loop; an empty
    // optional field is skipped and keeps the value 0.
    const struct {
      const char* field;
      const std::string& text;
      uint32_t* value;
      bool optional;
    } fields[] = {{"Local IP", localText, &address, false},
                  {"GateWay", gatewayText, &gatewayValue, true},
                  {"Subnet", subnetText, &subnetValue, true}};
    for (const auto& f : fields) {
      if (f.optional && f.text.empty()) continue;
      if (!ParseIPv4(f.text, *f.value)) {
        guihook::ShowAlert(std::string("The ") + f.field + " address \"" + fdmenu::MenuLabel(fdmenu::ShownText(f.text, 40)) +
                           "\" is not an IPv4 address (four numbers 0 to 255 separated by dots, such as "
                           "192.168.1.80); nothing was sent to the device.");
        return;
      }
    }
    if (!self->SendWifi()) return;
    // ParseIPv4 accepts only the canonical form, so FormatIPv4 gives back exactly the typed text.
    if (!self->Send(SET_STATIC_IP, "the local IP address", FormatIPv4(address))) return;
    if (!gatewayText.empty() && !self->Send(SET_GATEWAY, "the gateway", FormatIPv4(gatewayValue))) return;
    if (!subnetText.empty() && !self->Send(SET_SUBNET, "the subnet", FormatIPv4(subnetValue))) return;
    char hex[16];
    snprintf(hex, sizeof(hex), "%.8X", address);
    self->m_pHexIp->value(hex);
    // The question comes after the addresses were sent; answering no leaves them on the device
    // without changing the mode.
    if (!guihook::AskYesNo("Do you want to connect device with external wifi access point mode?")) return;
    if (!self->SendMode(0)) return;
    self->WriteSsdp(address);
  } else if (t == kNetworkTypes[2]) {
    if (!self->SendWifi()) return;
    // The MAC field, not m_strDeviceId, is both the passphrase and the suffix, so an edited MAC
    // changes both.
    const std::string mqtt = MqttValue(self->ConnectionText(), Text(self->m_pDeviceMac));
    // The field is updated before the question, so even after a no it holds the new value, which
    // Mqtt Update can store later.
    self->m_pMqttCfg->value(mqtt.c_str());
    if (!guihook::AskYesNo("Do you want to WIFI-Mqtt setting?")) return;
    // Registry first, then the mode, then the settings; the LTE branch below sends the mode before
    // writing the registry.
    if (!self->WriteMqtt(mqtt)) return;
    if (!self->SendMode(3)) return;
    self->SendMqttSettings();
  } else if (t == kNetworkTypes[3]) {
    const std::string mqtt = MqttValue(self->ConnectionText(), Text(self->m_pDeviceMac));
    self->m_pMqttCfg->value(mqtt.c_str());
    if (!guihook::AskYesNo("Do you want to use LTE-Mqtt setting?")) return;
    if (!self->SendMode(2)) return;
    if (!self->WriteMqtt(mqtt)) return;
    self->SendMqttSettings();
  }
}

// Writes the MQTT field's current text, as typed or as cb_Save left it, under every MQTT key
// without sending anything to the device; an empty field is ignored.
void CWifiInfoFLTK::cb_MqttUpdate(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_MqttUpdate");
  CWifiInfoFLTK* self = Self(data);
  const std::string text = Text(self->m_pMqttCfg);
  if (!text.empty()) self->WriteMqtt(text);
}

void CWifiInfoFLTK::cb_Exit(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_WifiExit");
  CWifiInfoFLTK* self = Self(data);
  // Only a yes hides the window; the question names both download sites.
  const std::string question = std::string("Do you want to exit application?\nPlease download update from ") +
                               fdsettings::kDownloadSite1 + " or " + fdsettings::kDownloadSite2;
  if (guihook::AskYesNo(question)) self->hide();
}
