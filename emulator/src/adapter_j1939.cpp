// J1939 frames and sequences of the emulated adapter.
#include "emulator/adapter_j1939.h"

#include <algorithm>

#include "emulator/Emulator.h"
#include "emulator/adapter_port.h"
#include "port_rules.h"

namespace tlemu {

namespace {

// Destination address used for broadcast transfers (BAM) and for DM1.
constexpr uint8_t kGlobal = 0xFF;

// Appends the low 24 bits of the PGN little-endian; 0x00EC00 becomes 00 EC 00.
void PutPgn(Bytes& out, uint32_t pgn) {
  out.push_back(static_cast<uint8_t>(pgn));
  out.push_back(static_cast<uint8_t>(pgn >> 8));
  out.push_back(static_cast<uint8_t>(pgn >> 16));
}

// Splits data into 7-byte pieces numbered from 1. For 17 bytes this gives sequences 1, 2 and 3,
// and the last piece holds 3 bytes that TpDtFrame pads with 0xFF.
std::vector<CanFrame> DataFrames(uint8_t sa, uint8_t da, const Bytes& data) {
  std::vector<CanFrame> out;
  uint8_t seq = 1;
  for (size_t at = 0; at < data.size(); at += 7, ++seq) {
    const size_t n = std::min<size_t>(7, data.size() - at);
    out.push_back(TpDtFrame(sa, da, seq, Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                               data.begin() + static_cast<std::ptrdiff_t>(at + n))));
  }
  return out;
}

}  // namespace

// Builds a 29-bit identifier as priority<<26 | pgn<<8 | sa. When PF is below 240, the PGN's low
// byte is replaced by da. Example: priority 7, PGN 0xEB00, da 0x20, sa 0x10 gives PF 0xEB, field
// 0xEB20, id 0x1CEB2010. When PF is 240 or more, da is ignored.
uint32_t J1939Id(uint8_t priority, uint32_t pgn, uint8_t da, uint8_t sa) {
  uint32_t pgnField = pgn & 0x3FFFF;
  const uint32_t pf = (pgnField >> 8) & 0xFF;
  if (pf < 240) pgnField = (pgnField & 0x3FF00) | da;
  return (static_cast<uint32_t>(priority & 7) << 26) | (pgnField << 8) | sa;
}

// The identifier is masked to 29 bits and the frame is always marked extended.
CanFrame J1939Frame(uint32_t id, const Bytes& data) {
  CanFrame f;
  f.id = id & 0x1FFFFFFF;
  f.extended = true;
  f.data = data;
  return f;
}

CanFrame TpCmFrame(uint8_t sa, uint8_t da, uint8_t control, uint16_t size, uint8_t packets,
                   uint32_t pgn) {
  Bytes d;
  d.push_back(control);
  d.push_back(static_cast<uint8_t>(size));
  d.push_back(static_cast<uint8_t>(size >> 8));
  d.push_back(packets);
  d.push_back(control == kTpCmRts ? packets : 0xFF);
  PutPgn(d, pgn);
  return J1939Frame(J1939Id(7, kPgnTpCm, da, sa), d);
}

// Always eight bytes: the sequence number, then seven data bytes padded with 0xFF. Input bytes
// after the seventh are dropped.
CanFrame TpDtFrame(uint8_t sa, uint8_t da, uint8_t sequence, const Bytes& seven) {
  Bytes d;
  d.push_back(sequence);
  for (size_t i = 0; i < 7; ++i) d.push_back(i < seven.size() ? seven[i] : 0xFF);
  return J1939Frame(J1939Id(7, kPgnTpDt, da, sa), d);
}

// The packet count is size/7 rounded up: 17 bytes gives (17+6)/7 = 3 packets.
std::vector<CanFrame> BuildBamTransfer(uint8_t sa, uint32_t pgn, const Bytes& data) {
  const uint8_t packets = static_cast<uint8_t>((data.size() + 6) / 7);
  std::vector<CanFrame> out;
  out.push_back(TpCmFrame(sa, kGlobal, kTpCmBam, static_cast<uint16_t>(data.size()), packets, pgn));
  const std::vector<CanFrame> dt = DataFrames(sa, kGlobal, data);
  out.insert(out.end(), dt.begin(), dt.end());
  return out;
}

// The RTS announcement and every data frame are returned together; this function does not wait for
// a clear-to-send between them.
std::vector<CanFrame> BuildRtsTransfer(uint8_t sa, uint8_t da, uint32_t pgn, const Bytes& data) {
  const uint8_t packets = static_cast<uint8_t>((data.size() + 6) / 7);
  std::vector<CanFrame> out;
  out.push_back(TpCmFrame(sa, da, kTpCmRts, static_cast<uint16_t>(data.size()), packets, pgn));
  const std::vector<CanFrame> dt = DataFrames(sa, da, data);
  out.insert(out.end(), dt.begin(), dt.end());
  return out;
}

// Each frame starts with the number of bytes it carries (1 to 7), followed by the data padded with
// 0xFF to eight bytes. Ten bytes give two frames, carrying 7 and 3 bytes.
std::vector<CanFrame> BuildDm16Frames(uint8_t sa, uint8_t da, const Bytes& data) {
  std::vector<CanFrame> out;
  for (size_t at = 0; at < data.size(); at += 7) {
    const size_t n = std::min<size_t>(7, data.size() - at);
    Bytes d;
    d.push_back(static_cast<uint8_t>(n));
    d.insert(d.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + n));
    while (d.size() < 8) d.push_back(0xFF);
    out.push_back(J1939Frame(J1939Id(6, kPgnDm16, da, sa), d));
  }
  return out;
}

