// Network branches of CUSBTin::Open: the TCP socket to the adapter
// ("ESP32_WIFI_AP", and "None" with NAME=TCP) and the MQTT client
// ("ESP32_WIFI_MQTT").
#include <algorithm>
#include <chrono>
#include <limits>

#include "src/socketclient/socketclient.h"
#include "transport/links/PubSubClient.h"
#include "transport/hub/USBTin.h"

namespace {

// Milliseconds left until deadline (0 when passed); the maximum for none.
unsigned LimitMs(CUSBTin::Deadline deadline) {
  if (deadline == CUSBTin::Deadline::max()) return std::numeric_limits<unsigned>::max();
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<unsigned>(
      std::min<long long>(left, std::numeric_limits<unsigned>::max() - 1));
}

}  // namespace

bool CUSBTin::OpenSocketLink(const LinkTarget& target) {
  return OpenSocket(target.address, target.port, target.deadline);
}

bool CUSBTin::OpenSocket(const std::string& host, uint16_t port, Deadline deadline) {
  CSocketClient* socket = new CSocketClient(0, 0, &m_hRxEvent);
  // Installed before connecting: a failed connect leaves the link in place
  // until the hub is closed or deleted.
  InstallLink(kSlotSocket, socket);
  return socket->ConnectWithin(host.c_str(), port, LimitMs(deadline)) != 0;
}

bool CUSBTin::OpenMqttLink(const LinkTarget& target) {
  // The MQTT client writes through a plain socket of its own, which the hub
  // owns and deletes after the client.
  CSocketClient* socket = new CSocketClient();
  CPubSubClient* client = new CPubSubClient(socket, 0, 0, &m_hRxEvent);
  // A previous MQTT link goes first (it still uses the previous socket).
  InstallLink(kSlotMqtt, client);
  SetMqttSocket(socket);
  return client->Open(target.address, target.deadline);
}
