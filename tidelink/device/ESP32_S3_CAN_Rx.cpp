// CAN channel: receive thread and PassThruReadMsgs.
#include <algorithm>
#include <utility>
#include <vector>

#include "common/FileLogMsg.h"
#include "device/ESP32_S3_CAN.h"
#include "device/ReplyText.h"

void CESP32_S3_CAN::ConvertFrameRecord(const uint8_t* record, uint32_t status, uint32_t tick,
                                       RxMessage& out) {
  const uint32_t flags = tl::GetU32(record);
  const uint32_t id = tl::GetU32(record + 4);
  // A classic CAN frame carries at most 8 data bytes; a longer length is cut
  // so that nothing beyond the record is read.
  const uint32_t length = std::min<uint32_t>(record[8], 8);
  out = RxMessage();
  out.protocolId = CAN;
  out.rxStatus = status | ((flags & 1) ? CAN_29BIT_ID : 0);
  out.txFlags = 0;
  out.timestamp = tick;
  out.extraDataIndex = length + 4;
  const char identifier[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                              static_cast<char>(id >> 8), static_cast<char>(id)};
  out.data.assign(identifier, sizeof(identifier));
  out.data.append(reinterpret_cast<const char*>(record + 9), length);
}

void CESP32_S3_CAN::HandleReply(uint32_t tag, uint32_t command, uint32_t argument,
                                const uint8_t* payload, uint32_t length) {
  const DeviceReply reply =
      CReplyPath::ReplyOf(tag, command, argument, payload, length, m_replies.Rule());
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

void CESP32_S3_CAN::LogReceiveDrop(uint64_t droppedInAll) {
  // An application that does not read cannot make the queue grow without
  // end: the oldest message goes, counted and logged.
  if (droppedInAll == 1 || droppedInAll % 1000 == 0) {
    CFileLogMsg::GetInstance()->Log(
        CFileLogMsg::LEVEL_INFO,
        "CESP32_S3_CAN::ProcessRxThread: receive queue full (%u messages), oldest message dropped, "
        "%llu dropped in all",
        static_cast<unsigned>(kMaxReceived), static_cast<unsigned long long>(droppedInAll));
  }
}

void CESP32_S3_CAN::HandleFrames(uint32_t status, const uint8_t* payload, uint32_t length) {
  const size_t records = length / kFrameRecordSize;  // a partial record at the end is dropped
  if (records == 0) return;
  const uint32_t tick = GetTickCount();
  std::vector<RxMessage> frames(records);
  for (size_t i = 0; i < records; ++i) {
    ConvertFrameRecord(payload + i * kFrameRecordSize, status, tick, frames[i]);
  }
  m_received.PushAll(std::move(frames));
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
  return m_received.Read(pMsg, *requested, count, Timeout,
                         CReceivedMessages::WakeRule::kAllCountingQueued);
}
