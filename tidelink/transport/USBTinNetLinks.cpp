// Network branches of CUSBTin::Open: the TCP socket to the adapter
// ("ESP32_WIFI_AP", and "None" with NAME=TCP) and the MQTT client
// ("ESP32_WIFI_MQTT").
#include "src/socketclient/socketclient.h"
#include "transport/PubSubClient.h"
#include "transport/USBTin.h"

bool CUSBTin::OpenSocketLink(const std::string& host, uint16_t port) {
  CSocketClient* socket = new CSocketClient(0, 0, &m_hRxEvent);
  // Installed before connecting: a failed connect leaves the link in place
  // until the hub is closed or deleted.
  InstallLink(&m_pSocketClient, socket);
  return socket->connect(host.c_str(), port) != 0;
}

bool CUSBTin::OpenMqttLink(const std::string& connectionText) {
  // The MQTT client writes through a plain socket of its own, which the hub
  // owns and deletes after the client.
  CSocketClient* socket = new CSocketClient();
  CPubSubClient* client = new CPubSubClient(socket, 0, 0, &m_hRxEvent);
  // A previous MQTT link goes first (it still uses the previous socket).
  InstallLink(&m_pPubSubClient, client);
  SetMqttSocket(socket);
  return client->Open(connectionText);
}
