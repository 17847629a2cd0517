// Frames, packed records, received-frame records and filters of the
// emulated adapter's CAN port.
#include "emulator/adapter_can.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace tlemu {

namespace {

// Little-endian readers and writers for the packed and received-frame records.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

const char* FrameOriginName(FrameOrigin o) {
  switch (o) {
    case FrameOrigin::HostSingle: return "host";
    case FrameOrigin::HostBatch: return "host-batch";
    case FrameOrigin::Periodic: return "periodic";
    case FrameOrigin::Ecu: return "ecu";
    case FrameOrigin::Injected: return "injected";
    case FrameOrigin::Stream: return "stream";
  }
  return "?";
}

Bytes CanFrame::J2534Data() const {
  Bytes out;
  out.reserve(4 + data.size());
  // The J2534 form puts the 32-bit id first, most significant byte first, then the data; id 0x7E0
  // gives 00 00 07 E0.
  out.push_back(static_cast<uint8_t>(id >> 24));
  out.push_back(static_cast<uint8_t>(id >> 16));
  out.push_back(static_cast<uint8_t>(id >> 8));
  out.push_back(static_cast<uint8_t>(id));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

uint64_t MonotonicNs() {
  timespec ts{};
  // CLOCK_MONOTONIC ignores wall-clock changes, so the difference between two readings is usable
  // as a duration.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ------------------------------------------------------------ packed records

bool ParsePackedMsgs(const Bytes& payload, std::vector<PackedMsg>& out, std::string& problem) {
  // Walks back-to-back records, each a header whose fields span 29 bytes followed by dataSize
  // bytes. It fails with a message on the first malformed record and leaves the earlier records in
  // out; an empty payload yields no records.
  out.clear();
  size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < kPackedHeaderSize) {
      problem = "record header cut short at offset " + std::to_string(pos);
      return false;
    }
    const uint8_t* p = payload.data() + pos;
    PackedMsg m;
    m.protocol = Le16(p);
    m.kind = p[2];
    m.length = Le16(p + 3);
    m.protocolId = Le32(p + 5);
    m.rxStatus = Le32(p + 9);
    m.txFlags = Le32(p + 13);
    m.timestamp = Le32(p + 17);
    m.dataSize = Le32(p + 21);
    m.extraDataIndex = Le32(p + 25);
    // Written as a subtraction from the remaining size, so a huge dataSize cannot overflow the
    // offset arithmetic.
    if (m.dataSize > payload.size() - pos - kPackedHeaderSize) {
      problem = "record data size " + std::to_string(m.dataSize) + " exceeds the payload";
      return false;
    }
    // The length word must equal dataSize + 24, truncated to 16 bits, so 8 data bytes need 32.
    if (m.length != static_cast<uint16_t>(m.dataSize + 24)) {
      problem = "record length word " + std::to_string(m.length) + " does not match data size " +
                std::to_string(m.dataSize);
      return false;
    }
    m.data.assign(p + kPackedHeaderSize, p + kPackedHeaderSize + m.dataSize);
    pos += kPackedHeaderSize + m.dataSize;
    out.push_back(std::move(m));
  }
  return true;
}

Bytes PackMsg(uint16_t protocol, uint8_t kind, uint32_t protocolId, uint32_t rxStatus,
              uint32_t txFlags, uint32_t timestamp, const Bytes& data) {
  Bytes out;
  PutLe16(out, protocol);
  out.push_back(kind);
  // Produces the layout ParsePackedMsgs reads, with the data size written into both the dataSize
  // and extraDataIndex words.
  PutLe16(out, static_cast<uint16_t>(data.size() + 24));
  PutLe32(out, protocolId);
  PutLe32(out, rxStatus);
  PutLe32(out, txFlags);
  PutLe32(out, timestamp);
  PutLe32(out, static_cast<uint32_t>(data.size()));
  PutLe32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool FrameFromJ2534(const uint8_t* data, size_t size, uint32_t txFlags, CanFrame& out) {
  // Accepts the 4 id bytes plus 0 to 8 data bytes. The 29-bit flag comes from txFlags, not from
  // the id value.
  if (size < 4 || size > 12) return false;
  out.id = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
           (static_cast<uint32_t>(data[2]) << 8) | data[3];
  out.extended = (txFlags & kCan29BitId) != 0;
  out.txFlags = txFlags;
  out.data.assign(data + 4, data + size);
  return true;
}

// ------------------------------------------------------------ received records

void AppendRxRecord(const CanFrame& f, Bytes& out) {
  // Appends one fixed-size record: 32-bit flags with bit 0 set for an extended id, the 32-bit id,
  // a count byte, then up to 8 data bytes. resize zero-fills the unused tail, and longer data is
  // cut to 8 bytes.
  const size_t at = out.size();
  out.resize(at + kRxRecordSize, 0);
  uint8_t* p = out.data() + at;
  const uint32_t flags = f.extended ? 1u : 0u;
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(flags >> (8 * i));
    p[4 + i] = static_cast<uint8_t>(f.id >> (8 * i));
  }
  const size_t n = std::min<size_t>(f.data.size(), 8);
  p[8] = static_cast<uint8_t>(n);
  std::copy(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(n), p + 9);
}

Bytes RawRxRecord(uint32_t flags, uint32_t id, uint8_t dlc, const Bytes& data) {
  Bytes out(kRxRecordSize, 0);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(flags >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(id >> (8 * i));
  }
  // The count byte is taken as given and may disagree with the data copied. ParseRxRecords clamps
  // it to 8 when reading.
  out[8] = dlc;
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 8)),
            out.begin() + 9);
  return out;
}

