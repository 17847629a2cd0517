/*
 * Turns device messages into queued wire bytes and received bytes back into checked messages.
 * ParseByte runs a state machine on m_parseState: 0 waits for a message start, 1 to 47 collect the
 * 48 header bytes into m_header, and 48 collects payload into m_building until count reaches
 * length; the message is then checked and pushed on m_rxMessages. BeginFrame and ParseFrameByte
 * wrap it for each received frame, ending a cut message and skipping the rest of a frame after a
 * drop. On the sending side QueueFrame fills check and crc, Serialize lays out the header, and
 * PopFrame SLIP-encodes one queued frame.
 */
#include "transport/wire/MicroADB.h"

#include <cstring>
#include <new>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"

namespace {

using tl::GetU32;
using tl::GetU64;
using tl::PutU32;

// Drops are logged one by one at first, then once per this many.
constexpr uint64_t kDropLogFirst = 10;
constexpr uint64_t kDropLogEvery = 1000;

}  // namespace

CMicroADB::CMicroADB() : m_parseState(0) {
  std::memset(&m_building, 0, sizeof m_building);
  std::memset(m_header, 0, sizeof m_header);
}

CMicroADB::~CMicroADB() {}

void CMicroADB::ResetParser() {
  m_parseState = 0;
  m_building.count = 0;
  m_skipRest = false;
}

bool CMicroADB::LooksLikeHeader(const uint8_t* data, size_t size) {
  // Offsets follow Serialize's layout: tag at 0, length at 12, check at 44. Fewer than 48 bytes
  // never pass, so a short frame cannot cut a message.
  if (!data || size < DEVMSG_HEADER_SIZE) return false;
  return GetU32(data + 44) == static_cast<uint32_t>(~GetU32(data)) &&
         GetU32(data + 12) <= DEVMSG_MAX_PAYLOAD;
}

void CMicroADB::CountDrop(DropReason reason) {
  const char* why = "";
  switch (reason) {
    case DropReason::CheckWord:
      ++m_drops.checkWord;
      why = "bad check word";
      break;
    case DropReason::Crc:
      ++m_drops.crc;
      why = "bad crc";
      break;
    case DropReason::Length:
      ++m_drops.length;
      why = "length above 4128";
      break;
    case DropReason::Cut:
      ++m_drops.cut;
      why = "cut short by the next frame";
      break;
  }
  const uint64_t total = m_drops.Total();
  // Total counts all reasons together: drops 1 to 10 are each logged, 11 to 999 are not, then
  // 1000, 2000 and so on.
  if (total <= kDropLogFirst || total % kDropLogEvery == 0)
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "CMicroADB: device message dropped (%s), %llu dropped so far",
                                    why, static_cast<unsigned long long>(total));
}

void CMicroADB::BeginFrame(const uint8_t* data, size_t size) {
  m_skipRest = false;
  // A message still incomplete when a frame starts with a header of its own
  // lost bytes on the way: waiting for them would swallow the good messages
  // that follow.
  if (m_parseState != 0 && LooksLikeHeader(data, size)) {
    CountDrop(DropReason::Cut);
    ResetParser();
  }
}

bool CMicroADB::ParseFrameByte(uint8_t b) {
  if (m_skipRest) return false;
  // Cleared for each byte, so only a drop caused by this byte sets m_skipRest.
  m_dropped = false;
  bool done = ParseByte(b);
  // After a drop the next byte of this frame is no header start we can
  // trust: wait for the next frame.
  if (m_dropped) m_skipRest = true;
  return done;
}

bool CMicroADB::ParseByte(uint8_t b) {
  if (m_parseState == 0) {
    // Zeroing also resets count to 0, which the payload state uses as its write index.
    std::memset(&m_building, 0, sizeof m_building);
    m_header[0] = b;
    m_parseState = 1;
    return false;
  }
  if (m_parseState < static_cast<int>(DEVMSG_HEADER_SIZE)) {
    m_header[m_parseState] = b;
    // Bytes 0 to 46 only advance the state; the byte stored at index 47 completes the header.
    if (m_parseState < static_cast<int>(DEVMSG_HEADER_SIZE) - 1) {
      ++m_parseState;
      return false;
    }
    // The 48th byte: the header is complete.
    m_building.tag = GetU32(m_header + 0);
    m_building.command = GetU32(m_header + 4);
    m_building.argument = GetU32(m_header + 8);
    m_building.length = GetU32(m_header + 12);
    m_building.crc = GetU32(m_header + 16);
    m_building.address = GetU32(m_header + 20);
    m_building.reserved = GetU32(m_header + 24);
    m_building.param1 = GetU32(m_header + 28);
    m_building.param64 = GetU64(m_header + 32);
    m_building.param2 = GetU32(m_header + 40);
    m_building.check = GetU32(m_header + 44);
    // Tested before any payload is collected, so the 4128-byte payload array is never overrun;
    // under ParseFrameByte the bytes after this header are then skipped rather than read as a new
    // header.
    if (m_building.length > DEVMSG_MAX_PAYLOAD) {
      m_parseState = 0;
      m_dropped = true;
      CountDrop(DropReason::Length);
      return false;
    }
    // An empty message completes with its header: only the check word is tested, no crc.
    if (m_building.length == 0) {
      m_parseState = 0;
      if (CheckHeader(m_building) != 0) {
        m_dropped = true;
        CountDrop(DropReason::CheckWord);
        return false;
      }
      m_rxMessages.Push(m_building);
      return true;
    }
    m_parseState = DEVMSG_HEADER_SIZE;
    return false;
  }
  if (m_parseState == static_cast<int>(DEVMSG_HEADER_SIZE)) {
    // count < length <= 4128 holds here: the payload is never overrun.
    m_building.payload[m_building.count++] = b;
    if (m_building.count < m_building.length) return false;
    m_parseState = 0;
    // For a message with payload the check word is tested only here, so a header with a bad check
    // word still takes its length bytes first.
    if (CheckHeader(m_building) != 0) {
      m_dropped = true;
      CountDrop(DropReason::CheckWord);
      return false;
    }
    if (CheckCrc(m_building) != 0) {
      m_dropped = true;
      CountDrop(DropReason::Crc);
      return false;
    }
    m_rxMessages.Push(m_building);
    return true;
  }
  return false;  // no other state is ever left standing
}

