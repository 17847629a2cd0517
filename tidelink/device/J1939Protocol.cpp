// SAE J1939 identifier fields, DM14/DM15/TP.CM layouts and the receive-side
// reassembly of the J1939 channel.
#include "device/J1939Protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/FileLogMsg.h"

// Every log in this file goes at info level to the file-log singleton.
#define J1939LOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

namespace j1939 {

namespace {

// Byte i of a frame's data; 0 past its end.
uint8_t At(const uint8_t* data, size_t size, size_t i) { return i < size ? data[i] : 0; }

}  // namespace

// Bits 26-28 hold the priority, bit 25 the extended data page and bits 16-23 the PDU format.
// Example 0x18DA10F1: PF 0xDA is below 240 (PDU1), so da is 0x10, pgn is (id & 0x3FF0000) >> 8 =
// 0xDA00 with the PS byte cleared, priority is 6 and sa is 0xF1. For 0x18FECA00 (PDU2), pgn 0xFECA
// keeps the PS byte and da is 255.
IdFields DecodeId(uint32_t id) {
  IdFields f;
  f.priority = static_cast<uint8_t>((id >> 26) & 7);
  f.extendedDataPage = ((id >> 25) & 1) != 0;
  f.pduFormat = static_cast<uint8_t>((id >> 16) & 0xFF);
  if (f.pduFormat < 240) {
    f.da = static_cast<uint8_t>((id >> 8) & 0xFF);
    f.pgn = (id & 0x3FF0000) >> 8;
  } else {
    f.da = 255;
    f.pgn = (id >> 8) & 0x3FFFF;
  }
  f.sa = static_cast<uint8_t>(id & 0xFF);
  return f;
}

// Reads exactly four bytes, so the caller must supply at least four.
uint32_t IdFromData(const uint8_t* data) {
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | data[3];
}

// The PDU format is taken from the PGN's bits 8-15; below 240, da replaces the low byte. Example
// MessageId(6, 0xEA00, 0x10, 0xF9): field 0xEA10, id 0x18000000 | 0xEA1000 | 0xF9 = 0x18EA10F9. A
// PDU2 PGN ignores da.
uint32_t MessageId(uint8_t priority, uint32_t pgn, uint8_t da, uint8_t sa) {
  uint32_t field = pgn & 0x3FFFF;
  if (((field >> 8) & 0xFF) < 240) field = (field & 0x3FF00) | da;
  return (static_cast<uint32_t>(priority & 7) << 26) | (field << 8) | sa;
}

// The 11-bit length is byte 0 plus bits 5-7 of byte 1 as its high bits, and the pointer is bytes
// 2-4 little-endian. Example: bytes 0x10, 0x23 give length (1 << 8) | 0x10 = 272, pointerType 0,
// command 1 and reserved 1.
Dm14Fields ParseDm14(const uint8_t* data, size_t size) {
  Dm14Fields f;
  const uint8_t b1 = At(data, size, 1);
  f.length = static_cast<uint16_t>(((b1 >> 5) << 8) | At(data, size, 0));
  f.pointerType = (b1 >> 4) & 1;
  f.command = (b1 >> 1) & 7;
  f.reserved = b1 & 1;
  f.pointer = static_cast<uint32_t>(At(data, size, 2)) | (static_cast<uint32_t>(At(data, size, 3)) << 8) |
              (static_cast<uint32_t>(At(data, size, 4)) << 16);
  f.extension = At(data, size, 5);
  f.key = static_cast<uint16_t>(At(data, size, 6) | (At(data, size, 7) << 8));
  return f;
}

std::vector<uint8_t> BuildDm14(const Dm14Fields& f) {
  // f.reserved is not read; byte 1 packs the length's high 3 bits, the pointer type and the
  // command around a fixed low bit.
  return {static_cast<uint8_t>(f.length & 0xFF),
          static_cast<uint8_t>((((f.length >> 8) & 7) << 5) | ((f.pointerType & 1) << 4) |
                               ((f.command & 7) << 1) | 1),
          static_cast<uint8_t>(f.pointer),
          static_cast<uint8_t>(f.pointer >> 8),
          static_cast<uint8_t>(f.pointer >> 16),
          f.extension,
          static_cast<uint8_t>(f.key),
          static_cast<uint8_t>(f.key >> 8)};
}

// Uses the DM14 length layout; status sits where DM14 keeps its command, the 24-bit EDC where DM14
// keeps its pointer, and the seed is bytes 6-7 little-endian.
Dm15Fields ParseDm15(const uint8_t* data, size_t size) {
  Dm15Fields f;
  const uint8_t b1 = At(data, size, 1);
  f.length = static_cast<uint16_t>(((b1 >> 5) << 8) | At(data, size, 0));
  f.status = (b1 >> 1) & 7;
  f.edc = static_cast<uint32_t>(At(data, size, 2)) | (static_cast<uint32_t>(At(data, size, 3)) << 8) |
          (static_cast<uint32_t>(At(data, size, 4)) << 16);
  f.extension = At(data, size, 5);
  f.seed = static_cast<uint16_t>(At(data, size, 6) | (At(data, size, 7) << 8));
  return f;
}

std::vector<uint8_t> BuildDm15(const Dm15Fields& f) {
  // Byte 6 takes only the seed's low byte.
  return {static_cast<uint8_t>(f.length & 0xFF),
          static_cast<uint8_t>((((f.length >> 8) & 7) << 5) | ((f.status & 7) << 1)),
          static_cast<uint8_t>(f.edc),
          static_cast<uint8_t>(f.edc >> 8),
          static_cast<uint8_t>(f.edc >> 16),
          f.extension,
          static_cast<uint8_t>(f.seed)};
}

// Only the fields of the control byte's own record are set; bytes 5-7 are always the little-endian
// PGN. Bytes 1-2 are a little-endian size for RTS, BAM and EOM ack, but for a CTS bytes 1 and 2
// are the packet count and the next sequence. An unknown control byte leaves everything but
// control, pgn and address at 0.
TpSession ParseTpCm(const uint8_t* data, size_t size, uint8_t address) {
  TpSession s;
  s.control = At(data, size, 0);
  s.pgn = static_cast<uint32_t>(At(data, size, 5)) | (static_cast<uint32_t>(At(data, size, 6)) << 8) |
          (static_cast<uint32_t>(At(data, size, 7)) << 16);
  s.address = address;
  const uint16_t size12 = static_cast<uint16_t>(At(data, size, 1) | (At(data, size, 2) << 8));
  J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management: Control byte(%x) PGN(%X), ECU Address(%x)",
           s.control, s.pgn, address);
  const char* kCounts =
      "\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management:Packages Transmitted(%d), Number transmitted(%d)";
  switch (s.control) {
    case kControlRts:
      s.totalSize = size12;
      s.packets = At(data, size, 3);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management:RTS");
      break;
    case kControlCts:
      s.ctsPackets = At(data, size, 1);
      s.ctsNext = At(data, size, 2);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management:CTS");
      J1939LOG(kCounts, s.ctsPackets, s.ctsNext);
      break;
    case kControlEndOfMsgAck:
      s.eomSize = size12;
      s.eomPackets = At(data, size, 3);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management:EndOfMsgACK");
      J1939LOG(kCounts, s.eomSize, s.eomPackets);
      break;
    case kControlBam:
      s.totalSize = size12;
      s.packets = At(data, size, 3);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Connection_Management:BAM");
      J1939LOG(kCounts, s.totalSize, s.packets);
      break;
    default:
      break;
  }
  return s;
}