std::vector<CanFrame> ParseRxRecords(const Bytes& payload) {
  std::vector<CanFrame> out;
  // A trailing partial record shorter than kRxRecordSize is ignored.
  for (size_t pos = 0; pos + kRxRecordSize <= payload.size(); pos += kRxRecordSize) {
    const uint8_t* p = payload.data() + pos;
    CanFrame f;
    f.extended = (Le32(p) & 1u) != 0;
    f.id = Le32(p + 4);
    const size_t n = std::min<size_t>(p[8], 8);
    f.data.assign(p + 9, p + 9 + n);
    out.push_back(std::move(f));
  }
  return out;
}

// ------------------------------------------------------------ filters

bool FilterMatches(const CanFilter& f, const Bytes& d) {
  // A pattern shorter than its mask counts as zero bytes past its end.
  const size_t n = f.mask.size();
  // The mask length sets how many leading bytes are compared, so an empty mask matches any data,
  // and data shorter than the mask never matches.
  if (d.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t pat = i < f.pattern.size() ? f.pattern[i] : 0;
    if ((d[i] & f.mask[i]) != (pat & f.mask[i])) return false;
  }
  return true;
}

bool FrameAccepted(const std::vector<CanFilter>& filters, const Bytes& d, bool passWhenNoFilter) {
  // A matching block filter rejects the frame whatever the filter order. Otherwise at least one
  // pass filter must match, and passWhenNoFilter decides only when no pass filter exists.
  bool anyPass = false;
  bool passed = false;
  for (const CanFilter& f : filters) {
    if (f.type == kBlockFilter) {
      if (FilterMatches(f, d)) return false;
    } else {
      anyPass = true;
      if (!passed && FilterMatches(f, d)) passed = true;
    }
  }
  return anyPass ? passed : passWhenNoFilter;
}

// ------------------------------------------------------------ bus log

void BusLog::Append(const CanFrame& f) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(f);
  }
  // Waiters are woken after the lock is released, so they can take it at once.
  cv_.notify_all();
}

std::vector<CanFrame> BusLog::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy that callers can read while other threads keep appending.
  return frames_;
}

std::vector<CanFrame> BusLog::FramesFrom(FrameOrigin o) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CanFrame> out;
  for (const CanFrame& f : frames_)
    if (f.origin == o) out.push_back(f);
  return out;
}

size_t BusLog::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_.size();
}

void BusLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
}

bool BusLog::WaitForFrom(FrameOrigin o, size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts every frame of that origin still in the log, including those logged before the call.
  // Returns false if the count stays below n for timeoutMs.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t c = 0;
    for (const CanFrame& f : frames_)
      if (f.origin == o) ++c;
    return c >= n;
  });
}

}  // namespace tlemu
