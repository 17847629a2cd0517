// PassThruOpen's device names: which names this library file accepts and
// how it turns a name into the device name and connection text that the
// manager opens (registry values MQTT and SSDP included). The table depends
// on the build profile.
#pragma once

#include <string>

namespace tl {

// How PassThruOpen logs the outcome of the name it was given.
enum class OpenLogStyle {
  NullName,  // a NULL name opened as VRX_USB_J2534: log success only
  UdsSim,    // VRX_USB_J2534_UDS_SIM: log success only
  Silent,    // the Wi-Fi paths: no log line
  Other,     // every other name: the ERR_NOT_SUPPORTED line with the real result
};

struct OpenRequest {
  std::string deviceName;
  std::string text;  // connection text (empty: the default path)
  OpenLogStyle log = OpenLogStyle::Other;
};

// Maps pName (NULL allowed) to the open request. False when the MQTT value
// is needed and is missing, empty, holds no item or does not decrypt to a
// connection text, or the registry store cannot be read; the reason is
// then said (CPassThruApi::OpenFailed), never the value.
bool MapDeviceName(const char* pName, OpenRequest& out);

}  // namespace tl