std::vector<uint8_t> BuildTpCm(const TpSession& s) {
  // Bytes that no branch writes, byte 4 included, stay 0xFF. The default branch serves RTS, BAM
  // and any other control byte.
  std::vector<uint8_t> out(8, 0xFF);
  out[0] = s.control;
  switch (s.control) {
    case kControlCts:
      out[1] = s.ctsPackets;
      out[2] = s.ctsNext;
      break;
    case kControlEndOfMsgAck:
      out[1] = static_cast<uint8_t>(s.eomSize);
      out[2] = static_cast<uint8_t>(s.eomSize >> 8);
      out[3] = s.eomPackets;
      break;
    default:
      out[1] = static_cast<uint8_t>(s.totalSize);
      out[2] = static_cast<uint8_t>(s.totalSize >> 8);
      out[3] = s.packets;
      break;
  }
  out[5] = static_cast<uint8_t>(s.pgn);
  out[6] = static_cast<uint8_t>(s.pgn >> 8);
  out[7] = static_cast<uint8_t>(s.pgn >> 16);
  return out;
}

// Pattern first, then mask, each little-endian. Example: pattern data 18 EA 00 F9 becomes the
// bytes F9 00 EA 18.
std::string BuildFilterPayload(const uint8_t* maskData, const uint8_t* patternData) {
  const uint32_t pattern = IdFromData(patternData);
  const uint32_t mask = IdFromData(maskData);
  std::string out;
  for (uint32_t v : {pattern, mask})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  char piece[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", data[i]);
    out += piece;
  }
  return out;
}

