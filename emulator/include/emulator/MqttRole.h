// tlemu::MqttRole: the adapter as an MQTT client.
//
// The adapter reaches the host through a broker: it subscribes to
// "j2435/Sub_<id>" (what the host publishes) and publishes its own SLIP
// stream on "j2435/Pub_<id>", where <id> is "%08X" of the CRC-32 of the
// device identifier (reflected polynomial 0xEDB88320, bit by bit, start
// value 0xDEADBEEF, complemented at the end).
//
// The role bridges the broker to the emulator's TCP listener: it opens one
// TCP connection to the emulator (a link like any other), writes every
// received payload into it and publishes what the emulator sends, splitting
// the stream into publishes of at most maxPublish bytes, so that one device
// message may travel in several MQTT messages. Its MQTT code (3.1.1, QoS 0)
// is its own and shares nothing with the host library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tlemu {

class Emulator;

struct MqttRoleOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 1883;
  std::string user;
  std::string password;
  std::string deviceId;
  std::string clientId = "tidelink-emulator";
  size_t maxPublish = 512;    // bytes of the stream per publish
  uint16_t keepAliveSec = 30;
};

class MqttRole {
 public:
  MqttRole();
  ~MqttRole();
  MqttRole(const MqttRole&) = delete;
  MqttRole& operator=(const MqttRole&) = delete;

  // Connects to the broker (CONNACK 0 and SUBACK awaited) and to the
  // emulator's TCP port (emu.StartTcp must have run), then starts the
  // bridge thread. False when any step fails.
  bool Start(Emulator& emu, const MqttRoleOptions& options);
  // Sends DISCONNECT, closes both connections and joins the thread.
  void Stop();
  // True while both connections are up.
  bool Connected() const;
  uint64_t PublishCount() const;
  uint64_t ReceivedCount() const;

  static std::string TopicId(const std::string& deviceId);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tlemu
