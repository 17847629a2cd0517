// The facts of the adapter's wire protocol, named once: tags and sizes of a
// device message, device types, router channels, command numbers, record
// kinds, and the little-endian byte-order helpers every layer uses.
//
// Header only; no dependencies beyond the standard library. The framing
// (MicroADB.h), the hub and the device layer (device/DeviceProtocol.h) take
// their numbers from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tl {

// ---- device message
constexpr uint32_t kTagWrte = 0x45545257;  // "WRTE"
constexpr uint32_t kTagOkay = 0x59414B4F;  // "OKAY"
constexpr uint32_t kTagFail = 0x4641494C;  // "LIAF" on the wire: compare the value, never the letters
constexpr uint32_t kTagOpen = 0x4E45504F;  // "OPEN"

constexpr size_t kHeaderSize = 48;
constexpr size_t kMaxPayload = 4128;

// ---- device handles (device type in the upper half)
constexpr uint32_t kDeviceCH32 = 0xF0010000;
constexpr uint32_t kDeviceESP32S3 = 0xF0020000;
constexpr uint32_t kDeviceFPGA = 0xF0030000;

// ---- router channels = ProtocolIDs (lower half of a ChannelID)
constexpr uint32_t kChannelISO9141 = 3;
constexpr uint32_t kChannelCAN = 5;
constexpr uint32_t kChannelISO15765 = 6;
constexpr uint32_t kChannelJ1939 = 0x800C;
constexpr uint32_t kChannelCANCH1 = 0x9000;
constexpr uint32_t kChannelAdapter = 0xF001;
constexpr uint32_t kChannelEcuSim = 0xF002;

// The router channels a channel router serves from its start, in the order
// it discards their queues backwards at its end (ISO 15765, CAN, adapter).
// A consumer that registers under `alsoAs` is a consumer of `number`; 0
// when there is no second number. A new channel's router channel needs no
// line here: the device link has the router serve the router channels its
// channel rows name.
struct RouterChannelFact {
  uint32_t number;
  uint32_t alsoAs;
};
constexpr RouterChannelFact kRouterChannels[] = {
    {kChannelAdapter, 0}, {kChannelCAN, kChannelEcuSim}, {kChannelISO15765, 0}};

// ---- command numbers
// The adapter's FAIL for a damaged request (its argument: the damaged
// request's command number).
constexpr uint32_t kCrcErrorCommand = 0xFFF0;
// Adapter channel.
constexpr uint32_t kCmdDeviceText = 0x1008;
constexpr uint32_t kCmdSimTableEntry = 0xF100F;
// CAN (router channel 5).
constexpr uint32_t kCmdCanConfigure = 0x1000;
constexpr uint32_t kCmdCanOpen = 0x1001;
constexpr uint32_t kCmdCanSendOne = 0x1003;
constexpr uint32_t kCmdCanClose = 0x1004;
constexpr uint32_t kCmdCanFrames = 0x1007;
constexpr uint32_t kCmdCanFilter = 0x2010;
constexpr uint32_t kCmdCanPeriodicStart = 0x2012;
constexpr uint32_t kCmdCanPeriodicStop = 0x2013;
constexpr uint32_t kCmdCanSendBatch = 0x2014;
constexpr uint32_t kCmdCanFilterRemove = 0x2015;
// ISO 15765 (router channel 6).
constexpr uint32_t kCmdIsoSend = 0xA0001;
constexpr uint32_t kCmdIsoReceived = 0xA0004;
constexpr uint32_t kCmdIsoClose = 0xA0006;
constexpr uint32_t kIoctlIsoClearRx = 0xA0003;  // ioctl: empty the received messages
// ISO 9141 (address 3; the router does not serve channel 3).
constexpr uint32_t kCmdKlineConfigure = 0x11000;
constexpr uint32_t kCmdKlineOpen = 0x11001;
constexpr uint32_t kCmdKlineSend = 0x11003;
constexpr uint32_t kCmdKlineClose = 0x11004;
constexpr uint32_t kCmdKlineFrames = 0x11007;

// ---- packed J2534 message records (filter and batch payloads)
constexpr uint8_t kKindMask = 16;
constexpr uint8_t kKindPattern = 17;
constexpr uint8_t kKindFlowControl = 18;
constexpr uint8_t kKindBatch = 19;
constexpr size_t kPackedHeaderSize = 29;  // record without its data
// One received CAN frame record of a 0x1007 message.
constexpr size_t kFrameRecordSize = 20;

// ---- byte order: everything on the wire is little-endian
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}
inline void PutU16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}
// The same into a byte list (the framing builds its messages in one).
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace tl
