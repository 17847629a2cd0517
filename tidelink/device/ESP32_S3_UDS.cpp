// ISO 15765 channel: whole messages on router channel 6.
#include "device/ESP32_S3_UDS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/FileLogMsg.h"
#include "common/LastError.h"
#include "common/ReasonTexts.h"
#include "device/IdSource.h"
#include "device/ReplyText.h"

namespace {

#define UDSLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)


bool ValidMessageSize(unsigned long size) { return size >= 4 && size <= tl::kMaxPayload; }
// A periodic message must fit one CAN frame: identifier and up to 8 bytes.
bool ValidPeriodicSize(unsigned long size) { return size >= 4 && size <= 12; }

}  // namespace

// ------------------------------------------------------------------ channel

CESP32_S3_UDS::CESP32_S3_UDS(CDeviceLink* link, WORD canRx, WORD canTx, bool useUdsFilter)
    : CESP32_S3_UDS(RowOf(tl::kChannelISO15765), link, canRx, canTx, useUdsFilter) {}

CESP32_S3_UDS::CESP32_S3_UDS(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx,
                             bool useUdsFilter)
    : CMessageChannel(row, link, true, kMaxReceived, "CESP32_S3_UDS"),
      m_wCanTx(canTx),
      m_wCanRx(canRx),
      m_bUseUdsFilter(useUdsFilter),
      m_config(CChannelConfig::Iso15765Parameters(), true) {
  // A refusal of a write sent without waiting is kept for
  // PassThruGetLastError.
  m_replies.SetFailureSink([this](const std::string& text, const DeviceRequest&, bool unwaited) {
    if (unwaited) m_lastErrors.Push(text);
  });
  StartReceiving();
}

CESP32_S3_UDS::~CESP32_S3_UDS() { Shutdown(); }

// ------------------------------------------------------------------ replies

std::string CESP32_S3_UDS::OkayText(uint32_t command, const uint8_t* payload, uint32_t length) {
  return CReplyPath::ReplyOf(tl::kTagOkay, command, 0, payload, length,
                             RowOf(tl::kChannelISO15765).replyTexts).text;
}

std::string CESP32_S3_UDS::FailText(uint32_t command, const uint8_t* payload, uint32_t length) {
  return CReplyPath::ReplyOf(tl::kTagFail, command, 0, payload, length,
                             RowOf(tl::kChannelISO15765).replyTexts).text;
}

void CESP32_S3_UDS::HandleMessage(const RoutedMessage& m) {
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    m_replies.OfferMessage(m);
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
  r.address = m_routerChannel;
  return r;
}

long CESP32_S3_UDS::Call(const DeviceRequest& request, uint32_t timeoutMs, bool* pReplied) {
  DeviceReply reply;
  const long result = m_replies.Call(request, timeoutMs, &reply);
  if (pReplied) *pReplied = reply.tag != 0;
  // A refusal this call waited for is its own reason, for its thread alone.
  if (result == ERR_FAILED && reply.tag == tl::kTagFail && reply.hasText) {
    tl::lasterror::NoteOwn(reply.text);
  }
  return result;
}

long CESP32_S3_UDS::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD, WORD) {
  DeviceRequest configure = Request(tl::kCmdCanConfigure, 0);
  tl::PutU16(configure.payload, m_wCanRx);
  tl::PutU16(configure.payload, m_wCanTx);
  tl::PutU32(configure.payload, static_cast<uint32_t>(BaudRate));
  tl::PutU32(configure.payload, static_cast<uint32_t>(Flags));
  m_config.SetDataRate(BaudRate);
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
  // never interleave, so replies come back in the order of the writes. The
  // wait for the writes ahead counts in the write's own time: its Timeout,
  // or (Timeout 0) the link's send bound.
  const auto start = std::chrono::steady_clock::now();
  CDeviceLink* const link = m_pLink;
  const uint32_t waitMs =
      Timeout != 0 ? static_cast<uint32_t>(Timeout)
                   : std::max(link != nullptr ? link->SendBoundMs(pMsg->DataSize) : 0u, 100u);
  std::unique_lock<CTimedMutex> writing(m_writeMutex, std::defer_lock);
  if (!writing.try_lock_until(start + std::chrono::milliseconds(waitMs))) {
    tl::lasterror::NoteOwn(tl::reason::kWriteNotSentInTime);
    return ERR_TIMEOUT;
  }
  if (Timeout == 0) {
    // Sent without waiting: the message went out, so the write succeeded;
    // it keeps its place until its own reply comes.
    CDeviceLink* link = m_pLink;
    if (link == nullptr || m_replies.IsClosed()) return ERR_FAILED;
    const long sent = m_replies.SendUnwaited(r);
    if (sent == STATUS_NOERROR && pAccepted) *pAccepted = 1;
    return sent;
  }
  // The one bound of a write with a Timeout (CReplyPath::CallSharing): the
  // Timeout from this call's start, and at most one earlier write's place.
  DeviceReply reply;
  const long result = m_replies.CallSharing(r, Timeout, &reply, start);
  if (result == STATUS_NOERROR && pAccepted) *pAccepted = 1;
  if (result == ERR_FAILED && reply.tag == tl::kTagFail && reply.hasText) {
    tl::lasterror::NoteOwn(reply.text);
  } else if (result == ERR_TIMEOUT) {
    tl::lasterror::NoteOwn(reply.requestSent ? tl::reason::kWriteNoReply
                                             : tl::reason::kWriteNotSentInTime);
  }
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
  // Checked as on the CAN channel, before anything is sent.
  for (const PASSTHRU_MSG* m : {pMaskMsg, pPatternMsg, pFlowControlMsg}) {
    if (m != nullptr && m->DataSize > 12) return ERR_INVALID_MSG;
  }
  if (FilterType == PASS_FILTER || FilterType == FLOW_CONTROL_FILTER) {
    if (pMaskMsg == nullptr || pPatternMsg == nullptr) return ERR_NULL_PARAMETER;
    if (FilterType == FLOW_CONTROL_FILTER && pFlowControlMsg == nullptr) return ERR_NULL_PARAMETER;
    if (pMaskMsg->DataSize != pPatternMsg->DataSize) return ERR_INVALID_MSG;
  }
  const DWORD filterId = pFilterID ? *pFilterID : 0;
  DeviceRequest r = Request(tl::kCmdCanFilter, FilterType);
  r.param1 = static_cast<uint32_t>(filterId);
  switch (FilterType) {
    case PASS_FILTER:
      // The adapter's ISO 15765 service takes no mask and pattern with a
      // PASS filter (its form is 8 zero bytes): the filter asked for cannot
      // be set, so it is refused rather than reported set.
      return ERR_NOT_SUPPORTED;
    case FLOW_CONTROL_FILTER:
      // An ISO 15765 filter message is an identifier (and an extended
      // address) at most.
      if (pMaskMsg) tl::PackPassThruMsg(ISO15765, tl::kKindMask, *pMaskMsg, r.payload);
      if (pPatternMsg) tl::PackPassThruMsg(ISO15765, tl::kKindPattern, *pPatternMsg, r.payload);
      if (pFlowControlMsg) tl::PackPassThruMsg(ISO15765, tl::kKindFlowControl, *pFlowControlMsg, r.payload);
      break;
    case BLOCK_FILTER:
      return ERR_NOT_SUPPORTED;
    default:
      return ERR_INVALID_FILTER_ID;
  }
  const long result = Call(r, kFilterWaitMs);
  if (result == ERR_TIMEOUT) {
    // The adapter may still accept it: remove it again, so that nothing
    // filters that the application does not know of (as on CAN); kept
    // until that removal is answered, so that CLEAR_MSG_FILTERS stops it.
    m_filterIds.Add(filterId);
    if (PassThruStopMsgFilter(filterId) == ERR_FAILED) m_filterIds.Forget(filterId);
  } else if (result == STATUS_NOERROR) {
    m_filterIds.Add(filterId);
  }
  return result;
}