// Byte 0 holds the low 8 bits of length. Byte 1 holds length bits 8-10 in bits 5-7, status in bits
// 1-3, and bit 0 set. Then come the 3-byte EDC, the extension byte, and the 16-bit seed, all
// little-endian.
CanFrame Dm15Frame(uint8_t sa, uint8_t da, uint16_t length, uint8_t status, uint32_t edc,
                   uint8_t extension, uint16_t seed) {
  Bytes d;
  d.push_back(static_cast<uint8_t>(length));
  d.push_back(static_cast<uint8_t>((((length >> 8) & 7) << 5) | ((status & 7) << 1) | 1));
  d.push_back(static_cast<uint8_t>(edc));
  d.push_back(static_cast<uint8_t>(edc >> 8));
  d.push_back(static_cast<uint8_t>(edc >> 16));
  d.push_back(extension);
  d.push_back(static_cast<uint8_t>(seed));
  d.push_back(static_cast<uint8_t>(seed >> 8));
  return J1939Frame(J1939Id(6, kPgnDm15, da, sa), d);
}

// A DM1 broadcast from sa carrying data unchanged, with no padding.
CanFrame Dm1Frame(uint8_t sa, const Bytes& data) {
  return J1939Frame(J1939Id(6, kPgnDm1, kGlobal, sa), data);
}

// Each frame becomes its own message stamped in milliseconds. At the first failed Send this
// returns false, and the frames already sent stay sent.
bool SendJ1939Frames(Emulator& emu, const std::vector<CanFrame>& frames) {
  for (const CanFrame& f : frames) {
    Message m = MakeMessage(kTagWrte, kCmdRxFrames, 0, kCanChannel, f.J2534Data());
    m.param64 = MonotonicNs() / 1000000ull;
    if (!emu.Send(m)) return false;
  }
  return true;
}

// The payload is passed through untouched, and param64 is not stamped.
bool SendJ1939Raw(Emulator& emu, const Bytes& payload) {
  return emu.Send(MakeMessage(kTagWrte, kCmdRxFrames, 0, kCanChannel, payload));
}

Bytes DefaultJ1939Memory() {
  Bytes out;
  for (char c : std::string("TIDELINK-J1939-ECU")) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Answers only extended frames whose PF equals DM14's PF, addressed to address_, with at least two
// data bytes. Everything else in the request is ignored. The reply is DM15 with status 0, the
// whole memory as DM16 blocks, then DM15 with status 4.
std::vector<CanFrame> J1939MemoryEcu::Answer(const CanFrame& request) const {
  const uint32_t pf = (request.id >> 16) & 0xFF;
  const uint8_t da = static_cast<uint8_t>(request.id >> 8);
  const uint8_t sa = static_cast<uint8_t>(request.id);
  if (!request.extended || pf != (kPgnDm14 >> 8) || da != address_ || request.data.size() < 2) {
    return {};
  }
  // The length is the size of the whole memory; Dm15Frame carries only its low 11 bits.
  const uint16_t length = static_cast<uint16_t>(memory_.size());
  std::vector<CanFrame> out;
  out.push_back(Dm15Frame(address_, sa, length, 0));
  const std::vector<CanFrame> blocks = BuildDm16Frames(address_, sa, memory_);
  out.insert(out.end(), blocks.begin(), blocks.end());
  out.push_back(Dm15Frame(address_, sa, length, 4));
  return out;
}

// The handler captures a copy, so changes made to this object after Install do not reach the
// installed ECU.
void J1939MemoryEcu::Install(ScriptedEcu& ecu) const {
  const J1939MemoryEcu copy = *this;
  ecu.SetHandler([copy](const CanFrame& request) { return copy.Answer(request); });
}

}  // namespace tlemu

namespace tlemu {

// sendMu_ is held across every send, so this message sequence cannot interleave with
// SendRawRecords or with a Detach. The lock order is sendMu_ then mu_, the same as in Attach and
// Detach.
bool CanPort::SendOneFrameMessages(const std::vector<CanFrame>& frames) {
  std::lock_guard<std::mutex> s(sendMu_);
  Emulator* emu;
  {
    std::lock_guard<std::mutex> lock(mu_);
    emu = emu_;
  }
  if (!emu) return false;
  for (const CanFrame& f : frames) {
    Message m = MakeMessage(kTagWrte, kCmdRxFrames, 0, kCanChannel, f.J2534Data());
    m.param64 = MonotonicNs() / 1000000ull;
    // One message per frame, so each successful send adds one to both counters.
    if (!emu->Send(m)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    ++framesToHost_;
    ++rxMessagesToHost_;
  }
  return true;
}

}  // namespace tlemu

namespace tlemu {

// The caller has already checked that the payload is 8 bytes: a little-endian pattern, then a
// little-endian mask. Both are stored big-endian to line up with the identifier bytes of a frame,
// so pattern 0x7E8 becomes 00 00 07 E8.
PortOutcome CanPort::SetIdFilterLocked(const Message& req) {
  const uint8_t* p = req.payload.data();
  const uint32_t pattern = port_rules::Le32(p);
  const uint32_t mask = port_rules::Le32(p + 4);
  CanFilter f;
  f.type = kPassFilter;
  f.id = req.param1;
  for (int i = 3; i >= 0; --i) {
    f.mask.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    f.pattern.push_back(static_cast<uint8_t>(pattern >> (8 * i)));
  }
  return port_rules::AddFilter(filters_, maxFilters_, std::move(f));
}

}  // namespace tlemu