size_t CMicroADB::PopMessage(DeviceMessage* out) {
  // The size is read before the pop, so a return of 1 means out received the only message; with
  // out null nothing is taken.
  size_t queued = m_rxMessages.Size();
  if (out) {
    if (!m_rxMessages.TryPop(*out)) std::memset(out, 0, sizeof *out);
  }
  return queued;
}

int CMicroADB::CheckMagic(const DeviceMessage& msg) {
  return msg.check == static_cast<uint32_t>(~msg.tag) ? 0 : -1;
}

int CMicroADB::CheckHeader(const DeviceMessage& msg) {
  if (CheckMagic(msg) == -1) return -1;
  return msg.length > DEVMSG_MAX_PAYLOAD ? -1 : 0;
}

int CMicroADB::CheckCrc(const DeviceMessage& msg) {
  if (msg.length > DEVMSG_MAX_PAYLOAD) return -1;
  uint32_t crc = CrcUtil::GetInstance()->Crc16(msg.length, msg.payload);
  return crc == msg.crc ? 0 : -1;
}

size_t CMicroADB::BuildWrite(DeviceMessage& msg, uint32_t command, uint32_t argument) {
  msg.tag = DEVMSG_TAG_WRTE;
  if (command != 0) msg.command = command;
  if (argument != 0) msg.argument = argument;
  // The payload size comes from count, so the payload must already be in msg.payload; msg returns
  // with count 0.
  msg.length = msg.count;
  msg.count = 0;
  return QueueFrame(msg);
}

size_t CMicroADB::BuildOkay(DeviceMessage& msg, uint32_t command, uint32_t argument) {
  msg.tag = DEVMSG_TAG_OKAY;
  msg.command = command;
  msg.argument = argument;
  msg.length = 0;
  msg.count = 0;
  return QueueFrame(msg);
}

void CMicroADB::Serialize(const DeviceMessage& msg, std::vector<uint8_t>& out) {
  // Only the copied payload is clamped; the length field goes out as given, and QueueFrame never
  // calls this with a longer length.
  uint32_t length = msg.length > DEVMSG_MAX_PAYLOAD ? DEVMSG_MAX_PAYLOAD : msg.length;
  out.clear();
  out.reserve(DEVMSG_HEADER_SIZE + length);
  PutU32(out, msg.tag);
  PutU32(out, msg.command);
  PutU32(out, msg.argument);
  PutU32(out, msg.length);
  PutU32(out, msg.crc);
  PutU32(out, msg.address);
  PutU32(out, msg.reserved);
  PutU32(out, msg.param1);
  // param64 goes low word first, matching GetU64's read at offset 32.
  PutU32(out, static_cast<uint32_t>(msg.param64));
  PutU32(out, static_cast<uint32_t>(msg.param64 >> 32));
  PutU32(out, msg.param2);
  PutU32(out, msg.check);
  out.insert(out.end(), msg.payload, msg.payload + length);
}

size_t CMicroADB::QueueFrame(DeviceMessage& msg) {
  // Refused before check or crc are touched; the caller sees only the unchanged queue size.
  if (msg.length > DEVMSG_MAX_PAYLOAD) return m_txFrames.Size();
  msg.check = ~msg.tag;
  // An empty payload gets crc 0 rather than a computed CRC.
  msg.crc = msg.length ? CrcUtil::GetInstance()->Crc16(msg.length, msg.payload) : 0u;
  // On allocation failure nothing is queued and the returned size shows no growth.
  try {
    std::vector<uint8_t> frame;
    Serialize(msg, frame);
    m_txFrames.Push(std::move(frame));
  } catch (const std::bad_alloc&) {
    // The queue stays as it was.
  }
  return m_txFrames.Size();
}

bool CMicroADB::PopFrame(SlipFrame& out) {
  std::vector<uint8_t> frame;
  if (!m_txFrames.TryPop(frame)) return false;
  // Encode appends, so out is emptied first; the queued frame holds the plain header and payload.
  out.clear();
  CSlipCodec::GetInstance()->Encode(frame.data(), static_cast<uint32_t>(frame.size()), &out);
  return true;
}
