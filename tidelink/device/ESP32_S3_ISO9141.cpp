// ISO 9141 channel: a shell that connects, reads empty and disconnects.
#include "device/ESP32_S3_ISO9141.h"

#include "common/ReasonTexts.h"
#include "device/ReplyText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/FileLogMsg.h"

namespace {

// The macro is defined inside the anonymous namespace, but macros ignore namespaces, so KLOG is
// usable for the rest of the file.
#define KLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)


// These six IoctlIDs are refused with ERR_NOT_SUPPORTED in PassThruIoctl; any other unknown id
// gets ERR_INVALID_IOCTL_ID instead.
bool IsVendorIoctl(DWORD id) {
  switch (id) {
    case 0xA004:
    case 0xA005:
    case 0xA006:
    case 0xA101:
    case 0xA102:
    case 0xA103:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Delegates with the row of the ISO 9141 channel; the pin arguments are passed on, and the row
// constructor does not name them, so they are dropped.
CESP32_S3_ISO9141::CESP32_S3_ISO9141(CDeviceLink* link, WORD canRx, WORD canTx)
    : CESP32_S3_ISO9141(RowOf(tl::kChannelISO9141), link, canRx, canTx) {}

CESP32_S3_ISO9141::CESP32_S3_ISO9141(const ChannelRow& row, CDeviceLink* link, WORD, WORD)
    : CMessageChannel(row, link, false, kMaxReceived, "CESP32_S3_ISO9141"),
      m_config(CChannelConfig::Iso9141Parameters(), false) {
  // StartReceiving runs in the constructor body, after m_config and the other members are built,
  // so the thread it starts finds the object complete.
  StartReceiving();
}

// Shutdown stops the receive thread before the members it uses are destroyed; it may also have run
// earlier.
CESP32_S3_ISO9141::~CESP32_S3_ISO9141() { Shutdown(); }

void CESP32_S3_ISO9141::HandleMessage(const RoutedMessage& m) {
  // The payload length is capped at kMaxPayload, so the records below never reach past that many
  // bytes.
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    m_replies.OfferMessage(m);
  } else if (m.tag == tl::kTagWrte && m.command == tl::kCmdKlineFrames) {
    // e.g. 45 bytes with 20-byte records give 2 messages, and the last 5 bytes are ignored.
    const size_t records = length / kFrameRecordSize;  // a partial record at the end is dropped
    for (size_t i = 0; i < records; ++i) {
      const uint8_t* rec = m.payload + i * kFrameRecordSize;
      const uint32_t id = tl::GetU32(rec + 4);
      // Record layout as on the CAN channel: flags at offset 0, identifier at 4, length at 8, data
      // from 9, and at most 8 data bytes are taken.
      const size_t n = std::min<size_t>(rec[8], 8);
      CReceivedMessages::Message msg;
      msg.protocolId = ISO9141;
      msg.rxStatus = m.param1;
      msg.timestamp = GetTickCount();
      // The identifier is stored most significant byte first, then the data; e.g. id 0x12345678
      // with data AA BB gives 12 34 56 78 AA BB, and extraDataIndex 6.
      msg.data.push_back(static_cast<char>(id >> 24));
      msg.data.push_back(static_cast<char>(id >> 16));
      msg.data.push_back(static_cast<char>(id >> 8));
      msg.data.push_back(static_cast<char>(id));
      msg.data.append(reinterpret_cast<const char*>(rec + 9), n);
      msg.extraDataIndex = static_cast<uint32_t>(msg.data.size());
      // Each record becomes its own message, all with the same rxStatus taken from param1.
      m_received.Push(std::move(msg));
    }
  }
}

void CESP32_S3_ISO9141::QueueCommand(const DeviceRequest& r) {
  std::lock_guard<std::mutex> lock(m_commandMutex);
  // At most kMaxQueuedCommands requests are kept; at the limit the oldest is dropped first, so the
  // newest 64 remain.
  if (m_commands.size() >= kMaxQueuedCommands) m_commands.pop_front();
  m_commands.push_back(r);
}

size_t CESP32_S3_ISO9141::QueuedCommands() {
  std::lock_guard<std::mutex> lock(m_commandMutex);
  return m_commands.size();
}

long CESP32_S3_ISO9141::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) {
  DeviceRequest configure;
  configure.command = tl::kCmdKlineConfigure;
  configure.address = m_routerChannel;
  // The configure payload is built in this order: receive pin and transmit pin as 16-bit values,
  // then the baud rate and the flags as 32-bit values.
  tl::PutU16(configure.payload, canRx);
  tl::PutU16(configure.payload, canTx);
  tl::PutU32(configure.payload, static_cast<uint32_t>(BaudRate));
  tl::PutU32(configure.payload, static_cast<uint32_t>(Flags));
  // Configure is queued before open, so the queue holds them in the order configure, open.
  QueueCommand(configure);
  DeviceRequest open;
  open.command = tl::kCmdKlineOpen;
  open.address = m_routerChannel;
  QueueCommand(open);
  return STATUS_NOERROR;
}

long CESP32_S3_ISO9141::PassThruDisconnect(DWORD) {
  // The adapter's answer cannot reach channel 3: the close goes out once
  // and the channel is released without waiting for it. A close the link
  // did not take is no success: the channel stays, with the link's reason.
  DeviceRequest close;
  close.command = tl::kCmdKlineClose;
  close.address = m_routerChannel;
  CDeviceLink* link = m_pLink;
  // Without a link the call returns ERR_DEVICE_NOT_CONNECTED and sends nothing.
  if (link == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  const SendOutcome sent = link->Send(close);
  // Success means only that the link took the close request; no reply is awaited.
  if (sent.Sent()) return STATUS_NOERROR;
  // With an empty reason no text is pushed; the stalled result chooses which refusal text
  // LinkRefused builds.
  if (!sent.reason.empty()) {
    m_lastErrors.Push(
        tl::reason::LinkRefused(sent.result == HubSendResult::kStalled, sent.reason));
  }
  // notSent carries only the send outcome; StatusOf turns that outcome with kNotSent into the
  // status returned.
  DeviceReply notSent;
  notSent.send = sent;
  return CReplyPath::StatusOf(CReplyPath::kNotSent, notSent);
}

long CESP32_S3_ISO9141::ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                           DWORD Timeout) {
  // Reads use WakeRule kAll, where the CAN channel uses kAllCountingQueued.
  return ReadReceived(pMsg, requested, count, Timeout, CReceivedMessages::WakeRule::kAll);
}

long CESP32_S3_ISO9141::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD, DWORD, DWORD* pAccepted) {
  // The accepted count is zeroed first, so even a null-message call reports nothing accepted.
  if (pAccepted) *pAccepted = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  KLOG("CESP32_S3_ISO9141::SendpassthruMsg, TxFlags(%X)", static_cast<unsigned>(pMsg->TxFlags));
  // Nothing can go out: the adapter does not serve the K-line.
  m_lastErrors.Push(kKlineNotServedText);
  return ERR_NOT_SUPPORTED;
}

