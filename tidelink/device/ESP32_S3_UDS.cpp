// ISO 15765 channel: whole messages on router channel 6.
#include "device/ESP32_S3_UDS.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/FileLogMsg.h"
#include "device/IdSource.h"

namespace {

#define UDSLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)


bool ValidMessageSize(unsigned long size) { return size >= 4 && size <= tl::kMaxPayload; }
// A periodic message must fit one CAN frame: identifier and up to 8 bytes.
bool ValidPeriodicSize(unsigned long size) { return size >= 4 && size <= 12; }

}  // namespace

CESP32_S3_UDS::CESP32_S3_UDS(CDeviceLink* link, WORD canRx, WORD canTx, bool useUdsFilter)
    : CMessageChannel(link, tl::kChannelISO15765, true, kMaxReceived, "CESP32_S3_UDS"),
      m_wCanTx(canTx),
      m_wCanRx(canRx),
      m_bUseUdsFilter(useUdsFilter) {
  StartReceiving();
}

CESP32_S3_UDS::~CESP32_S3_UDS() { Shutdown(); }

// ------------------------------------------------------------------ replies

std::string CESP32_S3_UDS::OkayText(uint32_t command, const uint8_t* payload, uint32_t length) {
  if (length > 0) return std::string(reinterpret_cast<const char*>(payload), length);
  const char* word = "Unkown";
  switch (command) {
    case tl::kCmdCanConfigure:
    case tl::kCmdCanPeriodicStart:
    case tl::kCmdCanPeriodicStop:
      word = "Set BaudRate OK";
      break;
    case tl::kCmdCanOpen:
      word = "CAN Open OK";
      break;
    case tl::kCmdIsoSend:
    case 0x1006:
      word = "UDS Tx OK";
      break;
    default:
      break;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "<%X><%s>", command, word);
  return text;
}

std::string CESP32_S3_UDS::FailText(uint32_t command, const uint8_t* payload, uint32_t length) {
  if (length > 0) return std::string(reinterpret_cast<const char*>(payload), length);
  return command == tl::kCrcErrorCommand ? std::string() : std::string(tl::kUnknownErrorText);
}

bool CESP32_S3_UDS::TakeUnwaitedReply(const DeviceReply& reply) {
  const bool damagedWrite = reply.tag == tl::kTagFail && reply.command == tl::kCrcErrorCommand &&
                            reply.argument == tl::kCmdIsoSend;
  if (reply.command != tl::kCmdIsoSend && !damagedWrite) return false;
  std::lock_guard<std::mutex> lock(m_unwaitedMutex);
  const DWORD now = GetTickCount();
  while (!m_unwaited.empty() && static_cast<int32_t>(now - m_unwaited.front()) > 0) {
    m_unwaited.pop_front();  // its reply never came
  }
  if (m_unwaited.empty()) return false;
  m_unwaited.pop_front();
  if (reply.tag == tl::kTagFail && !reply.text.empty()) m_lastErrors.Push(reply.text);
  return true;
}

void CESP32_S3_UDS::HandleMessage(const RoutedMessage& m) {
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    DeviceReply reply = ReplyHeader(m);
    reply.text = m.tag == tl::kTagOkay ? OkayText(m.command, m.payload, length)
                                       : FailText(m.command, m.payload, length);
    reply.hasText = !reply.text.empty();
    // Replies of writes sent without waiting go first (the adapter answers
    // in order); everything else goes to the one waiting request.
    if (!TakeUnwaitedReply(reply)) m_replies.Offer(reply);
  } else if (m.tag == tl::kTagWrte && m.command == tl::kCmdIsoReceived) {
    CReceivedMessages::Message msg;
    msg.protocolId = ISO15765;
    msg.timestamp = static_cast<uint32_t>(m.param64);
    msg.data.assign(reinterpret_cast<const char*>(m.payload), length);
    m_received.Push(std::move(msg));
  }
  // OPEN, other WRTE commands and other tags: ignored.
}

// ------------------------------------------------------------------ requests

DeviceRequest CESP32_S3_UDS::Request(uint32_t command, uint32_t argument) const {
  DeviceRequest r;
  r.command = command;
  r.argument = argument;
  r.address = tl::kChannelISO15765;
  return r;
}

long CESP32_S3_UDS::Call(const DeviceRequest& request, uint32_t timeoutMs, bool* pReplied) {
  DeviceReply reply;
  const long result = m_replies.Call(request, timeoutMs, &reply);
  if (pReplied) *pReplied = reply.tag != 0;
  if (result == ERR_FAILED && reply.tag == tl::kTagFail && reply.hasText) {
    m_lastErrors.Push(reply.text);
  }
  return result;
}

long CESP32_S3_UDS::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD, WORD) {
  DeviceRequest configure = Request(tl::kCmdCanConfigure, 0);
  tl::PutU16(configure.payload, m_wCanRx);
  tl::PutU16(configure.payload, m_wCanTx);
  tl::PutU32(configure.payload, static_cast<uint32_t>(BaudRate));
  tl::PutU32(configure.payload, static_cast<uint32_t>(Flags));
  const long result = Call(configure, kPortWaitMs);
  // A port that could not be configured is not opened.
  if (result != STATUS_NOERROR) return result;
  return Call(Request(tl::kCmdCanOpen, 0), kPortWaitMs);
}

long CESP32_S3_UDS::PassThruDisconnect(DWORD timeoutMs) {
  return Call(Request(tl::kCmdIsoClose, 0), timeoutMs);
}