long CESP32_S3_UDS::PassThruStopMsgFilter(DWORD FilterID) {
  const long result =
      Call(Request(tl::kCmdCanFilterRemove, static_cast<uint32_t>(FilterID)), kFilterWaitMs);
  if (result == STATUS_NOERROR) m_filterIds.Forget(FilterID);
  return result;
}

bool CESP32_S3_UDS::HoldsFilter(DWORD FilterID) {
  return m_filterIds.Holds(FilterID);
}

long CESP32_S3_UDS::PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                             DWORD TimeInterval) {
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!ValidPeriodicSize(pMsg->DataSize)) return ERR_INVALID_MSG;
  if (TimeInterval < kMinPeriodMs || TimeInterval > kMaxPeriodMs) return ERR_INVALID_TIME_INTERVAL;
  const uint16_t id =
      m_periodicIds.With([](const std::set<uint32_t>& taken) { return tl::NewIdentifier(taken); });
  DeviceRequest r = Request(tl::kCmdCanPeriodicStart, id);
  r.hasParam64 = true;
  r.param64 = static_cast<int32_t>(TimeInterval);
  r.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  bool replied = false;
  const long result = Call(r, kPeriodicStartWaitMs, &replied);
  if (replied) *pMsgID = id;
  if (result == STATUS_NOERROR) {
    m_periodicIds.Add(id);
  } else if (result == ERR_TIMEOUT) {
    // A late acceptance would leave a message repeating that the
    // application has no identifier for: stop it; kept until that stop is
    // answered, so that CLEAR_PERIODIC_MSGS stops it.
    m_periodicIds.Add(id);
    if (PassThruStopPeriodicMsg(id) == ERR_FAILED) m_periodicIds.Forget(id);
  }
  return result;
}

long CESP32_S3_UDS::PassThruStopPeriodicMsg(DWORD MsgID) {
  // Only a message this channel started is stopped.
  if (!m_periodicIds.Holds(static_cast<uint32_t>(MsgID))) return ERR_INVALID_MSG_ID;
  DeviceRequest r = Request(tl::kCmdCanPeriodicStop, static_cast<uint32_t>(MsgID));
  r.hasParam64 = true;
  r.param64 = 0;
  const long result = Call(r, kPeriodicStopWaitMs);
  if (result == STATUS_NOERROR) m_periodicIds.Forget(static_cast<uint32_t>(MsgID));
  return result;
}

long CESP32_S3_UDS::PassThruIoctl(DWORD IoctlID, void* pInput, void*, DWORD) {
  long common = STATUS_NOERROR;
  if (tl::CommonIoctlResult(IoctlID, &common)) return common;
  switch (IoctlID) {
    case GET_CONFIG:
      return m_config.Get(static_cast<SCONFIG_LIST*>(pInput));
    case SET_CONFIG:
      return m_config.Set(static_cast<const SCONFIG_LIST*>(pInput));
    case CLEAR_RX_BUFFER:
    case tl::kIoctlIsoClearRx:
      m_received.Clear();
      return STATUS_NOERROR;
    case CLEAR_TX_BUFFER:
      return STATUS_NOERROR;  // nothing waits to be sent
    case CLEAR_PERIODIC_MSGS:
      return m_periodicIds.StopEach([this](uint32_t id) { return PassThruStopPeriodicMsg(id); });
    case CLEAR_MSG_FILTERS:
      return m_filterIds.StopEach([this](DWORD id) { return PassThruStopMsgFilter(id); });
    default:
      return ERR_INVALID_IOCTL_ID;
  }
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
