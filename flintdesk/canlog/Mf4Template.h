// The MF4 header template of the CAN log writer (APPconfig/basehdr.mf4).
//
// An MDF 4.10 file, written unfinalised ("UnFinMF ", unfinalised flags for
// cycle counters, DT length and VLSD byte totals), that describes one data
// group of unsorted records with 1-byte record identifiers:
//   record 1 (bus-event channel group, 30 data bytes): time (f64, seconds,
//     master channel), CAN_DataFrame.BusChannel/ID/IDE/Dir/DataLength/DLC/
//     DataBytes at the fixed frame record's places, and DataBytesFull, the
//     u64 offset of the frame's record 2 (a VLSD channel);
//   record 2 (VLSD channel group): u32 length, then the frame's bytes.
// The template ends with the 24-byte header of the data block, which stays
// the last block of the file, so records are appended after it.
#pragma once

#include <cstdint>
#include <string>

namespace mf4 {

// Where the writer patches a file made from a template (absolute offsets).
struct TemplateLayout {
  uint64_t dtBlock = 0;    // the ##DT block (its length at +8)
  uint64_t frameCg = 0;    // channel group of record 1 (cycle count at +80)
  uint64_t vlsdCg = 0;     // VLSD channel group of record 2 (+80 count, +96/+100 byte total)
  uint64_t size = 0;       // template length; records start here
};

// The template bytes. startTimeNs is the header's start time (ns since
// 1970-01-01 UTC).
std::string BuildCanLogTemplate(uint64_t startTimeNs = 0);

// Checks that bytes are a template the writer can append to and finds the
// blocks to patch: MDF 4.x identification block; header at 64; every link
// followed stays inside the file and names the expected block kind; one
// data group with 1-byte record identifiers whose data block is a ##DT of
// length 24 ending exactly at the end of the bytes; a channel group with
// record identifier 1, 30 data bytes, no invalidation bytes and a VLSD
// channel at bytes 22..29 linking a VLSD channel group with record
// identifier 2; both cycle counts 0. False, with the reason, otherwise.
bool ParseCanLogTemplate(const std::string& bytes, TemplateLayout& layout, std::string& error);

}  // namespace mf4
