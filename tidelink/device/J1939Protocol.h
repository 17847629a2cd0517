// SAE J1939 pieces of the J1939 channel that do not touch the adapter:
// identifier fields, the DM14/DM15 layouts, TP.CM records, the filter
// payload, and the receive-side state (transport sessions, TP.DT reassembly,
// DM16 collection) that turns received frames into data for the application.
//
// Everything here is bounded by the buffers it fills: a transfer holds at
// most the 1,785 bytes J1939-21 allows (255 packets of 7), a DM16 buffer 256
// bytes; sizes, sequence numbers, lengths and counts from the bus are
// checked against the frame and the buffer before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace j1939 {

constexpr uint32_t kPgnTpCm = 0xEC00;
constexpr uint32_t kPgnTpDt = 0xEB00;
constexpr uint32_t kPgnDm14 = 0xD900;
constexpr uint32_t kPgnDm15 = 0xD800;
constexpr uint32_t kPgnDm16 = 0xD700;
constexpr uint32_t kPgnAck = 0xE800;
constexpr uint32_t kPgnRequest = 0xEA00;
constexpr uint32_t kPgnDm1 = 0xFECA;
constexpr uint32_t kPgnDm2 = 0xFECB;
constexpr uint32_t kPgnSoftwareId = 0xFEDA;
constexpr uint32_t kPgnAddressClaimed = 0xEE00;
constexpr uint32_t kPgnProprietaryA = 0xEF00;

constexpr uint8_t kControlRts = 16;
constexpr uint8_t kControlCts = 17;
constexpr uint8_t kControlEndOfMsgAck = 19;
constexpr uint8_t kControlBam = 32;

constexpr size_t kTpBufferSize = 1785;  // 255 packets of 7 bytes
constexpr size_t kMaxFrameData = 8;     // data bytes of one CAN frame
constexpr size_t kDm16BufferSize = 256;

// Fields of a 29-bit identifier as the channel reads them.
struct IdFields {
  uint8_t priority = 0;
  bool extendedDataPage = false;
  uint8_t pduFormat = 0;
  uint8_t da = 0;    // 255 for PDU2 (broadcast)
  uint32_t pgn = 0;  // PDU1: the PS byte is 0
  uint8_t sa = 0;
};
IdFields DecodeId(uint32_t id);
// Identifier from the first four data bytes, most significant first.
uint32_t IdFromData(const uint8_t* data);
// The identifier of a message of this PGN from sa to da: priority (3 bits),
// the 18-bit PGN (extended data page, data page, PDU format, PDU specific)
// and sa; for a PDU1 PGN (PDU format below 240) da takes the PDU-specific
// byte, a PDU2 PGN has no destination in its identifier.
uint32_t MessageId(uint8_t priority, uint32_t pgn, uint8_t da, uint8_t sa);

// The DM14 request (and the DM15 response) fields.
struct Dm14Fields {
  uint16_t length = 0;       // 11 bits
  uint8_t pointerType = 0;   // bit 4 of byte 1
  uint8_t command = 0;       // bits 1-3 of byte 1
  uint8_t reserved = 0;      // bit 0 of byte 1
  uint32_t pointer = 0;      // 24 bits
  uint8_t extension = 0;
  uint16_t key = 0;
};
// Reads the fields from up to 8 bytes; missing bytes count as 0.
Dm14Fields ParseDm14(const uint8_t* data, size_t size);
// The rebuilt DM14 request: 8 bytes, the SAE-reserved bit always set.
std::vector<uint8_t> BuildDm14(const Dm14Fields& f);
// Identifier of a DM14 from SA to DA (priority 6).
inline uint32_t Dm14Id(uint8_t da, uint8_t sa) {
  return 0x18D90000u | (static_cast<uint32_t>(da) << 8) | sa;
}

struct Dm15Fields {
  uint16_t length = 0;
  uint8_t status = 0;    // 0 proceed, 1 busy, 4 completed, 5 failed
  uint32_t edc = 0;      // 24 bits
  uint8_t extension = 0;
  uint16_t seed = 0;
};
Dm15Fields ParseDm15(const uint8_t* data, size_t size);
// DM15 data as the unused builder sends it: 7 bytes.
std::vector<uint8_t> BuildDm15(const Dm15Fields& f);
inline uint32_t Dm15Id(uint8_t da, uint8_t sa) {
  return 0x18D80000u | (static_cast<uint32_t>(da) << 8) | sa;
}

// One TP.CM session record.
struct TpSession {
  uint8_t control = 0;
  uint16_t totalSize = 0;
  uint8_t packets = 0;
  uint8_t ctsPackets = 0;
  uint8_t ctsNext = 0;
  uint16_t eomSize = 0;
  uint8_t eomPackets = 0;
  uint32_t pgn = 0;
  uint8_t address = 0;
};
// Reads a TP.CM frame's data (missing bytes count as 0) as a session kept
// under `address`; logs the connection-management texts.
TpSession ParseTpCm(const uint8_t* data, size_t size, uint8_t address);
// The 8 TP.CM data bytes of a session record (unused builder).
std::vector<uint8_t> BuildTpCm(const TpSession& s);

// Filter payload: u32 pattern identifier, u32 mask identifier, each taken
// from Data[0..3] of its message (most significant first), little-endian.
std::string BuildFilterPayload(const uint8_t* maskData, const uint8_t* patternData);

// "%02X" of each byte.
std::string HexBytes(const uint8_t* data, size_t size);

