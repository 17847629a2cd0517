// The build profile of one library file: how the adapter is reached by
// default (USB, Wi-Fi MQTT or Wi-Fi access point) and which CAN port of the
// adapter it drives. Everything that differs between the six library files
// is in this table; BuildProfile.cpp is compiled once per file with
// TL_PROFILE_KIND and TL_CAN_PORT set.
#pragma once

#include <cstdint>

namespace tl {

enum class ProfileKind { Usb = 0, WifiMqtt = 1, WifiAp = 2 };

struct BuildProfile {
  ProfileKind kind;
  unsigned canPort;              // 0 or 1
  uint16_t canRx;                // adapter pin numbers of the CAN port
  uint16_t canTx;
  const char* accessPointName;   // the access-point builds' own device name and key
  const char* mqttName;          // the MQTT builds' own device name
  const char* fileName;          // the library's file name
};

// The profile this library file was built for.
const BuildProfile& ActiveBuildProfile();

}  // namespace tl
