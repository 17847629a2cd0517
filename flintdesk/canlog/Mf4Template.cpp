/*
 * Builds and checks the MF4 header template that the CAN log writer copies into each new file.
 * BuildCanLogTemplate appends blocks one after another through Layout, then patches their links
 * once every offset is known. ParseCanLogTemplate follows those links from the header at offset 64
 * and returns the offsets the writer later patches. All integers are little-endian and are read
 * and written byte by byte.
 */
#include "Mf4Template.h"

#include <cstring>
#include <vector>

namespace mf4 {

namespace {

// Each helper reads or writes at a byte offset that the caller must already have room for, because
// these helpers never grow the string.
void PutU8(std::string& b, size_t at, uint8_t v) { b[at] = char(v); }
void PutU16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
uint64_t GetU64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}
uint32_t GetU32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}
uint16_t GetU16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

// A block with the common header: id, length, link count; links and data
// zeroed.
std::string Block(const char* id, size_t links, size_t dataBytes) {
  // The 24-byte header holds the id at 0, the total length at 8 and the link count at 16; links
  // start at 24 and data follows them. For example, Block("##CN", 8, 72) is 24 + 64 + 72 = 160
  // bytes, with data from offset 88.
  std::string b(24 + 8 * links + dataBytes, '\0');
  std::memcpy(&b[0], id, 4);
  PutU64(b, 8, b.size());
  PutU64(b, 16, links);
  return b;
}

// ##TX or ##MD: the text, at least one zero byte, padded to 8 bytes.
std::string TextBlock(const char* id, const std::string& text) {
  size_t data = text.size() + 1;
  // Rounds up to a multiple of 8, which always leaves room for a zero byte: "s" goes from 2 to 8
  // bytes and "Timestamp" from 10 to 16. Every block length is therefore a multiple of 8, so each
  // added block starts 8-aligned, as ParseCanLogTemplate requires.
  data = (data + 7) / 8 * 8;
  std::string b = Block(id, 0, data);
  std::memcpy(&b[24], text.data(), text.size());
  return b;
}

// Blocks laid out one after the other; links are patched once every offset
// is known.
class Layout {
 public:
  size_t Add(std::string block) {
    size_t at = m_bytes.size();
    m_bytes += block;
    return at;
  }
  void Link(size_t block, size_t index, uint64_t target) { PutU64(m_bytes, block + 24 + 8 * index, target); }
  std::string& Bytes() { return m_bytes; }

 private:
  std::string m_bytes;
};

struct ChannelSpec {
  const char* name;
  uint8_t type, sync, dataType;
  uint32_t byteOffset;
  uint8_t bitOffset;
  uint32_t bitCount;
  uint32_t flags;
};

constexpr uint32_t kBusEvent = 0x400;

// The fields are name, channel type, sync type, data type, byte offset, bit offset, bit count and
// flags, with byte offsets counted after the record id. The writer's u32 at byte 8, 1 | id << 2,
// fills BusChannel (bits 0-1) and ID (bits 2-30) and leaves IDE zero. Byte 12, L << 1, gives Dir 0
// and DataLength in bits 1-7. DataBytesFull ends the 30 bytes at 22..29.
const ChannelSpec kChannels[] = {
    {"Timestamp", 2, 1, 4, 0, 0, 64, 0},
    {"CAN_DataFrame.BusChannel", 0, 0, 0, 8, 0, 2, kBusEvent},
    {"CAN_DataFrame.ID", 0, 0, 0, 8, 2, 29, kBusEvent},
    {"CAN_DataFrame.IDE", 0, 0, 0, 11, 7, 1, kBusEvent},
    {"CAN_DataFrame.Dir", 0, 0, 0, 12, 0, 1, kBusEvent},
    {"CAN_DataFrame.DataLength", 0, 0, 0, 12, 1, 7, kBusEvent},
    {"CAN_DataFrame.DLC", 0, 0, 0, 13, 2, 4, kBusEvent},
    {"CAN_DataFrame.DataBytes", 0, 0, 10, 14, 0, 64, kBusEvent},
    {"CAN_DataFrame.DataBytesFull", 1, 0, 10, 22, 0, 64, kBusEvent},
};
constexpr size_t kChannelCount = sizeof(kChannels) / sizeof(kChannels[0]);

}  // namespace

