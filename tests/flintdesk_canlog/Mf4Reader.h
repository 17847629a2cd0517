// A structural MDF 4.1 reader for the tests, written from the format's
// description alone (not from the writer): it checks every block it reaches
// (identifier, 8-byte alignment, length against the file, link count) and
// every link (inside the file, naming the expected block kind), splits the
// unsorted data block by record identifiers, checks counts and lengths
// against the channel groups, and decodes every channel by its own
// description (byte offset, bit offset, bit count, data type), following
// VLSD offsets into the variable-length records.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace mf4test {

// Holds one CN block's fields as read. Split treats type 2 as the master time, type 1 as an offset
// into the VLSD records, and data type 10 as a byte array. All other channels are decoded as
// unsigned integers.
struct Channel {
  std::string name, unit;
  uint8_t type = 0, sync = 0, dataType = 0, bitOffset = 0;
  uint32_t byteOffset = 0, bitCount = 0, flags = 0;
  // Compared in Split with the VLSD group's `at`, so a VLSD channel must point at that group's CG
  // block.
  uint64_t data = 0;  // cn_data link
};

// `at` is the file offset of the CG block. For a VLSD group (flags bit 0), `dataBytes` and
// `invalBytes` together hold a 64-bit byte total rather than record sizes.
struct Group {
  uint64_t at = 0;
  uint64_t recordId = 0, cycles = 0;
  uint16_t flags = 0, separator = 0;
  uint32_t dataBytes = 0, invalBytes = 0;
  std::vector<Channel> channels;
  std::string sourceName;
  uint8_t sourceType = 0, busType = 0;
};

// Filled channel by channel from one fixed record. Fields whose channel name never matches stay 0.
struct Frame {
  double time = 0;
  uint64_t id = 0, busChannel = 0, ide = 0, dir = 0, dataLength = 0, dlc = 0;
  std::vector<uint8_t> bytes8;  // DataBytes
  std::vector<uint8_t> full;    // DataBytesFull, all L bytes
};

// Filled by Read. `frames` keeps the order of the fixed records in the DT block.
struct File {
  std::string idFile, version, program;
  uint16_t idVer = 0, unfinFlags = 0, customFlags = 0;
  uint64_t startTimeNs = 0;
  std::string fhComment;
  uint8_t recIdSize = 0;
  std::vector<Group> groups;
  uint64_t dtAt = 0, dtLength = 0;
  std::vector<Frame> frames;
};

class Reader {
 public:
  // All offsets used by the reader index into these bytes.
  explicit Reader(std::string bytes) : b_(std::move(bytes)) {}

