/*
 * Builds the bytes of outgoing MQTT 3.1.1 packets (remaining length, length-prefixed strings, the
 * CONNECT body, a PUBLISH head) and reads CONNACK, PUBLISH and SUBACK from packets that have
 * already been read whole. Writers advance a position owned by the caller and check room before
 * writing. Readers only point into the packet and copy nothing. A caller builds the body after
 * headerRoom bytes, then calls PutFixedHeader, which writes the header backwards into that room so
 * the whole packet can go out in one write from the returned start.
 */
#include "transport/links/MqttPackets.h"

#include <cstring>

namespace mqtt {

// Seven bits per byte, lowest group first, with the top bit set while more groups follow; for
// example, 321 gives 0xC1 0x02. The four-byte cap keeps the writes inside out, and PublishHead
// checks kMaxRemainingLength before calling.
uint8_t EncodeRemainingLength(uint32_t value, uint8_t out[4]) {
  uint8_t count = 0;
  do {
    uint8_t digit = value & 0x7F;
    value >>= 7;
    if (value > 0) digit |= 0x80;
    out[count++] = digit;
  } while (value > 0 && count < 4);
  return count;
}

bool PutString(const char* text, uint8_t* buffer, uint16_t& pos, uint16_t size) {
  const size_t length = std::strlen(text);
  // The sum is taken in size_t, so pos plus a long text cannot wrap the 16-bit position. For
  // example, "ab" at pos 10 writes 00 02 'a' 'b' and leaves pos at 14.
  if (length > 0xFFFF || static_cast<size_t>(pos) + length + 2 > size) return false;
  buffer[pos++] = static_cast<uint8_t>(length >> 8);
  buffer[pos++] = static_cast<uint8_t>(length & 0xFF);
  std::memcpy(buffer + pos, text, length);
  pos = static_cast<uint16_t>(pos + length);
  return true;
}

uint8_t* PutFixedHeader(uint8_t header, uint8_t* buffer, uint16_t headerRoom,
                        uint16_t bodyLength, size_t& total) {
  uint8_t lengthBytes[4];
  const uint8_t count = EncodeRemainingLength(bodyLength, lengthBytes);
  const uint16_t headerLength = static_cast<uint16_t>(1 + count);
  // The header ends exactly where the body begins. For example, a body of 200 bytes needs length
  // bytes 0xC8 0x01, so the header starts 3 bytes before buffer + headerRoom and total is 203.
  uint8_t* start = buffer + headerRoom - headerLength;
  start[0] = header;
  std::memcpy(start + 1, lengthBytes, count);
  total = static_cast<size_t>(bodyLength) + headerLength;
  return start;
}

bool PublishHead(const char* topic, unsigned int length, bool retained,
                 std::vector<uint8_t>& head) {
  const size_t topicLength = std::strlen(topic);
  if (topicLength > 0xFFFF) return false;
  // The sum is taken in 64 bits, so a payload length near the unsigned maximum cannot wrap below
  // the limit. retained sets bit 0 of the header, and QoS is always 0.
  const uint64_t total = 2 + uint64_t(topicLength) + length;
  if (total > kMaxRemainingLength) return false;
  head.clear();
  head.push_back(retained ? MQTTPUBLISH | 1 : MQTTPUBLISH);
  uint8_t lengthBytes[4];
  const uint8_t count = EncodeRemainingLength(static_cast<uint32_t>(total), lengthBytes);
  head.insert(head.end(), lengthBytes, lengthBytes + count);
  head.push_back(static_cast<uint8_t>(topicLength >> 8));
  head.push_back(static_cast<uint8_t>(topicLength & 0xFF));
  head.insert(head.end(), topic, topic + topicLength);
  return true;
}

bool PutConnect(const ConnectOptions& o, uint8_t* buffer, uint16_t& pos, uint16_t size) {
  const uint8_t header[7] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  // The first check covers the 7 header bytes plus the flags byte and the two keep-alive bytes.
  if (static_cast<size_t>(pos) + sizeof(header) + 3 > size) return false;
  std::memcpy(buffer + pos, header, sizeof(header));
  pos += sizeof(header);

  uint8_t flags = 0;
  if (o.willTopic != nullptr) {
    // The will flag is 0x04, the will QoS goes in bits 3 and 4, and will retain is bit 5. Without
    // a will topic, willQos and willRetain are ignored. The password flag is set only together
    // with the user flag.
    flags = static_cast<uint8_t>(0x04 | (o.willQos << 3) | (o.willRetain ? 1 << 5 : 0));
  }
  if (o.cleanSession) flags |= 0x02;
  if (o.user != nullptr) {
    flags |= 0x80;
    if (o.pass != nullptr) flags |= 0x40;
  }
  buffer[pos++] = flags;
  buffer[pos++] = static_cast<uint8_t>(o.keepAliveSeconds >> 8);
  buffer[pos++] = static_cast<uint8_t>(o.keepAliveSeconds & 0xFF);

  // The payload order is client id, will topic, will message, user name, then password. On
  // failure, strings already written stay in the buffer and pos is left past them.
  bool fits = PutString(o.id, buffer, pos, size);
  if (fits && o.willTopic != nullptr) {
    fits = PutString(o.willTopic, buffer, pos, size) &&
           PutString(o.willMessage != nullptr ? o.willMessage : "", buffer, pos, size);
  }
  if (fits && o.user != nullptr) {
    fits = PutString(o.user, buffer, pos, size);
    if (fits && o.pass != nullptr) fits = PutString(o.pass, buffer, pos, size);
  }
  return fits;
}

bool ReadConnack(const Packet& packet, uint8_t& code) {
  // Byte 2 (the session-present flag) is not looked at, and the return code is the fourth byte.
  if (packet.length != 4 || PacketType(packet.bytes[0]) != MQTTCONNACK || packet.bytes[1] != 2)
    return false;
  code = packet.bytes[3];
  return true;
}

bool ReadPublish(const Packet& packet, Publish& out) {
  const uint8_t* buffer = packet.bytes;
  const uint32_t start = packet.Start();
  // The QoS bits are kept in place (QoS 1 is 0x02), so they compare directly with the MQTTQOS
  // constants.
  out.qos = buffer[0] & 0x06;
  if (out.qos == 0x06 || packet.Remaining() < 2) return false;
  out.topicLength = (uint32_t(buffer[start]) << 8) | buffer[start + 1];
  out.topic = buffer + start + 2;
  uint32_t pos = start + 2 + out.topicLength;
  // A pos equal to the packet length is allowed and means an empty payload.
  if (pos > packet.length) return false;
  out.msgId = 0;
  if (out.qos != MQTTQOS0) {
    if (pos + 2 > packet.length) return false;
    out.msgId = static_cast<uint16_t>((buffer[pos] << 8) | buffer[pos + 1]);
    pos += 2;
  }
  out.payloadPos = pos;
  return true;
}

bool ReadSuback(const Packet& packet, uint16_t& msgId, uint8_t& code) {
  // Only the first return code is read, and any codes after it are ignored.
  if (packet.Remaining() < 3) return false;
  const uint32_t start = packet.Start();
  msgId = static_cast<uint16_t>((packet.bytes[start] << 8) | packet.bytes[start + 1]);
  code = packet.bytes[start + 2];
  return true;
}

}  // namespace mqtt