long CESP32_S3_ISO9141::PassThruStartMsgFilter(DWORD, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                               const PASSTHRU_MSG*, DWORD*) {
  return ERR_NOT_SUPPORTED;
}

long CESP32_S3_ISO9141::PassThruStopMsgFilter(DWORD) { return ERR_NOT_SUPPORTED; }

long CESP32_S3_ISO9141::PassThruIoctl(DWORD IoctlID, void* pInput, void*, DWORD) {
  long common = STATUS_NOERROR;
  // CommonIoctlResult answers the IoctlIDs shared by all channels; its result is returned as it is
  // and the switch is skipped.
  if (tl::CommonIoctlResult(IoctlID, &common)) return common;
  switch (IoctlID) {
    case GET_CONFIG:
      // m_config checks the list; Loopback() reads the same store, so SET_CONFIG of LOOPBACK is
      // seen there at once.
      return m_config.Get(static_cast<SCONFIG_LIST*>(pInput));
    case SET_CONFIG:
      return m_config.Set(static_cast<const SCONFIG_LIST*>(pInput));
    case CLEAR_RX_BUFFER:
      // Only messages already queued are removed; the receive thread can push new ones right
      // after.
      m_received.Clear();
      return STATUS_NOERROR;
    case CLEAR_TX_BUFFER:      // nothing is queued: writes are refused
    case CLEAR_PERIODIC_MSGS:  // none runs: periodic messages are writes
    case CLEAR_MSG_FILTERS:    // none runs: filters are refused
      return STATUS_NOERROR;
    case FIVE_BAUD_INIT:
    case FAST_INIT:
      // A K-line initialisation cannot go out either.
      m_lastErrors.Push(kKlineNotServedText);
      return ERR_NOT_SUPPORTED;
    default:
      // The adapter's answer to a vendor command cannot reach this channel.
      if (IsVendorIoctl(IoctlID)) return ERR_NOT_SUPPORTED;
      return ERR_INVALID_IOCTL_ID;
  }
}