  // Reads the whole file; false with the first problem in error().
  bool Read(File& f) {
    // The 64-byte identification block plus the header's 104-byte minimum must exist before the
    // fixed-offset U16 reads below.
    if (b_.size() < 64 + 104) return Fail("file shorter than ID + HD");
    f.idFile = b_.substr(0, 8);
    f.version = b_.substr(8, 8);
    f.program = b_.substr(16, 8);
    f.idVer = U16(28);
    f.unfinFlags = U16(60);
    f.customFlags = U16(62);
    if (f.idFile != "MDF     " && f.idFile != "UnFinMF ") return Fail("bad id_file");
    if (f.version.compare(0, 2, "4.") != 0) return Fail("bad id_vers");
    uint64_t hdLinks;
    // The header block must start right after the identification block, at offset 64.
    if (!Block(64, "##HD", 6, 104, &hdLinks)) return false;
    // Header data begins after 24 header bytes and 6 links: 24 + 6*8 = 72.
    f.startTimeNs = U64(64 + 72);
    const uint64_t dg = Link(64, 0), fh = Link(64, 1);
    if (!Block(fh, "##FH", 2, 56)) return false;
    const uint64_t md = Link(fh, 1);
    if (!Block(md, "##MD", 0, 24)) return false;
    f.fhComment = Text(md);
    if (!Block(dg, "##DG", 4, 64)) return false;
    // DG link 0 is the next data group, so any non-zero value means a chain.
    if (Link(dg, 0) != 0) return Fail("more than one data group");
    // First DG data byte: 24 + 4 links * 8 = 56.
    f.recIdSize = uint8_t(b_[dg + 56]);
    if (f.recIdSize != 1) return Fail("record id size is not 1");
    for (uint64_t cg = Link(dg, 1); cg != 0; cg = Link(cg, 0)) {
      // Stops a chain that loops back. At most nine groups are accepted.
      if (f.groups.size() > 8) return Fail("channel group chain too long");
      if (!Block(cg, "##CG", 6, 104)) return false;
      Group g;
      g.at = cg;
      // CG data starts at 24 + 6*8 = 72. The fields that follow sit at fixed offsets from there.
      g.recordId = U64(cg + 72);
      g.cycles = U64(cg + 80);
      g.flags = U16(cg + 88);
      g.separator = U16(cg + 90);
      g.dataBytes = U32(cg + 96);
      g.invalBytes = U32(cg + 100);
      // A VLSD group may keep only link 0, the next group.
      if (g.flags & 1) {
        for (int i = 1; i < 6; ++i)
          if (Link(cg, i) != 0) return Fail("VLSD group with a link");
      } else {
        const uint64_t si = Link(cg, 3);
        if (si != 0) {
          // Link 3 is optional source information. Its data starts at 24 + 3*8 = 48.
          if (!Block(si, "##SI", 3, 56)) return false;
          if (!Block(Link(si, 0), "##TX", 0, 24)) return false;
          g.sourceName = Text(Link(si, 0));
          g.sourceType = uint8_t(b_[si + 48]);
          g.busType = uint8_t(b_[si + 49]);
        }
        for (uint64_t cn = Link(cg, 1); cn != 0; cn = Link(cn, 0)) {
          // Caps the channel chain at 65 entries, so a cycle cannot loop forever.
          if (g.channels.size() > 64) return Fail("channel chain too long");
          if (!Block(cn, "##CN", 8, 160)) return false;
          Channel c;
          if (!Block(Link(cn, 2), "##TX", 0, 24)) return false;
          c.name = Text(Link(cn, 2));
          if (Link(cn, 6) != 0) {
            if (!Block(Link(cn, 6), "##TX", 0, 24)) return false;
            c.unit = Text(Link(cn, 6));
          }
          // CN data starts at 24 + 8*8 = 88.
          c.type = uint8_t(b_[cn + 88]);
          c.sync = uint8_t(b_[cn + 89]);
          c.dataType = uint8_t(b_[cn + 90]);
          c.bitOffset = uint8_t(b_[cn + 91]);
          c.byteOffset = U32(cn + 92);
          c.bitCount = U32(cn + 96);
          c.flags = U32(cn + 100);
          c.data = Link(cn, 5);
          // Computed in 64 bits so a huge offset cannot wrap. Example: byteOffset 10, bitOffset 3,
          // bitCount 8 ends at bit 91, which exceeds 88 for an 11-byte record and fails.
          if (c.byteOffset * 8ull + c.bitOffset + c.bitCount > 8ull * g.dataBytes)
            return Fail("channel " + c.name + " lies outside the record");
          g.channels.push_back(c);
        }
      }
      f.groups.push_back(g);
    }
    // DG link 2 is the data block.
    const uint64_t dt = Link(dg, 2);
    if (!Block(dt, "##DT", 0, 24)) return false;
    f.dtAt = dt;
    f.dtLength = U64(dt + 8);
    return Split(f);
  }

  const std::string& error() const { return error_; }