// Receive-side state of the channel. Thread-safe: the application's writes
// open sessions while the receive thread reads frames.
//
// Transport sessions (J1939-21 TP) are kept per source and destination
// address: a BAM to global and an RTS to a specific address from one source
// are two sessions. A transfer is collected when it is addressed to global
// or to one of the application's own addresses (those it has sent from), or
// when it comes from one of them (the application's own transfer seen back);
// a transfer between two other nodes is never collected. It is delivered
// only when packets 1..N arrived in order, each once, with exactly the
// announced size, which must need exactly N packets (size 1..1785). Each of
// these drops the transfer, counted and logged, and nothing of it is
// delivered:
//   - a packet out of order (a gap, or one before the expected one),
//     a duplicate, or a packet too short for the bytes it must carry;
//   - a new TP.CM (RTS or BAM) for the same source and destination (an
//     identical announcement before any packet is only a repeat);
//   - a Connection Abort between the two addresses, either way;
//   - a time-out (J1939-21): BAM, T1 (750 ms) after the announcement or a
//     packet; RTS, T3 + T2 (2500 ms) after the RTS (its CTS may not pass
//     here), T2 (1250 ms) after a CTS or a packet.
// A CTS from the receiver asking for packets again from sequence n (n not
// after the next expected one) rewinds the session to n, as J1939-21 lets
// a receiver do.
class CJ1939Receiver {
 public:
  static constexpr uint32_t kT1Ms = 750;
  static constexpr uint32_t kT2Ms = 1250;
  static constexpr uint32_t kT3Ms = 1250;
  // At most this many sessions at a time; an announcement beyond it is
  // refused (counted as dropped).
  static constexpr size_t kMaxSessions = 256;

  // Why transfers were dropped (counts since construction or Clear).
  struct Drops {
    uint64_t sequence = 0;     // out of order, gap or duplicate packet
    uint64_t shortPacket = 0;  // a packet without the bytes it must carry
    uint64_t restarted = 0;    // a new TP.CM for the same session
    uint64_t aborted = 0;      // Connection Abort
    uint64_t timedOut = 0;     // T1/T2
    uint64_t badAnnouncement = 0;  // size 0 or over 1785, packets not ceil(size/7), no room
    uint64_t Total() const {
      return sequence + shortPacket + restarted + aborted + timedOut + badAnnouncement;
    }
  };

  // Milliseconds of a steady clock; tests give their own.
  using ClockMs = uint64_t (*)();
  explicit CJ1939Receiver(ClockMs clock = nullptr);

  // An address the application sends from (the source address of each of
  // its writes): transfers to it are collected.
  void AddOwnAddress(uint8_t address);
  bool IsOwnAddress(uint8_t address);

  // A TP.CM that the application sent: an RTS or BAM opens the session of
  // its source and destination (so that the application's own transfer is
  // collected when it comes back), a CTS rewinds or keeps alive the session
  // it answers, an abort drops the sessions between the two addresses.
  void OpenTransmitSession(uint32_t id, const uint8_t* data, size_t size);

  // One received frame (identifier, then size data bytes). Returns true
  // with the data for the application in `delivered` when the frame
  // completed a transfer (TP.DT reassembly or DM16 data closed by DM15
  // "Operation Completed"), and, when deliveredId is given, the identifier
  // the data are delivered under: for a transport transfer the transfer's
  // own (MessageId of its TP.CM's priority, the PGN its TP.CM announced,
  // its destination and source), so that transfers of two PGNs stay
  // apart; for DM16 data the closing DM15's identifier. Logs as the
  // receive dispatch does.
  bool OnFrame(uint32_t id, const uint8_t* data, size_t size, std::vector<uint8_t>& delivered,
               uint32_t* deliveredId = nullptr);

  // Drops the sessions whose time-out has passed (OnFrame does this first
  // too).
  void ExpireSessions();

  bool HasSession(uint8_t sa, uint8_t da);
  // Whether any session from this source exists.
  bool HasSession(uint8_t address);
  size_t SessionCount();
  size_t Dm16BufferCount();
  Drops Dropped();
  void Clear();

 private:
  struct Transfer {
    uint8_t control = 0;  // RTS or BAM
    uint8_t priority = 7;  // the announcing TP.CM's
    uint16_t totalSize = 0;
    uint8_t packets = 0;
    uint32_t pgn = 0;
    uint8_t next = 1;  // sequence number expected next
    uint64_t deadline = 0;
    std::vector<uint8_t> data;
  };
  struct Dm16Buffer {
    uint8_t count = 0;
    std::vector<uint8_t> data = std::vector<uint8_t>(kDm16BufferSize, 0);
  };
  static uint16_t Key(uint8_t sa, uint8_t da) { return static_cast<uint16_t>((sa << 8) | da); }

  // The TP.CM of a frame from sa to da, seen on the bus or sent by the
  // application; the caller holds the lock.
  void OnTpCmLocked(const IdFields& f, const uint8_t* data, size_t size, bool fromApplication);
  bool CollectedLocked(uint8_t sa, uint8_t da) const;
  void DropLocked(uint16_t key, uint64_t Drops::*reason, const char* why);
  void ExpireLocked(uint64_t now);
  bool OnTpDt(const IdFields& f, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
              uint32_t* outId);
  void OnDm16(const IdFields& f, const uint8_t* data, size_t size);
  bool OnDm15(const IdFields& f, const uint8_t* data, size_t size, std::vector<uint8_t>& out);

  ClockMs m_clock;
  std::mutex m_mutex;
  std::map<uint16_t, Transfer> m_transfers;
  bool m_own[256] = {};
  Drops m_drops;
  std::map<uint8_t, Dm16Buffer> m_dm16;
};

}  // namespace j1939
