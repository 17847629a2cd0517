// Formatted reasons for PassThruGetLastError.
#include "common/ReasonTexts.h"

#include <cstdio>
#include <cstring>

namespace tl {
namespace reason {

std::string QueueDropped(uint64_t messages, const char* why) {
  char text[128];
  std::snprintf(text, sizeof(text), "%llu queued messages not sent: %s",
                static_cast<unsigned long long>(messages), why);
  return text;
}

std::string NotDone(const char* what, const std::string& why) {
  constexpr size_t kMax = 79;
  std::string text = std::string(what) + ": " + why;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

std::string CaFileRefused(const std::string& what) {
  constexpr size_t kMax = 79;
  std::string text = "CA file refused: " + what;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

std::string LinkRefused(bool stalled, const std::string& linkReason) {
  constexpr size_t kMax = 79;
  if (!linkReason.empty() && linkReason.size() <= kMax) return linkReason;
  const char* tail = stalled ? ": the adapter does not read; nothing sent until it drains"
                             : ": the connection cannot go on";
  const size_t room = kMax - std::strlen(tail);
  const size_t colon = linkReason.find(':');
  std::string head;
  if (colon != std::string::npos && colon > 0 && colon <= room) {
    head = linkReason.substr(0, colon);
  } else {
    head = stalled ? "Link stalled" : "Link down";
  }
  return head + tail;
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

std::string NoAdapterOnPorts(size_t portsTried) {
  char text[128];
  std::snprintf(text, sizeof(text), "No adapter found: none answered on the %zu serial port%s tried",
                portsTried, portsTried == 1 ? "" : "s");
  return text;
}

std::string NoAdapterAt(const char* where, const std::string& address, uint16_t port) {
  constexpr size_t kMax = 79;
  char text[128];
  std::snprintf(text, sizeof(text), "No adapter found at %s :%u", where, static_cast<unsigned>(port));
  const size_t fixed = std::strlen(text);  // all but the address
  std::string shown = address;
  if (fixed + shown.size() > kMax) shown = shown.substr(0, kMax - fixed - 3) + "...";
  std::snprintf(text, sizeof(text), "No adapter found at %s %s:%u", where, shown.c_str(),
                static_cast<unsigned>(port));
  return text;
}

}  // namespace reason
}  // namespace tl