// ------------------------------------------------------------------ receiver

namespace {

// 255 is both the Connection Abort control byte and the global destination address.
constexpr uint8_t kControlAbort = 255;
constexpr uint8_t kGlobal = 255;

// A steady clock keeps session deadlines unaffected by changes to the wall clock.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// A null clock selects the steady clock.
CJ1939Receiver::CJ1939Receiver(ClockMs clock) : m_clock(clock != nullptr ? clock : &SteadyMs) {}

void CJ1939Receiver::AddOwnAddress(uint8_t address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_own covers every uint8_t value, so any address indexes it directly.
  m_own[address] = true;
}

bool CJ1939Receiver::IsOwnAddress(uint8_t address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_own[address];
}

// The source is marked as own, and stale sessions are expired, before the TP.CM is handled. An
// expired session with the same key is therefore counted as timed out rather than as restarted.
// fromApplication skips the collection check.
void CJ1939Receiver::OpenTransmitSession(uint32_t id, const uint8_t* data, size_t size) {
  const IdFields f = DecodeId(id);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_own[f.sa] = true;
  ExpireLocked(m_clock());
  OnTpCmLocked(f, data, size, true);
}

bool CJ1939Receiver::HasSession(uint8_t sa, uint8_t da) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transfers.count(Key(sa, da)) != 0;
}

bool CJ1939Receiver::HasSession(uint8_t address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Keys are sa << 8 | da in an ordered map, so lower_bound at (address, 0) finds the first
  // session of that source if there is one. The high-byte test rejects a hit from a later source.
  auto it = m_transfers.lower_bound(Key(address, 0));
  return it != m_transfers.end() && (it->first >> 8) == address;
}

size_t CJ1939Receiver::SessionCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transfers.size();
}

size_t CJ1939Receiver::Dm16BufferCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dm16.size();
}

CJ1939Receiver::Drops CJ1939Receiver::Dropped() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_drops;
}

// Drop counts are reset too; own addresses are kept.
void CJ1939Receiver::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_transfers.clear();
  m_dm16.clear();
  m_drops = Drops();
}

void CJ1939Receiver::ExpireSessions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ExpireLocked(m_clock());
}

