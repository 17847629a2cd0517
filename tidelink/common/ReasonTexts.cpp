// Formatted reasons for PassThruGetLastError.
#include "common/ReasonTexts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tl {
namespace reason {

// With the longest count, 20 digits, and the why "the drain passed its time limit" (31
// characters), the text has 20 + 27 + 31 = 78 characters; snprintf cuts anything past 127.
std::string QueueDropped(uint64_t messages, const char* why) {
  char text[128];
  std::snprintf(text, sizeof(text), "%llu queued messages not sent: %s",
                static_cast<unsigned long long>(messages), why);
  return text;
}

// The cut takes characters from the end, so the what stays whole while it has at most 77
// characters, and the why loses its tail.
std::string NotDone(const char* what, const std::string& why) {
  constexpr size_t kMax = 79;
  std::string text = std::string(what) + ": " + why;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

std::string CaFileRefused(const std::string& what) {
  constexpr size_t kMax = 79;
  // The prefix takes 17 characters, which leaves 62 for what before the cut.
  std::string text = "CA file refused: " + what;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

std::string LinkRefused(bool stalled, const std::string& linkReason) {
  constexpr size_t kMax = 79;
  // An empty reason, or one over 79 characters, is rebuilt from a head and a fixed tail.
  if (!linkReason.empty() && linkReason.size() <= kMax) return linkReason;
  const char* tail = stalled ? ": the adapter does not read; nothing sent until it drains"
                             : ": the connection cannot go on";
  // The stalled tail has 57 characters (room 22); the down tail has 29 (room 50).
  const size_t room = kMax - std::strlen(tail);
  const size_t colon = linkReason.find(':');
  std::string head;
  // The head is the reason up to its first ':' when that part is non-empty and fits the room: "TCP
  // link stalled: ..." keeps its 16-character head, while a longer head or no colon falls back to
  // the fixed one.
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
  // With the largest values, 10 digits of baud and 8 hexadecimal digits of flags, the text has 64
  // characters.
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
  // Any count but 1, 0 included, takes the plural "ports".
  std::snprintf(text, sizeof(text), "No adapter found: none answered on the %zu serial port%s tried",
                portsTried, portsTried == 1 ? "" : "s");
  return text;
}

std::string NoAdapterAt(const char* where, const std::string& address, uint16_t port) {
  constexpr size_t kMax = 79;
  char text[128];
  // The address is left out first to measure the rest, and both formats have the space before ':',
  // so the final length is fixed plus the address. With where "the address" and port 1883, fixed
  // is 37: an address of up to 42 characters is shown whole, and a longer one as its first 39
  // characters and "...", for 79 in all.
  std::snprintf(text, sizeof(text), "No adapter found at %s :%u", where, static_cast<unsigned>(port));
  const size_t fixed = std::strlen(text);  // all but the address
  std::string shown = address;
  if (fixed + shown.size() > kMax) shown = shown.substr(0, kMax - fixed - 3) + "...";
  std::snprintf(text, sizeof(text), "No adapter found at %s %s:%u", where, shown.c_str(),
                static_cast<unsigned>(port));
  return text;
}

namespace {
constexpr size_t kMaxChars = 79;
}  // namespace

std::string WithPath(const std::string& head, const std::string& path, const std::string& tail) {
  std::string shown = path;
  const size_t fixed = head.size() + tail.size();
  if (fixed + shown.size() > kMaxChars) {
    // The path keeps its end behind "...". With "Cannot open " (12) and ": it does not exist"
    // (19), fixed is 31, so a 60-character path becomes "..." and its last 45 characters, 79 in
    // all. When head and tail leave no room, only "..." stays and the resize below cuts the tail.
    const size_t room = fixed + 3 < kMaxChars ? kMaxChars - fixed - 3 : 0;
    shown = "..." + (room < shown.size() ? shown.substr(shown.size() - room) : shown);
  }
  std::string text = head + shown + tail;
  if (text.size() > kMaxChars) text.resize(kMaxChars);
  return text;
}

std::string OtherFirmware(const std::string& path, const std::string& version,
                          const std::string& needed) {
  constexpr size_t kMaxVersionChars = 32;
  std::string shown;
  for (const char c : version) {
    if (shown.size() == kMaxVersionChars) break;
    // Every byte outside 0x20..0x7E becomes '?', so each byte of a non-ASCII character shows as
    // its own '?'.
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (shown.empty()) shown = "no version text";
  return WithPath("Adapter on ", path, " runs " + shown + ", not " + needed);
}

std::string PortOpenFailed(const std::string& path, int error, const std::string& group) {
  std::string tail;
  switch (error) {
    case EACCES:
    case EPERM:
      tail = group.empty() ? ": Permission denied; see the README on serial-port access"
                           : ": Permission denied; the user must be in group " + group;
      break;
    case EBUSY:
      tail = ": it is in use by another program";
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      tail = ": it does not exist";
      break;
    case ENOTTY:
      tail = ": not a serial port";
      break;
    default:
      // Any other error number gives the system's text for it, and WithPath cuts it together with
      // the path.
      tail = std::string(": ") + std::strerror(error);
      break;
  }
  return WithPath("Cannot open ", path, tail);
}

std::string RegistryStoreProblem(const std::string& storePath, const std::string& problem) {
  std::string rest = problem;
  // A problem that begins with the store's path loses that prefix, so the path appears once and
  // only WithPath cuts it: "<path> refused: x" becomes "Registry store <path> refused: x".
  if (rest.compare(0, storePath.size(), storePath) == 0) rest = rest.substr(storePath.size());
  return WithPath("Registry store ", storePath, rest);
}

std::string KeyLibraryRefused(const std::string& path, const std::string& what) {
  return WithPath("Key library ", path, ": " + what);
}

std::string KeyLibraryWithoutGetKey(const std::string& path) {
  return WithPath("Key library ", path, " has no function GetKey");
}

std::string KeyComputeFailed(int result) {
  char text[96];
  // The longest result, -2147483648 (11 characters), gives a 59-character text.
  std::snprintf(text, sizeof(text), "Key library GetKey failed (result %d): no key sent", result);
  return text;
}

std::string SeedRefused(const std::string& seed) {
  char text[128];
  if (seed.size() != 16) {
    std::snprintf(text, sizeof(text),
                  "Adapter seed refused: %zu characters, 16 hexadecimal digits needed",
                  seed.size());
    return text;
  }
  size_t bad = 0;
  while (bad < seed.size() && std::isxdigit(static_cast<unsigned char>(seed[bad]))) ++bad;
  std::snprintf(text, sizeof(text), "Adapter seed refused: character %zu is not a hexadecimal digit",
                bad + 1);
  return text;
}

}  // namespace reason
}  // namespace tl
