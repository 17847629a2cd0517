/*
 * Builds the four register bytes of the controller's acceptance filters and masks from
 * identifiers, maps filter and mask indexes to register addresses, and keeps a table of images per
 * filter index. The free functions only compute images; CCanFilterTable stores a mode, its own
 * image and a map of filter images copied from the constructor's entries, which callers copy out
 * by index.
 */
#include "transport/hub/CanFilterTable.h"

#include <cstring>

int McpFilterAddress(int index) {
  // Filter addresses are not evenly spaced, so they come from a table; masks use a fixed stride of
  // 4 instead.
  static const int kAddress[kMcpFilterCount] = {0x00, 0x04, 0x08, 0x10, 0x14, 0x18};
  return index >= 0 && index < kMcpFilterCount ? kAddress[index] : -1;
}

int McpMaskAddress(int index) {
  return index >= 0 && index < kMcpMaskCount ? 0x20 + 4 * index : -1;
}

McpImage McpExtendedImage(uint32_t v, bool withExtendedBit) {
  McpImage image;
  image[0] = static_cast<uint8_t>((v >> 21) & 0xFF);
  // Example: v = 0x1FFFFFFF with the extended bit gives 0xFF, 0xEB, 0xFF, 0xFF.
  image[1] = static_cast<uint8_t>((((v >> 18) & 0x07) << 5) | (withExtendedBit ? 0x08 : 0x00) |
                                  ((v >> 16) & 0x03));
  image[2] = static_cast<uint8_t>((v >> 8) & 0xFF);
  image[3] = static_cast<uint8_t>(v & 0xFF);
  return image;
}

McpImage McpStandardImage(uint32_t identifier, uint8_t dataByte0, uint8_t dataByte1) {
  // Bits above 11 are dropped, so 0x923 is treated as 0x123, giving 0x24, 0x60.
  identifier &= 0x7FF;
  McpImage image;
  image[0] = static_cast<uint8_t>(identifier >> 3);
  image[1] = static_cast<uint8_t>((identifier & 0x07) << 5);
  image[2] = dataByte0;
  image[3] = dataByte1;
  return image;
}

McpImage McpPackedStandardImage(uint32_t v) {
  // Example: v = 0x01230A0B gives identifier 0x0123 and data bytes 0x0A, 0x0B.
  return McpStandardImage(v >> 16, static_cast<uint8_t>((v >> 8) & 0xFF),
                          static_cast<uint8_t>(v & 0xFF));
}

CCanFilterTable::CCanFilterTable(uint32_t mode, const std::vector<Entry>& entries,
                                 const McpImage& ownImage)
    : m_mode(mode), m_image(ownImage) {
  for (const Entry& e : entries) m_filters[e.first] = e.second;
}

bool CCanFilterTable::CopyImage(uint8_t* out) const {
  if (out == nullptr) return false;
  std::memcpy(out, m_image.data(), m_image.size());
  return true;
}

bool CCanFilterTable::CopyFilterImage(uint32_t index, uint8_t* out) const {
  if (out == nullptr) return false;
  auto it = m_filters.find(index);
  if (it == m_filters.end()) return false;
  std::memcpy(out, it->second.data(), it->second.size());
  return true;
}
