/*
 * Hands out 16-bit identifiers that are not 0 and not already in a caller's set. It takes the
 * masked CRC-16 of a text from a replaceable source, which by default is a new UUID text, and the
 * source is read under one mutex.
 */
#include "device/IdSource.h"

#include <mutex>

#include <platform/winapi.h>

#include "common/CrcUtil.h"

namespace tl {
namespace {

std::mutex g_sourceMutex;
std::function<std::string()> g_source;

std::string NextText() {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  return g_source ? g_source() : plat::NewUuidText();
}

}  // namespace

uint16_t NewIdentifier(const std::set<uint32_t>& taken) {
  for (;;) {
    const std::string text = NextText();
    const uint16_t id =
        CrcUtil::GetInstance()->MaskedCrc16(text.data(), static_cast<uint32_t>(text.size()));
    // Draws new text until a hash is nonzero and free; the loop has no other exit.
    if (id != 0 && taken.count(id) == 0) return id;
  }
}

void SetIdentifierTextSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  g_source = std::move(source);
}

}  // namespace tl
