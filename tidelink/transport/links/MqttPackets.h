// MQTT 3.1.1 packets of the MQTT client (CPubSubClient): building the
// packets it sends and reading the ones it receives, on plain buffers.
// No I/O, no state and no locks: every function is safe from any thread
// on buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Packet types (upper four bits of the fixed header).
#define MQTTCONNECT (1 << 4)
#define MQTTCONNACK (2 << 4)
#define MQTTPUBLISH (3 << 4)
#define MQTTPUBACK (4 << 4)
#define MQTTSUBSCRIBE (8 << 4)
#define MQTTSUBACK (9 << 4)
#define MQTTUNSUBSCRIBE (10 << 4)
#define MQTTUNSUBACK (11 << 4)
#define MQTTPINGREQ (12 << 4)
#define MQTTPINGRESP (13 << 4)
#define MQTTDISCONNECT (14 << 4)

#define MQTTQOS0 (0 << 1)
#define MQTTQOS1 (1 << 1)
#define MQTTQOS2 (2 << 1)

namespace mqtt {

// The packet type bits of a fixed header (MQTTPUBLISH, ...).
inline uint8_t PacketType(uint8_t header) { return header & 0xF0; }

// Largest remaining length MQTT can express (four length bytes).
constexpr uint32_t kMaxRemainingLength = 268435455u;

// Encodes the remaining length into out (1 to 4 bytes, at most four are
// written for any value); returns how many bytes it took.
uint8_t EncodeRemainingLength(uint32_t value, uint8_t out[4]);

// Appends a 2-byte big-endian length and the text at pos of buffer (size
// bytes); false, with nothing written, when it does not fit or the text is
// longer than 65535 bytes.
bool PutString(const char* text, uint8_t* buffer, uint16_t& pos, uint16_t size);

// Puts the fixed header (header byte and remaining length) in front of the
// bodyLength bytes at buffer + headerRoom (headerRoom at least 5); returns
// where the packet starts, and its whole length in total.
uint8_t* PutFixedHeader(uint8_t header, uint8_t* buffer, uint16_t headerRoom,
                        uint16_t bodyLength, size_t& total);

// Fixed header, remaining length and topic of a PUBLISH whose payload of
// length bytes is written after it. False when the topic or the packet is
// longer than MQTT allows.
bool PublishHead(const char* topic, unsigned int length, bool retained,
                 std::vector<uint8_t>& head);

// What a CONNECT carries. Null texts are left out (a will without message
// gets an empty one; a password without user is left out).
struct ConnectOptions {
  const char* id = nullptr;
  const char* user = nullptr;
  const char* pass = nullptr;
  const char* willTopic = nullptr;
  uint8_t willQos = 0;
  bool willRetain = false;
  const char* willMessage = nullptr;
  bool cleanSession = true;
  uint16_t keepAliveSeconds = 0;
};

// The CONNECT variable header ("MQTT", level 4, flags, keep-alive) and
// payload at pos; false when it does not fit into size bytes.
bool PutConnect(const ConnectOptions& options, uint8_t* buffer, uint16_t& pos, uint16_t size);

// A received packet read whole: its bytes from the fixed header on, and
// the number of remaining-length bytes.
struct Packet {
  const uint8_t* bytes;
  uint32_t length;
  uint8_t lengthBytes;
  // Where the variable header starts, and how many bytes follow it.
  uint32_t Start() const { return 1u + lengthBytes; }
  uint32_t Remaining() const { return length - Start(); }
};

// A CONNACK: true when the packet is one (4 bytes, remaining length 2);
// code receives its return code (0 accepted).
bool ReadConnack(const Packet& packet, uint8_t& code);

// A received PUBLISH: QoS bits, topic, packet identifier (QoS 1 and 2)
// and where the payload starts. False when the packet is malformed (QoS 3,
// or a topic or identifier running past the packet).
struct Publish {
  uint8_t qos;
  const uint8_t* topic;
  uint32_t topicLength;
  uint16_t msgId;
  uint32_t payloadPos;
};
bool ReadPublish(const Packet& packet, Publish& out);

// A SUBACK: packet identifier and the first return code; false when it is
// shorter than that.
bool ReadSuback(const Packet& packet, uint16_t& msgId, uint8_t& code);

}  // namespace mqtt