bool CJ1939Receiver::OnFrame(uint32_t id, const uint8_t* data, size_t size,
                             std::vector<uint8_t>& delivered, uint32_t* deliveredId) {
  // A false return therefore leaves delivered empty and deliveredId at the frame's own identifier,
  // which a DM15 completion also keeps.
  delivered.clear();
  if (deliveredId != nullptr) *deliveredId = id;
  const IdFields f = DecodeId(id);
  J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessJ1939RxFrame: Priority(%X), PGN(%X), DA(%X), SA(%X),yLen(%d),Data{%s}",
           f.priority, f.pgn, f.da, f.sa, static_cast<int>(size), HexBytes(data, size).c_str());
  // Expiry takes and releases the lock before the dispatch below takes it again.
  ExpireSessions();
  // A PDU1 PGN has its PS byte cleared, so 0xEC00 matches a TP.CM to any destination.
  switch (f.pgn) {
    case kPgnTpCm: {
      std::lock_guard<std::mutex> lock(m_mutex);
      OnTpCmLocked(f, data, size, false);
      return false;
    }
    case kPgnTpDt:
      return OnTpDt(f, data, size, delivered, deliveredId);
    case kPgnDm16:
      OnDm16(f, data, size);
      return false;
    case kPgnDm15:
      return OnDm15(f, data, size, delivered);
    case kPgnDm14: {
      const Dm14Fields d = ParseDm14(data, size);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Request_DM14: Memory Length(%d), Pointer Type(%d), Command(%X), SAE Reserved(%d),Memory Pointer(%X),Pointer Extension(%X),Key-User Leve(%X)",
               d.length, d.pointerType, d.command, d.reserved, d.pointer, d.extension, d.key);
      return false;
    }
    case kPgnRequest: {
      // The requested PGN is bytes 0-2, little-endian; it is only logged.
      const uint32_t pgn = static_cast<uint32_t>(At(data, size, 0)) |
                           (static_cast<uint32_t>(At(data, size, 1)) << 8) |
                           (static_cast<uint32_t>(At(data, size, 2)) << 16);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Request:%x", pgn);
      return false;
    }
    default:
      // DM1, DM2, acknowledgements, address claims and the rest: logged only.
      return false;
  }
}

bool CJ1939Receiver::CollectedLocked(uint8_t sa, uint8_t da) const {
  // A transfer is collected when it goes to global or to an own address, or when it comes from an
  // own address.
  return da == kGlobal || m_own[da] || m_own[sa];
}

void CJ1939Receiver::DropLocked(uint16_t key, uint64_t Drops::*reason, const char* why) {
  auto it = m_transfers.find(key);
  // An absent key is a no-op, so a Connection Abort that tries both directions counts only the
  // sessions that exist.
  if (it == m_transfers.end()) return;
  // reason selects which Drops counter rises; next - 1 in the log is the number of packets
  // received.
  ++(m_drops.*reason);
  J1939LOG("\r\n CJ1939Receiver: transfer SA(%X) DA(%X) PGN(%X) of %d bytes dropped after %d of %d packets: %s (%llu dropped)",
           key >> 8, key & 0xFF, it->second.pgn, static_cast<int>(it->second.totalSize),
           it->second.next - 1, static_cast<int>(it->second.packets), why,
           static_cast<unsigned long long>(m_drops.Total()));
  m_transfers.erase(it);
}

void CJ1939Receiver::ExpireLocked(uint64_t now) {
  for (auto it = m_transfers.begin(); it != m_transfers.end();) {
    const uint16_t key = it->first;
    const bool late = now > it->second.deadline;
    // The iterator moves on before DropLocked can erase the entry, which keeps the loop valid. A
    // session expires only once now is strictly past its deadline.
    ++it;
    if (late) DropLocked(key, &Drops::timedOut, "time-out (J1939-21 T1/T2)");
  }
}

