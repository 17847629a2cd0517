// The device layer's view of the adapter's protocol: the wire facts
// (transport/wire/WireFacts.h: tags, sizes, device types, channels, command
// numbers, byte order), the status values and device texts the library
// passes around, and the packing of J2534 messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "j2534.h"
#include "transport/wire/WireFacts.h"

namespace tl {

// The adapter's damaged-frame report, and the status that stands for it
// inside the library and towards the application.
constexpr long kStatusCrcError = 0xFFF0;

// ---- device texts: the reply and failure texts the library reports
constexpr const char* kCrcErrorText = "Data Frame CRC Error";
constexpr const char* kUnknownErrorText = "Unkonow Error";  // a FAIL without text
constexpr const char* kCallSuccessfulText = "Function call successful";
constexpr const char* kCanSendFailedText = "Fail to send CAN Frame, Please check connection.";
constexpr const char* kKlineSendFailedText = "Fail to send ISO9141 Frame, Please check connection.";

// Text queues (reply texts, last errors, device texts) keep at most this
// many of their newest texts.
constexpr size_t kMaxQueuedTexts = 64;

// The library's settings key (HKEY_LOCAL_MACHINE).
constexpr const char* kRegistryKey = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
constexpr const char* kRegistryRoot = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04";

// Appends one packed J2534 message record (protocol, kind, DataSize + 24,
// the six header words and the data) through the hub's packer; every word
// goes out as 32 bits whatever the host's unsigned long. The caller has
// checked DataSize.
void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PASSTHRU_MSG& msg, std::string& out);

// Writes the text base64-encoded, with its terminating NUL, to an ioctl's
// output buffer; nothing when the buffer is null.
void WriteBase64(char* pOutput, const std::string& text);

}  // namespace tl