std::string BuildCanLogTemplate(uint64_t startTimeNs) {
  Layout l;
  // Identification block: unfinalised until the writer releases the file.
  std::string id(64, '\0');
  std::memcpy(&id[0], "UnFinMF ", 8);
  std::memcpy(&id[8], "4.10    ", 8);
  std::memcpy(&id[16], "flintdsk", 8);
  PutU16(id, 28, 410);
  PutU16(id, 60, 0x0025);  // cycle counters, DT length, VLSD byte totals
  l.Add(id);

  std::string hd = Block("##HD", 6, 32);
  // Data starts at 24 + 6 * 8 = 72, so this is the first data field; in the FH block below, 40 is
  // 24 + 2 * 8 for the same reason.
  PutU64(hd, 72, startTimeNs);
  const size_t hdAt = l.Add(hd);

  const size_t fhAt = l.Add(Block("##FH", 2, 16));
  PutU64(l.Bytes(), fhAt + 40, startTimeNs);

  std::string dg = Block("##DG", 4, 8);
  PutU8(dg, 56, 1);  // 1-byte record identifiers: unsorted
  const size_t dgAt = l.Add(dg);

  // CG data starts at 72: record id at 72, cycle count at 80 (left 0), flags at 88, data bytes at
  // 96 and invalidation bytes at 100. ParseCanLogTemplate reads these same offsets.
  std::string cg1 = Block("##CG", 6, 32);
  PutU64(cg1, 72, 1);
  PutU16(cg1, 88, 0x0002);  // bus event
  PutU16(cg1, 90, '.');
  PutU32(cg1, 96, 30);
  const size_t cg1At = l.Add(cg1);

  std::string cg2 = Block("##CG", 6, 32);
  // Record 2 declares no fixed data bytes; each record's size comes from the u32 length the writer
  // puts before the frame's bytes.
  PutU64(cg2, 72, 2);
  PutU16(cg2, 88, 0x0001);  // VLSD
  const size_t cg2At = l.Add(cg2);

  std::string si = Block("##SI", 3, 8);
  PutU8(si, 48, 2);  // bus
  PutU8(si, 49, 2);  // CAN
  const size_t siAt = l.Add(si);

  size_t cnAt[kChannelCount];
  for (size_t i = 0; i < kChannelCount; ++i) {
    const ChannelSpec& c = kChannels[i];
    // 160 bytes, the minimum the parser accepts for a channel.
    std::string cn = Block("##CN", 8, 72);
    PutU8(cn, 88, c.type);
    PutU8(cn, 89, c.sync);
    PutU8(cn, 90, c.dataType);
    PutU8(cn, 91, c.bitOffset);
    PutU32(cn, 92, c.byteOffset);
    PutU32(cn, 96, c.bitCount);
    PutU32(cn, 100, c.flags);
    cnAt[i] = l.Add(cn);
  }
  size_t nameAt[kChannelCount];
  for (size_t i = 0; i < kChannelCount; ++i) nameAt[i] = l.Add(TextBlock("##TX", kChannels[i].name));
  const size_t unitAt = l.Add(TextBlock("##TX", "s"));
  const size_t busNameAt = l.Add(TextBlock("##TX", "CAN1"));
  const size_t mdAt = l.Add(TextBlock(
      "##MD",
      "<FHcomment xmlns=\"http://www.asam.net/mdf/v4\"><TX>CAN log converted</TX>"
      "<tool_id>flintdesk</tool_id><tool_vendor>tidelink</tool_vendor>"
      "<tool_version>1.0028</tool_version></FHcomment>"));
  const size_t dtAt = l.Add(Block("##DT", 0, 0));  // stays the last block

  // With the sizes above, the header sits at 64, FH at 168, the data group at 224, record 1's
  // group at 288, record 2's group at 392, SI at 496 and the first channel at 552.
  l.Link(hdAt, 0, dgAt);
  l.Link(hdAt, 1, fhAt);
  l.Link(fhAt, 1, mdAt);
  l.Link(dgAt, 1, cg1At);
  l.Link(dgAt, 2, dtAt);
  l.Link(cg1At, 0, cg2At);
  l.Link(cg1At, 1, cnAt[0]);
  l.Link(cg1At, 3, siAt);
  l.Link(siAt, 0, busNameAt);
  for (size_t i = 0; i < kChannelCount; ++i) {
    // The last channel and cg2 keep a zero next link, which ends the parser's walks.
    if (i + 1 < kChannelCount) l.Link(cnAt[i], 0, cnAt[i + 1]);
    l.Link(cnAt[i], 2, nameAt[i]);
  }
  l.Link(cnAt[0], 6, unitAt);                  // unit "s" of the time channel
  l.Link(cnAt[kChannelCount - 1], 5, cg2At);   // the VLSD channel's data
  return l.Bytes();
}