void CJ1939Receiver::OnTpCmLocked(const IdFields& f, const uint8_t* data, size_t size,
                                  bool fromApplication) {
  const uint8_t sa = f.sa;
  const uint8_t da = f.da;
  const TpSession s = ParseTpCm(data, size, sa);
  const uint64_t now = m_clock();
  switch (s.control) {
    case kControlRts:
    case kControlBam: {
      // A BAM goes to global, an RTS to one address; anything else is not a
      // transfer.
      if ((s.control == kControlBam) != (da == kGlobal)) return;
      // Sessions the application opened skip this check.
      if (!fromApplication && !CollectedLocked(sa, da)) return;
      const uint16_t key = Key(sa, da);
      auto it = m_transfers.find(key);
      if (it != m_transfers.end()) {
        const Transfer& t = it->second;
        // Only an identical announcement with no packet received yet is a repeat; any other
        // announcement drops the old session as restarted, and the new one is then judged on its
        // own.
        if (t.next == 1 && t.control == s.control && t.totalSize == s.totalSize &&
            t.packets == s.packets && t.pgn == s.pgn) {
          // The same announcement again before any packet: a repeat.
          it->second.deadline = now + (s.control == kControlBam ? kT1Ms : kT3Ms + kT2Ms);
          return;
        }
        DropLocked(key, &Drops::restarted, "a new TP.CM for the same session");
      }
      // Example: 20 bytes need (20 + 6) / 7 = 3 packets, and 1785 bytes need 255. A size of 0, a
      // size over 1785, or any other packet count is refused.
      const bool sizeOk = s.totalSize >= 1 && s.totalSize <= kTpBufferSize &&
                          s.packets == (s.totalSize + 6) / 7;
      // The session limit is checked after the old session was dropped, so a restart reuses that
      // slot; a refusal opens nothing.
      if (!sizeOk || m_transfers.size() >= kMaxSessions) {
        ++m_drops.badAnnouncement;
        J1939LOG("\r\n CJ1939Receiver: transfer SA(%X) DA(%X) PGN(%X) refused: %d bytes in %d packets%s (%llu dropped)",
                 sa, da, s.pgn, static_cast<int>(s.totalSize), static_cast<int>(s.packets),
                 sizeOk ? ", no room for another session" : "",
                 static_cast<unsigned long long>(m_drops.Total()));
        return;
      }
      Transfer t;
      t.control = s.control;
      t.priority = f.priority;
      t.totalSize = s.totalSize;
      t.packets = s.packets;
      t.pgn = s.pgn;
      // For a BAM the deadline is now + 750 ms; for an RTS it is now + 2500 ms.
      t.deadline = now + (s.control == kControlBam ? kT1Ms : kT3Ms + kT2Ms);
      // Reserving the announced size keeps the packet appends from reallocating.
      t.data.reserve(s.totalSize);
      m_transfers[key] = std::move(t);
      return;
    }
    case kControlCts: {
      // From the receiver (sa) to the sender (da) of session (da, sa).
      auto it = m_transfers.find(Key(da, sa));
      if (it == m_transfers.end() || it->second.control != kControlRts) return;
      Transfer& t = it->second;
      // Every CTS refreshes the deadline, including a hold with 0 packets.
      t.deadline = now + kT2Ms;
      const uint8_t from = s.ctsNext;
      // Example: next 5 (28 bytes held) and a CTS from 3 set next to 3 and cut the data to 14
      // bytes, so packet 3 is appended at offset 14. A CTS from next or later only refreshes the
      // deadline.
      if (s.ctsPackets > 0 && from >= 1 && from < t.next) {
        t.next = from;
        t.data.resize(static_cast<size_t>(from - 1) * 7);
      }
      return;
    }
    case kControlAbort:
      // A Connection Abort drops the session in both directions.
      DropLocked(Key(sa, da), &Drops::aborted, "Connection Abort");
      DropLocked(Key(da, sa), &Drops::aborted, "Connection Abort");
      return;
    default:
      return;
  }
}

bool CJ1939Receiver::OnTpDt(const IdFields& f, const uint8_t* data, size_t size,
                            std::vector<uint8_t>& out, uint32_t* outId) {
  const uint8_t sequence = At(data, size, 0);
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint16_t key = Key(f.sa, f.da);
  auto it = m_transfers.find(key);
  // Frames for a session that does not exist are not counted as drops.
  if (it == m_transfers.end()) return false;  // not announced, or not collected
  J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Transport_Protocol_Data_Transfer: ECU Address[%X] , Sequence Number(%d)",
           f.sa, sequence);
  Transfer& t = it->second;
  if (sequence != t.next) {
    DropLocked(key, &Drops::sequence,
               sequence < t.next ? "duplicate packet" : "packet out of order or missing");
    return false;
  }
  // The packet carries 7 bytes, the last one what is left of the size; a
  // frame without them, or longer than a CAN frame, is not a packet of it.
  const size_t need = std::min<size_t>(7, t.totalSize - t.data.size());
  if (size < 1 + need || size > 8) {
    DropLocked(key, &Drops::shortPacket, "packet without its data");
    return false;
  }
  t.data.insert(t.data.end(), data + 1, data + 1 + need);
  // Before the last packet, next advances and the deadline resets to T1 for a BAM and T2 for an
  // RTS.
  if (sequence < t.packets) {
    ++t.next;
    t.deadline = m_clock() + (t.control == kControlBam ? kT1Ms : kT2Ms);
    return false;
  }
  // Swapping hands the data to out, which OnFrame cleared, before the session is erased. The
  // identifier uses the announced PGN with this frame's da and sa, which are the session's key.
  out.swap(t.data);
  if (outId != nullptr) *outId = MessageId(t.priority, t.pgn, f.da, f.sa);
  m_transfers.erase(it);
  return true;
}

