// Numbers of the adapter's device protocol shared by the device link and its
// channels: tags, device types, router channels, command numbers and the
// status values the library passes around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "j2534.h"

namespace tl {

// Tags of a device message.
constexpr uint32_t kTagWrte = 0x45545257;
constexpr uint32_t kTagOkay = 0x59414B4F;
constexpr uint32_t kTagFail = 0x4641494C;
constexpr uint32_t kTagOpen = 0x4E45504F;

constexpr size_t kMaxPayload = 4128;

// Device handles (device type in the upper half).
constexpr uint32_t kDeviceCH32 = 0xF0010000;
constexpr uint32_t kDeviceESP32S3 = 0xF0020000;
constexpr uint32_t kDeviceFPGA = 0xF0030000;

// Channel numbers = ProtocolIDs (lower half of a ChannelID).
constexpr uint32_t kChannelISO9141 = 3;
constexpr uint32_t kChannelCAN = 5;
constexpr uint32_t kChannelISO15765 = 6;
constexpr uint32_t kChannelJ1939 = 0x800C;
constexpr uint32_t kChannelCANCH1 = 0x9000;
constexpr uint32_t kChannelAdapter = 0xF001;
constexpr uint32_t kChannelEcuSim = 0xF002;

// The adapter's FAIL for a damaged request, and the status that stands for
// it inside the library and towards the application.
constexpr uint32_t kCrcErrorCommand = 0xFFF0;
constexpr long kStatusCrcError = 0xFFF0;
constexpr const char* kCrcErrorText = "Data Frame CRC Error";

// Device commands of the adapter channel.
constexpr uint32_t kCmdDeviceText = 0x1008;
constexpr uint32_t kCmdSimTableEntry = 0xF100F;

// CAN device commands (router channel 5).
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

// ISO 15765 device commands (router channel 6); the port, filter and
// periodic commands are the CAN ones.
constexpr uint32_t kCmdIsoSend = 0xA0001;
constexpr uint32_t kCmdIsoReceived = 0xA0004;
constexpr uint32_t kCmdIsoClose = 0xA0006;
constexpr uint32_t kIoctlIsoClearRx = 0xA0003;

// ISO 9141 device commands (address 3).
constexpr uint32_t kCmdKlineConfigure = 0x11000;
constexpr uint32_t kCmdKlineOpen = 0x11001;
constexpr uint32_t kCmdKlineSend = 0x11003;
constexpr uint32_t kCmdKlineClose = 0x11004;
constexpr uint32_t kCmdKlineFrames = 0x11007;

// Record kinds of packed J2534 messages.
constexpr uint8_t kKindMask = 16;
constexpr uint8_t kKindPattern = 17;
constexpr uint8_t kKindFlowControl = 18;
constexpr uint8_t kKindBatch = 19;

// Size of a packed J2534 message record without its data.
constexpr size_t kPackedHeaderSize = 29;

// Text queues (reply texts, last errors, device texts) keep at most this
// many of their newest texts.
constexpr size_t kMaxQueuedTexts = 64;

// The library's settings key (HKEY_LOCAL_MACHINE).
constexpr const char* kRegistryKey = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
constexpr const char* kRegistryRoot = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04";

inline void PutU16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Appends one packed J2534 message record (protocol, kind, DataSize + 24,
// the six header words and the data) through the hub's packer; every word
// goes out as 32 bits whatever the host's unsigned long. The caller has
// checked DataSize.
void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PASSTHRU_MSG& msg, std::string& out);

// Writes the text base64-encoded, with its terminating NUL, to an ioctl's
// output buffer; nothing when the buffer is null.
void WriteBase64(char* pOutput, const std::string& text);

}  // namespace tl