long CESP32_S3_UDS::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                                    DWORD* pAccepted) {
  if (pAccepted) *pAccepted = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (NumMsgs == 0 || !ValidMessageSize(pMsg->DataSize)) return ERR_INVALID_MSG;
  DeviceRequest r = Request(tl::kCmdIsoSend, tl::kCmdIsoSend);
  r.wholeRecord = true;
  r.param1 = static_cast<uint32_t>(pMsg->TxFlags);
  r.value64 = static_cast<uint32_t>(pMsg->Timestamp);
  r.param2 = static_cast<uint32_t>(pMsg->ExtraDataIndex);
  r.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);

  // One write at a time: a write sent without waiting and a waiting one
  // never interleave, so replies come back in the order of the writes.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  if (Timeout == 0) {
    // Sent without waiting: the message went out, so the write succeeded;
    // its reply is recognised when it comes and discarded.
    CDeviceLink* link = m_pLink;
    if (link == nullptr || m_replies.IsClosed()) return ERR_FAILED;
    {
      std::lock_guard<std::mutex> lock(m_unwaitedMutex);
      m_unwaited.push_back(GetTickCount() + kUnwaitedReplyMs);
    }
    if (!link->Send(r)) {
      std::lock_guard<std::mutex> lock(m_unwaitedMutex);
      if (!m_unwaited.empty()) m_unwaited.pop_back();
      return link->IsUp() ? ERR_FAILED : ERR_DEVICE_NOT_CONNECTED;
    }
    if (pAccepted) *pAccepted = 1;
    return STATUS_NOERROR;
  }
  const long result = Call(r, Timeout);
  if (result == STATUS_NOERROR && pAccepted) *pAccepted = 1;
  return result;
}

long CESP32_S3_UDS::ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                       DWORD Timeout) {
  return ReadReceived(pMsg, requested, count, Timeout, CReceivedMessages::WakeRule::kFirstArrival);
}

long CESP32_S3_UDS::PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                                           const PASSTHRU_MSG* pPatternMsg,
                                           const PASSTHRU_MSG* pFlowControlMsg,
                                           DWORD* pFilterID) {
  DeviceRequest r = Request(tl::kCmdCanFilter, FilterType);
  r.param1 = pFilterID ? static_cast<uint32_t>(*pFilterID) : 0;
  switch (FilterType) {
    case PASS_FILTER:
      r.payload.assign(8, '\0');
      break;
    case FLOW_CONTROL_FILTER:
      // An ISO 15765 filter message is an identifier (and an extended
      // address) at most.
      for (const PASSTHRU_MSG* m : {pMaskMsg, pPatternMsg, pFlowControlMsg}) {
        if (m != nullptr && m->DataSize > 12) return ERR_INVALID_MSG;
      }
      if (pMaskMsg) tl::PackPassThruMsg(ISO15765, tl::kKindMask, *pMaskMsg, r.payload);
      if (pPatternMsg) tl::PackPassThruMsg(ISO15765, tl::kKindPattern, *pPatternMsg, r.payload);
      if (pFlowControlMsg) tl::PackPassThruMsg(ISO15765, tl::kKindFlowControl, *pFlowControlMsg, r.payload);
      break;
    case BLOCK_FILTER:
      return ERR_NOT_SUPPORTED;
    default:
      return STATUS_NOERROR;
  }
  return Call(r, kFilterWaitMs);
}

long CESP32_S3_UDS::PassThruStopMsgFilter(DWORD FilterID) {
  return Call(Request(tl::kCmdCanFilterRemove, static_cast<uint32_t>(FilterID)), kFilterWaitMs);
}

long CESP32_S3_UDS::PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                             DWORD TimeInterval) {
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!ValidPeriodicSize(pMsg->DataSize)) return ERR_INVALID_MSG;
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    id = tl::NewIdentifier(m_periodicIds);
  }
  DeviceRequest r = Request(tl::kCmdCanPeriodicStart, id);
  r.hasParam64 = true;
  r.param64 = static_cast<int32_t>(TimeInterval);
  r.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  bool replied = false;
  const long result = Call(r, kPeriodicStartWaitMs, &replied);
  if (replied) *pMsgID = id;
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.insert(id);
  }
  return result;
}

long CESP32_S3_UDS::PassThruStopPeriodicMsg(DWORD MsgID) {
  DeviceRequest r = Request(tl::kCmdCanPeriodicStop, static_cast<uint32_t>(MsgID));
  r.hasParam64 = true;
  r.param64 = 0;
  const long result = Call(r, kPeriodicStopWaitMs);
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.erase(static_cast<uint32_t>(MsgID));
  }
  return result;
}

long CESP32_S3_UDS::PassThruIoctl(DWORD IoctlID, void*, void*, DWORD) {
  if (IoctlID == CLEAR_RX_BUFFER || IoctlID == tl::kIoctlIsoClearRx) m_received.Clear();
  return STATUS_NOERROR;
}

// ------------------------------------------------------------------ unused operations

void CESP32_S3_UDS::TrimReply(PASSTHRU_MSG& msg) {
  if (msg.DataSize == 0 || msg.Data[0] == 0x22) return;
  if (msg.Data[0] == 0x7F) {
    if (msg.DataSize > 2) {
      msg.Data[0] = msg.Data[2];
      msg.DataSize = 1;
    }
    return;
  }
  if (msg.DataSize > 2) {
    const unsigned long keep = msg.DataSize > 3 ? msg.DataSize - 3 : 0;
    std::memmove(msg.Data, msg.Data + 3, keep);
    msg.DataSize = keep;
  }
}

void CESP32_S3_UDS::printFrame(const PASSTHRU_MSG& msg) {
  const size_t size = std::min<size_t>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE);
  std::string text;
  char piece[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", msg.Data[i]);
    text += piece;
  }
  UDSLOG("CESP32_S3_CAN::printFrame[PASSTHRU_MSG]:{%s}", text.c_str());
}
