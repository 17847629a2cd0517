// Acceptance filter images of the MCP2515 CAN controller behind the USBtin
// text command set, and the table of filter images that the hub writes.
//
// An image is the four register bytes SIDH, SIDL, EID8, EID0 of one filter
// or mask. The register block of filter n starts at McpFilterAddress(n), of
// mask n at McpMaskAddress(n); the four bytes go to that address and the
// three following ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

typedef std::array<uint8_t, 4> McpImage;

// Number of filters and masks of the controller.
constexpr int kMcpFilterCount = 6;
constexpr int kMcpMaskCount = 2;

// Register address of filter 0..5 / mask 0..1; -1 for any other index.
int McpFilterAddress(int index);
int McpMaskAddress(int index);

// Extended-identifier image of v: SIDH = v >> 21, SIDL = bits 20..18 in
// bits 7..5, the extended-identifier bit 0x08 (when withExtendedBit) and
// bits 17..16 in bits 1..0; EID8 and EID0 = bits 15..0.
McpImage McpExtendedImage(uint32_t v, bool withExtendedBit = true);
// Standard image of an 11-bit identifier with the two data-byte filter
// bytes of standard frames.
McpImage McpStandardImage(uint32_t identifier, uint8_t dataByte0 = 0, uint8_t dataByte1 = 0);
// Standard image in the packed form of the filter and mask setters: the
// identifier in the upper 16 bits of v, the data-byte filter bytes in the
// lower 16 bits.
McpImage McpPackedStandardImage(uint32_t v);

class CCanFilterTable {
 public:
  typedef std::pair<uint32_t, McpImage> Entry;  // filter index, image

  // Copies the entries into the table (a later entry of the same index
  // replaces an earlier one). The table's own image is its mask image.
  CCanFilterTable(uint32_t mode, const std::vector<Entry>& entries,
                  const McpImage& ownImage = McpImage{{0, 0, 0, 0}});

  uint32_t Mode() const { return m_mode; }
  // Number of filter entries.
  size_t Count() const { return m_filters.size(); }
  // Copies the table's own image; false when out is null.
  bool CopyImage(uint8_t* out) const;
  // Copies the image of a filter index; false when the index is absent or
  // out is null (out then untouched).
  bool CopyFilterImage(uint32_t index, uint8_t* out) const;
  bool HasFilter(uint32_t index) const { return m_filters.count(index) != 0; }

  // The two image forms the table is built from.
  static McpImage BuildExtendedImage(uint32_t identifier) { return McpExtendedImage(identifier); }
  static McpImage BuildStandardImage(uint32_t identifier, uint8_t dataByte0, uint8_t dataByte1) {
    return McpStandardImage(identifier, dataByte0, dataByte1);
  }

 private:
  uint32_t m_mode;
  McpImage m_image;
  std::map<uint32_t, McpImage> m_filters;
};
