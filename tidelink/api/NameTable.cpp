#include "api/NameTable.h"

#include <platform/winapi.h>

#include <cstring>
#include <vector>

#include "api/BuildProfile.h"
#include "api/PassThruApi.h"
#include "common/Cipher.h"
#include "common/ReasonTexts.h"
#include "common/Registry.h"
#include "common/Util.h"
#include "device/DeviceProtocol.h"
#include "transport/hub/LinkRows.h"

namespace tl {
namespace {

const char kUsbName[] = "VRX_USB_J2534";
const char kUdsSimName[] = "VRX_USB_J2534_UDS_SIM";
const char kWifiApName[] = "VRX_WIFIAP_J2534";
const char kMqttName[] = "VRX_WIFI_MQTT_J2534";
const char kMqttCan0[] = "VRX_WIFI_MQTT_J2534_CAN0";
const char kMqttCan1[] = "VRX_WIFI_MQTT_J2534_CAN1";

// The SSDP address of a key as "%d.%d.%d.%d"; empty when the key cannot be
// read or the value is not set.
std::string SsdpAddress(const std::string& key) {
  DWORD address = 0;
  if (!CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, key, "SSDP", address) ||
      address == 0) {
    return std::string();
  }
  return CPassThruApi::FormatIPv4(address);
}

// A decrypted MQTT connection text ("server:port;user;password;device id")
// as the MQTT link reads it: printable characters and a server name. What
// a wrong key or a hand-written value decrypts to is not one.
bool IsConnectionText(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  const size_t end = text.find_first_of(":;");
  return !text.empty() && end != 0;
}

// Turns the stored MQTT form (cipher text ";" device id) into the plain
// connection text. False, with the open's reason said, when the form is
// empty or does not decrypt to a connection text; the value itself is
// never shown (it holds the broker's credentials).
bool DecodeMqtt(const std::string& stored, std::string& text) {
  std::vector<std::string> items;
  if (!stored.empty()) CUtil::GetInstance()->SplitText(stored, ";", items);
  if (items.empty() || items[0].empty()) {
    CPassThruApi::OpenFailed(reason::kMqttUnset);
    return false;
  }
  const std::string passphrase = items.size() > 1 ? items[1] : std::string();
  text = Cipher::GetInstance()->Decrypt(items[0], passphrase, true);
  if (!IsConnectionText(text)) {
    text.assign(text.size(), '\0');
    text.clear();
    CPassThruApi::OpenFailed(reason::kMqttUnreadable);
    return false;
  }
  return true;
}

bool MqttFromRegistry(OpenRequest& out) {
  std::string stored;
  if (!CRegistry::GetInstance()->ReadString(HKEY_LOCAL_MACHINE, kRegistryKey, "MQTT", stored)) {
    const std::string problem = plat::RegistryStoreProblem();
    if (problem.empty()) {
      CPassThruApi::OpenFailed(reason::kMqttUnset);
    } else {
      CPassThruApi::OpenFailed(reason::RegistryStoreProblem(plat::RegistryStorePath(), problem),
                               "registry store " + problem + "; the value MQTT was not read");
    }
    return false;
  }
  if (!DecodeMqtt(stored, out.text)) return false;
  out.deviceName = kMqttName;
  out.log = OpenLogStyle::Silent;
  return true;
}

// A name the table maps by the rules above, per build profile.
bool TableName(const std::string& name) {
  for (const char* own : {kUsbName, kUdsSimName, kWifiApName, kMqttName}) {
    if (name == own) return true;
  }
  return false;
}

void AnyOtherName(OpenRequest& out) {
  out.deviceName = kUsbName;
  out.text.clear();
  out.log = OpenLogStyle::Other;
}

void WifiAp(const std::string& key, OpenRequest& out) {
  out.deviceName = kWifiApName;
  out.text = SsdpAddress(key);
  out.log = OpenLogStyle::Silent;
}

}  // namespace

bool MapDeviceName(const char* pName, OpenRequest& out) {
  const BuildProfile& profile = ActiveBuildProfile();
  const std::string apKey = std::string(kRegistryRoot) + "\\" + profile.accessPointName;
  out = OpenRequest();

  if (pName == nullptr) {
    switch (profile.kind) {
      case ProfileKind::Usb:
        out.deviceName = kUsbName;
        out.log = OpenLogStyle::NullName;
        return true;
      case ProfileKind::WifiMqtt:
        return MqttFromRegistry(out);
      case ProfileKind::WifiAp:
        WifiAp(apKey, out);
        return true;
    }
  }
  const std::string name = pName;

  if (name == kUdsSimName) {
    out.deviceName = kUdsSimName;
    out.log = OpenLogStyle::UdsSim;
    return true;
  }
  switch (profile.kind) {
    case ProfileKind::Usb:
      if (name.compare(0, std::strlen(kMqttName), kMqttName) == 0) {
        const size_t dash = name.find('-');
        if (dash == std::string::npos) return MqttFromRegistry(out);
        if (!DecodeMqtt(name.substr(dash + 1), out.text)) return false;
        out.deviceName = kMqttName;
        out.log = OpenLogStyle::Silent;
        return true;
      }
      if (name == kWifiApName) {
        WifiAp(kRegistryKey, out);
        return true;
      }
      break;
    case ProfileKind::WifiMqtt:
      if (name == kMqttCan0 || name == kMqttCan1) return MqttFromRegistry(out);
      if (name == kWifiApName) {
        WifiAp(kRegistryKey, out);
        return true;
      }
      break;
    case ProfileKind::WifiAp:
      if (name == profile.accessPointName) {
        WifiAp(apKey, out);
        return true;
      }
      break;
  }
  // A link row's own device name (not one of the table's) opens over that
  // link, as it stands and without a connection text.
  if (!TableName(name) && FindLinkRowOfDevice(name, nullptr)) {
    out.deviceName = name;
    out.log = OpenLogStyle::Other;
    return true;
  }
  AnyOtherName(out);
  return true;
}

}  // namespace tl
