// CAN channel: receive thread and PassThruReadMsgs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "common/FileLogMsg.h"
#include "device/ESP32_S3_CAN.h"
#include "device/ReplyText.h"

namespace {

// Hands one received message over into the application's record: the
// header words, the data and zero for the rest of the data field.
void FillPassThruMsg(const CESP32_S3_CAN::RxMessage& in, PASSTHRU_MSG& out) {
  out.ProtocolID = in.protocolId;
  out.RxStatus = in.rxStatus;
  out.TxFlags = in.txFlags;
  out.Timestamp = in.timestamp;
  out.DataSize = in.dataSize;
  out.ExtraDataIndex = in.extraDataIndex;
  std::memcpy(out.Data, in.data, in.dataSize);
  std::memset(out.Data + in.dataSize, 0, sizeof(out.Data) - in.dataSize);
}

}  // namespace

void CESP32_S3_CAN::ConvertFrameRecord(const uint8_t* record, uint32_t status, uint32_t tick,
                                       RxMessage& out) {
  const uint32_t flags = tl::GetU32(record);
  const uint32_t id = tl::GetU32(record + 4);
  // A classic CAN frame carries at most 8 data bytes; a longer length is cut
  // so that nothing beyond the record is read.
  const uint32_t length = std::min<uint32_t>(record[8], 8);
  std::memset(&out, 0, sizeof(out));
  out.protocolId = CAN;
  out.rxStatus = status | ((flags & 1) ? CAN_29BIT_ID : 0);
  out.txFlags = 0;
  out.timestamp = tick;
  out.dataSize = length + 4;
  out.extraDataIndex = length + 4;
  out.data[0] = static_cast<uint8_t>(id >> 24);
  out.data[1] = static_cast<uint8_t>(id >> 16);
  out.data[2] = static_cast<uint8_t>(id >> 8);
  out.data[3] = static_cast<uint8_t>(id);
  std::memcpy(out.data + 4, record + 9, length);
}

void CESP32_S3_CAN::HandleReply(uint32_t tag, uint32_t command, uint32_t argument,
                                const uint8_t* payload, uint32_t length) {
  DeviceReply reply;
  reply.tag = tag;
  reply.command = command;
  reply.argument = argument;
  reply.text = tl::ReplyText(tl::kCanReplyTexts, tag, command, payload, length);
  reply.hasText = !reply.text.empty();
  // A reply that no waiter wants (stale, or after its waiter gave up) is
  // dropped here; a late refusal of a frame still leaves its text for
  // PassThruGetLastError (the frame was never echoed: it was not accepted).
  if (!m_replies.Offer(reply) && tag == tl::kTagFail &&
      (command == tl::kCmdCanSendOne || command == tl::kCmdCanSendBatch)) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "CESP32_S3_CAN::HandleReply: late refusal of Function{%d}: %s",
                                    static_cast<int>(command), reply.text.c_str());
    m_lastErrors.Clear();
    m_lastErrors.Push(reply.text);
  }
}

void CESP32_S3_CAN::PushReceivedLocked(const RxMessage& msg) {
  if (m_received.size() >= kMaxReceived) {
    // An application that does not read cannot make the queue grow
    // without end: the oldest message goes, counted and logged.
    m_received.pop_front();
    ++m_rxDropped;
    if (m_rxDropped == 1 || m_rxDropped % 1000 == 0) {
      CFileLogMsg::GetInstance()->Log(
          CFileLogMsg::LEVEL_INFO,
          "CESP32_S3_CAN::ProcessRxThread: receive queue full (%u messages), oldest message dropped, "
          "%llu dropped in all",
          static_cast<unsigned>(kMaxReceived), static_cast<unsigned long long>(m_rxDropped));
    }
  }
  m_received.push_back(msg);
}

void CESP32_S3_CAN::HandleFrames(uint32_t status, const uint8_t* payload, uint32_t length) {
  const size_t records = length / kFrameRecordSize;  // a partial record at the end is dropped
  if (records == 0) return;
  const uint32_t tick = GetTickCount();
  std::lock_guard<std::mutex> lock(m_rxMutex);
  for (size_t i = 0; i < records; ++i) {
    RxMessage msg;
    ConvertFrameRecord(payload + i * kFrameRecordSize, status, tick, msg);
    PushReceivedLocked(msg);
  }
  if (m_rxWaiters) m_rxCond.notify_all();
}

void CESP32_S3_CAN::HandleMessage(const RoutedMessage& m) {
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    HandleReply(m.tag, m.command, m.argument, m.payload, length);
  } else if (m.tag == tl::kTagWrte && m.command == tl::kCmdCanFrames) {
    HandleFrames(m.param1, m.payload, length);
  }
}

long CESP32_S3_CAN::ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                       DWORD Timeout) {
  if (pMsg == nullptr || requested == nullptr || count == nullptr) return ERR_NULL_PARAMETER;
  const size_t wanted = *requested;
  std::unique_lock<std::mutex> lock(m_rxMutex);
  long status = STATUS_NOERROR;
  if (m_received.size() < wanted && Timeout != 0 && !m_bClosed) {
    // Wait until enough messages are queued or the time runs out; the
    // predicate is tested under the lock, so no wake-up can be lost.
    ++m_rxWaiters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    m_rxCond.wait_until(lock, deadline, [&] { return m_received.size() >= wanted || m_bClosed; });
    --m_rxWaiters;
  }
  if (m_received.size() < wanted && Timeout != 0) status = ERR_TIMEOUT;

  // Hand over: the oldest `wanted` messages, or everything that arrived.
  // They are taken under the lock and copied out after it.
  const size_t moved = std::min(wanted, m_received.size());
  std::vector<RxMessage> taken(m_received.begin(), m_received.begin() + moved);
  m_received.erase(m_received.begin(), m_received.begin() + moved);
  const size_t remaining = m_received.size();
  lock.unlock();
  for (size_t i = 0; i < moved; ++i) FillPassThruMsg(taken[i], pMsg[i]);
  *count = static_cast<DWORD>(moved == wanted ? wanted + remaining : moved);
  return status;
}