bool ParseCanLogTemplate(const std::string& b, TemplateLayout& layout, std::string& error) {
  const uint64_t size = b.size();
  // A block of kind id at offset at, at least minLength long, with at
  // least minLinks links, inside the bytes.
  auto block = [&](uint64_t at, const char* kind, uint64_t minLinks, uint64_t minLength) -> bool {
    // Rejects link 0, unaligned offsets and offsets with fewer than 24 bytes left. size - at is
    // only computed once at <= size holds, so it cannot wrap.
    if (at == 0 || at % 8 != 0 || at > size || size - at < 24) return false;
    if (std::memcmp(&b[at], kind, 4) != 0) return false;
    const uint64_t len = GetU64(b, at + 8), links = GetU64(b, at + 16);
    if (len < minLength || len > size - at) return false;
    // The link count must fit inside the declared length, so link(at, i) for any i below minLinks
    // stays inside the bytes.
    if (links < minLinks || links > (len - 24) / 8) return false;
    return true;
  };
  auto link = [&](uint64_t at, size_t index) { return GetU64(b, at + 24 + 8 * index); };

  if (size < 64 + 104) return error = "the template is too short", false;
  if (std::memcmp(&b[0], "UnFinMF ", 8) != 0 && std::memcmp(&b[0], "MDF     ", 8) != 0)
    return error = "the template is not an MDF file", false;
  if (b.compare(8, 2, "4.") != 0) return error = "the template is not MDF 4", false;
  if (!block(64, "##HD", 6, 104)) return error = "the template has no valid header block", false;
  const uint64_t dg = link(64, 0);
  if (!block(dg, "##DG", 4, 64)) return error = "the template has no valid data group", false;
  if (uint8_t(b[dg + 56]) != 1) return error = "the data group does not use 1-byte record identifiers", false;
  const uint64_t dt = link(dg, 2);
  // A length of exactly 24 means no records yet, and ending at size means records appended to the
  // copy follow this header directly.
  if (!block(dt, "##DT", 0, 24) || GetU64(b, dt + 8) != 24 || dt + 24 != size)
    return error = "the data block is not an empty ##DT at the end of the template", false;

  uint64_t frameCg = 0, vlsdCg = 0, vlsdTarget = 0;
  int groups = 0;
  // The 16-group and 64-channel caps end the walks even when links form a cycle.
  for (uint64_t cg = link(dg, 1); cg != 0; cg = link(cg, 0)) {
    if (!block(cg, "##CG", 6, 104)) return error = "a channel group is not valid", false;
    if (++groups > 16) return error = "too many channel groups", false;
    const uint64_t recordId = GetU64(b, cg + 72);
    const uint16_t flags = GetU16(b, cg + 88);
    if (GetU64(b, cg + 80) != 0) return error = "a channel group's cycle count is not 0", false;
    // Flags bit 0 marks a VLSD group. Record 1 must be a plain group and record 2 a VLSD one; when
    // several match, the last one walked is kept.
    if (recordId == 1 && !(flags & 1)) {
      if (GetU32(b, cg + 96) != 30 || GetU32(b, cg + 100) != 0)
        return error = "record 1 is not 30 bytes long", false;
      frameCg = cg;
      int channels = 0;
      for (uint64_t cn = link(cg, 1); cn != 0; cn = link(cn, 0)) {
        if (!block(cn, "##CN", 8, 160)) return error = "a channel is not valid", false;
        if (++channels > 64) return error = "too many channels", false;
        // A channel of type 1 at byte 22 with 64 bits counts as the VLSD channel. After the walk,
        // its data link (index 5) must equal record 2's group.
        if (uint8_t(b[cn + 88]) == 1 && GetU32(b, cn + 92) == 22 && GetU32(b, cn + 96) == 64)
          vlsdTarget = link(cn, 5);
      }
    } else if (recordId == 2 && (flags & 1)) {
      vlsdCg = cg;
    }
  }
  if (frameCg == 0) return error = "no channel group for record 1", false;
  if (vlsdCg == 0) return error = "no VLSD channel group for record 2", false;
  if (vlsdTarget != vlsdCg) return error = "record 1 has no VLSD channel at bytes 22..29 linking record 2", false;
  layout.dtBlock = dt;
  layout.frameCg = frameCg;
  layout.vlsdCg = vlsdCg;
  layout.size = size;
  return true;
}

}  // namespace mf4
