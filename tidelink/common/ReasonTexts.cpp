// Formatted reasons for PassThruGetLastError.
#include "common/ReasonTexts.h"

#include <cstdio>

namespace tl {
namespace reason {

std::string QueueDropped(uint64_t messages, const char* why) {
  char text[128];
  std::snprintf(text, sizeof(text), "%llu queued messages not sent: %s",
                static_cast<unsigned long long>(messages), why);
  return text;
}

std::string PortHeld(const char* channelName, uint32_t protocolId) {
  char text[128];
  std::snprintf(text, sizeof(text), "Port in use by the %s channel (0x%X): disconnect it first",
                channelName, static_cast<unsigned>(protocolId));
  return text;
}

std::string ConnectedOtherwise(uint32_t baudRate, uint32_t flags) {
  char text[128];
  std::snprintf(text, sizeof(text), "Connected at %lu baud, flags 0x%lX: disconnect first",
                static_cast<unsigned long>(baudRate), static_cast<unsigned long>(flags));
  return text;
}

std::string CanPinsAtRate(uint32_t baudRate, const char* channelName) {
  char text[128];
  std::snprintf(text, sizeof(text), "The CAN pins run at %lu baud for the %s channel",
                static_cast<unsigned long>(baudRate), channelName);
  return text;
}

}  // namespace reason
}  // namespace tl