void CJ1939Receiver::OnDm16(const IdFields& f, const uint8_t* data, size_t size) {
  J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Binary_Data_Transfer_DM16: SAE_J1939_Read_Binary_Data_Transfer_DM16 SA(%X),DA(%X),LEN(%d)",
           f.sa, f.da, static_cast<int>(size));
  // Buffers are kept per source address.
  if (size == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_dm16.find(f.sa);
  if (it == m_dm16.end()) {
    // A first byte of 255 creates no buffer.
    if (data[0] == 255) {
      J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Binary_Data_Transfer_DM16 Not Supported");
      return;
    }
    Dm16Buffer buffer;
    buffer.count = 1;
    // Byte 0 names the bytes that follow; never more than the frame holds.
    const size_t n = std::min<size_t>(data[0], size - 1);
    std::copy(data + 1, data + 1 + n, buffer.data.begin());
    m_dm16.emplace(f.sa, std::move(buffer));
    return;
  }
  Dm16Buffer& buffer = it->second;
  // Later frames are placed by frame count, 7 bytes per earlier frame, not by bytes received: the
  // second frame lands at offset 7 and the third at 14. Byte 0 of each frame is skipped.
  const size_t at = static_cast<size_t>(buffer.count) * 7;
  // count stops at 255 instead of wrapping.
  if (buffer.count < 255) ++buffer.count;
  if (at >= kDm16BufferSize) return;  // the buffer is full: the rest is dropped
  const size_t n = std::min<size_t>(size - 1, kDm16BufferSize - at);
  std::copy(data + 1, data + 1 + n, buffer.data.begin() + static_cast<std::ptrdiff_t>(at));
}

bool CJ1939Receiver::OnDm15(const IdFields& f, const uint8_t* data, size_t size,
                            std::vector<uint8_t>& out) {
  const Dm15Fields d = ParseDm15(data, size);
  J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Read_Response_DM15: Data Length(%d), Status(%d), Error Indicator/EDC(%X), EDCP Extension(%X),Seed(%X)",
           d.length, d.status, d.edc, d.extension, d.seed);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Proceed (0) discards the source's buffer so that the next DM16 starts fresh. Completed (4)
  // hands the buffer out and removes it. Busy, Failed and any other status are only logged, and
  // the buffer stays.
  switch (d.status) {
    case 0:
      J1939LOG("\r\n CESP32_S3_SAE_J1939::Proceed");
      m_dm16.erase(f.sa);
      return false;
    case 1:
      J1939LOG("\r\n CESP32_S3_SAE_J1939::Busy");
      return false;
    case 4: {
      J1939LOG("\r\n CESP32_S3_SAE_J1939::Operation Completed");
      auto it = m_dm16.find(f.sa);
      if (it == m_dm16.end()) return false;
      // Example: three frames give min(21, 256) = 21 bytes. Bytes a short frame did not fill come
      // out as the buffer's initial zeros.
      const size_t n = std::min<size_t>(static_cast<size_t>(it->second.count) * 7, kDm16BufferSize);
      out.assign(it->second.data.begin(), it->second.data.begin() + static_cast<std::ptrdiff_t>(n));
      m_dm16.erase(it);
      return true;
    }
    case 5:
      J1939LOG("\r\n CESP32_S3_SAE_J1939::Operation Failed");
      return false;
    default:
      J1939LOG("\r\n CESP32_S3_SAE_J1939::RFU");
      return false;
  }
}

}  // namespace j1939