// ------------------------------------------------------------------ unused operations

bool CESP32_S3_ISO9141::OpenPort() {
  DeviceRequest open;
  open.command = tl::kCmdKlineOpen;
  open.address = m_routerChannel;
  DeviceReply reply;
  // Waits 10000 ms; the result is true only for the kReply outcome, and the content of the reply
  // is not checked.
  return m_replies.Transact(open, 10000, reply) == CReplyPath::kReply;
}

long CESP32_S3_ISO9141::StartPeriodic(const PASSTHRU_MSG* pMsg, uint16_t msgId, DWORD TimeInterval) {
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  // A payload over kMaxPayload is refused before any request is built.
  if (pMsg->DataSize > tl::kMaxPayload) return ERR_INVALID_MSG;
  DeviceRequest r;
  r.command = tl::kCmdCanPeriodicStart;
  r.argument = msgId;
  r.address = m_routerChannel;
  r.hasParam64 = true;
  r.param64 = static_cast<int32_t>(TimeInterval);
  r.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  // Waits 2000 ms; the status comes from the reply path's Call.
  return m_replies.Call(r, 2000);
}

long CESP32_S3_ISO9141::StopPeriodic(uint16_t msgId) {
  DeviceRequest r;
  r.command = tl::kCmdCanPeriodicStop;
  r.argument = msgId;
  r.address = m_routerChannel;
  r.hasParam64 = true;
  // Only msgId identifies the periodic message to stop; no payload is sent.
  return m_replies.Call(r, 1000);
}

std::string CESP32_S3_ISO9141::PackBatch(const PASSTHRU_MSG* pMsg, DWORD NumMsgs) {
  std::string out;
  // A null pMsg gives an empty string whatever NumMsgs is.
  for (DWORD i = 0; pMsg != nullptr && i < NumMsgs; ++i) {
    // A message whose DataSize exceeds the data buffer is skipped without notice, so the result
    // may hold fewer records than NumMsgs.
    if (pMsg[i].DataSize > PASSTHRU_MSG_DATA_SIZE) continue;
    tl::PackPassThruMsg(ISO9141, tl::kKindBatch, pMsg[i], out);
  }
  return out;
}

void CESP32_S3_ISO9141::printFrame(const PASSTHRU_MSG& msg) {
  const size_t size = std::min<size_t>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE);
  std::string text;
  // Four bytes hold two hex digits and the terminating zero.
  char piece[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", msg.Data[i]);
    text += piece;
  }
  KLOG("CESP32_S3_ISO9141::printFrame[PASSTHRU_MSG]:{%s}", text.c_str());
}

void CESP32_S3_ISO9141::ISO9141_PROC(const PASSTHRU_MSG& msg, DWORD FilterType,
                                     const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern) {
  // Same match rule as CAN_PROC: a message shorter than the pattern cannot match, and for
  // BLOCK_FILTER every compared byte must differ.
  const size_t length = std::min<size_t>(pattern.DataSize, PASSTHRU_MSG_DATA_SIZE);
  size_t counted = 0;
  for (size_t i = 0; i < length && i < msg.DataSize && i < mask.DataSize; ++i) {
    const bool equal = (msg.Data[i] & mask.Data[i]) == pattern.Data[i];
    if (FilterType == BLOCK_FILTER ? !equal : equal) ++counted;
  }
  if (counted != length) return;
  if (FilterType == FLOW_CONTROL_FILTER && msg.DataSize > 4 && msg.Data[4] == 0x10) {
    KLOG("ISO9141_PROC %s", "Sending flow control back to ECU");
  }
  // Like the flow-control case, this only logs and sends nothing.
  if (msg.DataSize > 4) KLOG("ISO9141_PROC, Invalid ISO9141 Response byte: %02X", msg.Data[4]);
}
