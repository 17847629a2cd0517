// The kinds of link the transport hub opens (CUSBTin::Open's first
// argument), named once for the hub and its callers. Any other kind text is
// the name of a serial port.
#pragma once

namespace tl {

// TCP socket to the adapter's access point (address and port given).
constexpr char kLinkKindAccessPoint[] = "ESP32_WIFI_AP";
// MQTT client; the address is the connection text.
constexpr char kLinkKindMqtt[] = "ESP32_WIFI_MQTT";
// The link named in Passthru.ini beside the host program (TCP or serial).
constexpr char kLinkKindFromIni[] = "None";

}  // namespace tl