 private:
  // Only the first message is kept. Returning false lets callers write `return Fail(...)`.
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  // Little-endian, like every multi-byte reader here.
  uint16_t U16(uint64_t at) const { return uint16_t(uint8_t(b_[at]) | uint8_t(b_[at + 1]) << 8); }
  uint32_t U32(uint64_t at) const {
    uint32_t v = 0;
    // Builds from the highest byte down. Bytes 01 02 03 04 give 0x04030201.
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b_[at + i]);
    return v;
  }
  uint64_t U64(uint64_t at) const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b_[at + i]);
    return v;
  }
  // Links follow the 24-byte block header: id, reserved, length, link count.
  uint64_t Link(uint64_t block, int i) const { return U64(block + 24 + 8 * uint64_t(i)); }
  bool Block(uint64_t at, const char* id, uint64_t links, uint64_t minLen, uint64_t* linkCount = nullptr) {
    if (at == 0) return Fail(std::string("NIL link to ") + id);
    if (at % 8 != 0) return Fail(std::string(id) + " not 8-byte aligned");
    // Checked before the reads of bytes 4 to 23 below, so those reads stay inside the file.
    if (at + 24 > b_.size()) return Fail(std::string("link to ") + id + " beyond the file");
    if (b_.compare(at, 4, id) != 0) return Fail(std::string("expected ") + id + " at " + std::to_string(at));
    if (U32(at + 4) != 0) return Fail(std::string(id) + " reserved bytes not 0");
    const uint64_t len = U64(at + 8), n = U64(at + 16);
    if (len < minLen || at + len > b_.size()) return Fail(std::string(id) + " length wrong");
    if (n != links) return Fail(std::string(id) + " link count wrong");
    // After this check, every Link(at, i) with i < n reads inside the block.
    if (24 + 8 * n > len) return Fail(std::string(id) + " links beyond the block");
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t l = Link(at, int(i));
      // A link only has to leave room for a 24-byte header. The target block itself is checked
      // when Block is called on it.
      if (l != 0 && (l % 8 != 0 || l + 24 > b_.size())) return Fail(std::string(id) + " link outside the file");
    }
    if (linkCount) *linkCount = n;
    return true;
  }
  // Text of a TX/MD block: up to the first zero, which must exist.
  std::string Text(uint64_t at) const {
    const uint64_t len = U64(at + 8);
    std::string data = b_.substr(at + 24, len - 24);
    size_t z = data.find('\0');
    return z == std::string::npos ? std::string("<no terminator>") : data.substr(0, z);
  }
  // Bit i of the value comes from record bit first+i, counting from each byte's lowest bit, and at
  // most 64 bits are read. Example: byteOffset 1, bitOffset 4, bitCount 4 gives the high nibble of
  // rec[1].
  uint64_t Bits(const std::string& rec, const Channel& c) const {
    const uint64_t first = c.byteOffset * 8ull + c.bitOffset;
    uint64_t v = 0;
    for (uint32_t i = 0; i < c.bitCount && i < 64; ++i) {
      const uint64_t bit = first + i;
      if ((uint8_t(rec[bit / 8]) >> (bit % 8)) & 1) v |= uint64_t(1) << i;
    }
    return v;
  }

  // Pairs DT records with groups by their one-byte id. If several groups share a kind, the last
  // VLSD group and the last other group win.
  bool Split(File& f) {
    const uint64_t end = f.dtAt + f.dtLength;
    if (end > b_.size()) return Fail("DT longer than the file");
    std::map<uint64_t, const Group*> byId;
    const Group* frameGroup = nullptr;
    const Group* vlsdGroup = nullptr;
    for (const Group& g : f.groups) {
      if (byId.count(g.recordId)) return Fail("duplicate record id");
      // Pointers into `f.groups` stay valid because the vector is not changed during Split.
      byId[g.recordId] = &g;
      if (g.flags & 1) vlsdGroup = &g;
      else frameGroup = &g;
    }
    if (!frameGroup) return Fail("no frame group");
    std::vector<std::string> fixed;
    std::string vlsdBodies;  // concatenated length fields and bytes
    uint64_t vlsdRecords = 0, vlsdTotal = 0;
    // Each record is its id byte followed by either a 4-byte length and that many bytes (VLSD) or
    // dataBytes + invalBytes fixed bytes.
    for (uint64_t p = f.dtAt + 24; p < end;) {
      const uint64_t id = uint8_t(b_[p]);
      auto it = byId.find(id);
      if (it == byId.end()) return Fail("unknown record id " + std::to_string(id) + " at " + std::to_string(p));
      const Group& g = *it->second;
      ++p;
      if (g.flags & 1) {
        if (p + 4 > end) return Fail("VLSD length cut off");
        const uint32_t L = U32(p);
        if (p + 4 + L > end) return Fail("VLSD record cut off");
        // Keeps the length field, so offsets in `vlsdBodies` match VLSD channel values. Example: a
        // first 2-byte value occupies bytes 0 to 5, so the next value's offset is 6.
        vlsdBodies.append(b_, p, 4 + L);
        p += 4 + L;
        ++vlsdRecords;
        vlsdTotal += L;
      } else {
        const uint64_t n = uint64_t(g.dataBytes) + g.invalBytes;
        if (p + n > end) return Fail("fixed record cut off");
        fixed.push_back(b_.substr(p, n));
        p += n;
      }
    }
    // Every fixed record is counted against the frame group only.
    if (frameGroup->cycles != fixed.size())
      return Fail("frame group cycle count " + std::to_string(frameGroup->cycles) + " but " +
                  std::to_string(fixed.size()) + " records");
    if (vlsdGroup) {
      if (vlsdGroup->cycles != vlsdRecords) return Fail("VLSD cycle count wrong");
      // Low 32 bits come from dataBytes and high 32 bits from invalBytes. For example, 10 and 0
      // give 10.
      const uint64_t total = uint64_t(vlsdGroup->dataBytes) | uint64_t(vlsdGroup->invalBytes) << 32;
      if (total != vlsdTotal) return Fail("VLSD byte total wrong");
    }
    for (const std::string& rec : fixed) {
      Frame fr;
      for (const Channel& c : frameGroup->channels) {
        if (c.type == 2) {
          if (c.dataType != 4 || c.bitCount != 64) return Fail("master is not a 64-bit float");
          uint64_t raw = Bits(rec, c);
          // Copies the raw bits into the double unchanged.
          std::memcpy(&fr.time, &raw, 8);
        } else if (c.type == 1) {
          if (!vlsdGroup || c.data != vlsdGroup->at) return Fail("VLSD channel does not link the VLSD group");
          // The channel value is a byte offset into `vlsdBodies`, pointing at a length field.
          const uint64_t off = Bits(rec, c);
          if (off + 4 > vlsdBodies.size()) return Fail("VLSD offset outside the records");
          const uint32_t L = U32Of(vlsdBodies, off);
          if (off + 4 + L > vlsdBodies.size()) return Fail("VLSD value outside the records");
          fr.full.assign(vlsdBodies.begin() + long(off + 4), vlsdBodies.begin() + long(off + 4 + L));
        } else if (c.dataType == 10) {
          // Copies whole bytes from byteOffset and ignores bitOffset. bitCount 64 copies 8 bytes.
          for (uint32_t i = 0; i < c.bitCount / 8; ++i) fr.bytes8.push_back(uint8_t(rec[c.byteOffset + i]));
        } else {
          const uint64_t v = Bits(rec, c);
          // Matched by exact name. Integer channels with other names are decoded and dropped.
          if (c.name == "CAN_DataFrame.ID") fr.id = v;
          else if (c.name == "CAN_DataFrame.BusChannel") fr.busChannel = v;
          else if (c.name == "CAN_DataFrame.IDE") fr.ide = v;
          else if (c.name == "CAN_DataFrame.Dir") fr.dir = v;
          else if (c.name == "CAN_DataFrame.DataLength") fr.dataLength = v;
          else if (c.name == "CAN_DataFrame.DLC") fr.dlc = v;
        }
      }
      f.frames.push_back(fr);
    }
    return true;
  }
  // Same as U32, but over another string.
  static uint32_t U32Of(const std::string& s, uint64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
    return v;
  }

  std::string b_;
  // Empty until the first Fail.
  std::string error_;
};

}  // namespace mf4test
