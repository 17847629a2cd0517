/*
 * Adapts pass-through messages to a hub's CAN traffic. Outgoing messages become frame records
 * written through the hub, and received CAN frame texts are popped from the hub and turned back
 * into messages. Filters and pair lists go to the hub as device commands tagged with the channel
 * number. Calls that need the hub return false, or ERR_BUFFER_EMPTY for ReadMsgs, when none is
 * set. BuildPairsPayload and ParsePairs share one layout: a 16-bit count, then 8 bytes per pair.
 */
#include "transport/hub/USBTinCanChannel.h"

#include <cstring>

#include "transport/hub/USBTin.h"
#include "transport/wire/WireFacts.h"

namespace {

// Returns a byte pointer into s without checking bounds, so callers must first check that the
// bytes they read lie within s.
const uint8_t* BytesAt(const std::string& s, size_t pos) {
  return reinterpret_cast<const uint8_t*>(s.data()) + pos;
}

}  // namespace

CUSBTinCanChannel::CUSBTinCanChannel(CUSBTin* hub, uint16_t channel)
    : m_wChannel(channel), m_pHub(hub), m_dwValue(0),
      m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (m_pHub) m_pHub->Flush();
}

CUSBTinCanChannel::~CUSBTinCanChannel() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

void CUSBTinCanChannel::Close() {
  if (m_pHub) m_pHub->Close(3000);
}

bool CUSBTinCanChannel::CloseChannel() { return m_pHub ? m_pHub->Close(1000) : false; }

bool CUSBTinCanChannel::Open() { return m_pHub ? m_pHub->OpenCanChannel(1000) : false; }

bool CUSBTinCanChannel::SetBitRate(uint32_t kbitPerSecond) {
  return m_pHub ? m_pHub->SetBitRate(kbitPerSecond, 2000) : false;
}

bool CUSBTinCanChannel::WriteMsg(const PASSTHRU_MSG* msg) {
  // Four identifier bytes plus at most 8 payload bytes; for example, DataSize 7 gives a 3-byte
  // frame.
  if (!m_pHub || !msg || msg->DataSize < 4 || msg->DataSize > 12) return false;
  HubCanFrameRecord frame;
  // Zeroing leaves flags clear, so only the extended bit can be set, and any unused data bytes
  // stay zero.
  std::memset(&frame, 0, sizeof frame);
  // The identifier is read most significant byte first: 00 00 07 E0 gives 0x7E0, which stays
  // standard because it is below 0x800.
  frame.id = (static_cast<uint32_t>(msg->Data[0]) << 24) | (static_cast<uint32_t>(msg->Data[1]) << 16) |
             (static_cast<uint32_t>(msg->Data[2]) << 8) | msg->Data[3];
  frame.length = static_cast<uint8_t>(msg->DataSize - 4);
  if (frame.id >= 0x800) frame.flags |= kHubFrameExtended;
  std::memcpy(frame.data, msg->Data + 4, frame.length);
  return m_pHub->WriteCanFrame(&frame, true);
}

long CUSBTinCanChannel::ReadMsgs(PASSTHRU_MSG* msgs, uint32_t requested, uint32_t& read) {
  read = 0;
  if (!m_pHub || !msgs || requested == 0) return ERR_BUFFER_EMPTY;
  // When PopTextReplyFrame fails, no slot is filled and the loop checks the count again.
  while (read < requested && m_pHub->TextReplyCount() > 0) {
    HubCanFrameRecord frame;
    if (!m_pHub->PopTextReplyFrame(frame)) continue;  // no CAN frame text
    PASSTHRU_MSG& m = msgs[read];
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.Data[0] = static_cast<uint8_t>(frame.id >> 24);
    m.Data[1] = static_cast<uint8_t>(frame.id >> 16);
    m.Data[2] = static_cast<uint8_t>(frame.id >> 8);
    m.Data[3] = static_cast<uint8_t>(frame.id);
    std::memcpy(m.Data + 4, frame.data, frame.length);
    // Adds back the four identifier bytes, matching the layout that WriteMsg reads.
    m.DataSize = frame.length + 4u;
    ++read;
  }
  return read ? STATUS_NOERROR : ERR_BUFFER_EMPTY;
}

