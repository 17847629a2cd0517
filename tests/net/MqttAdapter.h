// The emulated adapter as an MQTT client of a test broker.
#pragma once

#include <string>

#include "NetTestUtil.h"
#include "emulator/MqttRole.h"

namespace nettest {

// The adapter's MQTT settings for the broker's plain listener, with its
// login, under the device id.
inline tlemu::MqttRoleOptions AdapterRoleOptions(const Mosquitto& broker, const std::string& device) {
  tlemu::MqttRoleOptions r;
  r.port = broker.Port();
  r.user = broker.Opt().user;
  r.password = broker.Opt().password;
  r.deviceId = device;
  return r;
}

}  // namespace nettest
