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

}  // namespace reason
}  // namespace tl