bool CUSBTinCanChannel::SetupFilters(const PASSTHRU_MSG* first, const PASSTHRU_MSG* second,
                                     const PASSTHRU_MSG* third) {
  if (!m_pHub) return false;
  const PASSTHRU_MSG* msgs[3] = {first, second, third};
  bool ok = true;
  for (const PASSTHRU_MSG* m : msgs) {
    if (!m) continue;
    // Returns before this message is sent, but messages earlier in the loop may already have gone
    // out.
    if (m->DataSize > PASSTHRU_MSG_DATA_SIZE) return false;
    std::string payload;
    tl::PutU32(payload, static_cast<uint32_t>(m->ProtocolID));
    tl::PutU32(payload, static_cast<uint32_t>(m->RxStatus));
    tl::PutU32(payload, static_cast<uint32_t>(m->TxFlags));
    tl::PutU32(payload, static_cast<uint32_t>(m->Timestamp));
    tl::PutU32(payload, static_cast<uint32_t>(m->DataSize));
    tl::PutU32(payload, static_cast<uint32_t>(m->ExtraDataIndex));
    payload.append(reinterpret_cast<const char*>(m->Data), m->DataSize);
    // The call comes before && ok so that later messages are still sent after an earlier one
    // fails.
    ok = m_pHub->SendCommand(5000, kCmdFilter, 1, m_wChannel, static_cast<uint32_t>(payload.size()),
                             reinterpret_cast<const uint8_t*>(payload.data())) && ok;
  }
  return ok;
}

bool CUSBTinCanChannel::BuildPairsPayload(const std::vector<Pair>& pairs, std::string& out) {
  // kMaxPairs is (4128 - 2) / 8 = 515, so the largest payload is 2 + 515 * 8 = 4122 bytes.
  if (pairs.size() > kMaxPairs) return false;
  out.clear();
  tl::PutU16(out, static_cast<uint32_t>(pairs.size()));
  for (const Pair& p : pairs) {
    tl::PutU32(out, p.first);
    tl::PutU32(out, p.second);
  }
  return true;
}

bool CUSBTinCanChannel::WritePairs(const std::vector<Pair>& pairs) {
  std::string payload;
  if (!m_pHub || !BuildPairsPayload(pairs, payload)) return false;
  return m_pHub->SendCommand(5000, kCmdWritePairs, 0, m_wChannel,
                             static_cast<uint32_t>(payload.size()),
                             reinterpret_cast<const uint8_t*>(payload.data()));
}

bool CUSBTinCanChannel::ParsePairs(const std::string& reply, PairList& out) {
  if (reply.size() < 2) return false;
  const uint32_t count = tl::GetU16(BytesAt(reply, 0));
  // The size_t cast keeps count * 8 from overflowing; for example, a count of 3 needs at least 26
  // bytes, and any trailing bytes are ignored.
  if (reply.size() < 2 + static_cast<size_t>(count) * 8) return false;
  std::vector<Pair> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    items.emplace_back(tl::GetU32(BytesAt(reply, 2 + 8 * i)), tl::GetU32(BytesAt(reply, 6 + 8 * i)));
  }
  // Swapping only after a full parse leaves out untouched on failure.
  out.items.swap(items);
  return true;
}

bool CUSBTinCanChannel::ReadPairs(PairList& out) {
  if (!m_pHub) return false;
  std::string reply;
  // Sends no payload; the hub writes the device's answer into reply.
  if (!m_pHub->SendCommand(5000, kCmdReadPairs, 0, m_wChannel, 0, nullptr, &reply)) return false;
  return ParsePairs(reply, out);
}
