// CAN channel: connect, transmit and control.
#include "device/ESP32_S3_CAN.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <vector>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "common/Registry.h"

namespace {

const char kCanSendFailed[] = "Fail to send CAN Frame, Please check connection.";

#define CANLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

bool ValidCanDataSize(unsigned long size) { return size >= 4 && size <= 12; }

// A transmit command of the CAN channel that waits for the adapter's reply.
CESP32_S3_CAN::DeviceCommand CanSendCommand(uint32_t command, uint32_t timeoutMs) {
  CESP32_S3_CAN::DeviceCommand cmd;
  cmd.timeoutMs = timeoutMs;
  cmd.waitForReply = 1;
  cmd.command = command;
  cmd.argument = 10;
  cmd.channel = tl::kChannelCAN;
  return cmd;
}

}  // namespace

CESP32_S3_CAN::CESP32_S3_CAN(CDeviceLink* link, WORD canRx, WORD canTx)
    : m_wCanTx(canTx), m_wCanRx(canRx), m_pLink(link), m_replies(link) {
  m_hCommandEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_hRxEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (link != nullptr) link->Listen(tl::kChannelCAN, &m_hRxEvent);

  DWORD discovery = 0;
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "DiscoveryFrame",
                                          discovery)) {
    m_dwDiscoveryFrame = discovery;
    CANLOG("CESP32_S3_CAN::CESP32_S3_CAN, %d", static_cast<int>(discovery));
  } else {
    CANLOG("CESP32_S3_CAN::CESP32_S3_CAN, %s", "No Discovery Frame");
  }
  if (link != nullptr) link->Flush();

  m_bRxRun = true;
  m_rxThread = std::thread(CESP32_S3_CANRxThreadAdapter(this));
  m_bTxRun = true;
  m_txThread = std::thread(CESP32_S3_CANTxThreadAdapter(this));
}

CESP32_S3_CAN::~CESP32_S3_CAN() {
  Shutdown();
  CloseHandle(m_hRxEvent);
  CloseHandle(m_hCommandEvent);
}

void CESP32_S3_CAN::Shutdown() {
  std::call_once(m_shutdownOnce, [this] {
    // Leave the router first, so that nothing wakes this object any more.
    CDeviceLink* link = m_pLink;
    if (link != nullptr) link->Unlisten(tl::kChannelCAN, &m_hRxEvent);
    m_bRxRun = false;
    SetEvent(m_hRxEvent);
    if (m_rxThread.joinable()) m_rxThread.join();
    m_bTxRun = false;
    m_replies.Close();
    SetEvent(m_hCommandEvent);
    if (m_txThread.joinable()) m_txThread.join();
    {
      std::lock_guard<std::mutex> lock(m_rxMutex);
      m_bClosed = true;
    }
    m_rxCond.notify_all();
    m_pLink = nullptr;
  });
}

// ------------------------------------------------------------------ sending

void CESP32_S3_CAN::QueueCommand(const DeviceCommand& cmd) {
  m_commands.Push(cmd);
  SetEvent(m_hCommandEvent);
}

DeviceRequest CESP32_S3_CAN::RequestOf(const DeviceCommand& cmd) {
  DeviceRequest request;
  request.command = cmd.command;
  request.argument = cmd.argument;
  request.address = cmd.channel;
  request.param1 = cmd.param1;
  request.param2 = cmd.param2;
  request.payload = cmd.payload;
  return request;
}

void CESP32_S3_CAN::ProcessTxThread() {
  while (m_bTxRun) {
    WaitForSingleObject(m_hCommandEvent, INFINITE);
    ResetEvent(m_hCommandEvent);
    DeviceCommand cmd;
    while (m_bTxRun && m_commands.TryPop(cmd)) {
      const DeviceRequest request = RequestOf(cmd);
      if (!cmd.waitForReply) {
        CDeviceLink* link = m_pLink;
        if (link == nullptr || !link->Send(request)) {
          CANLOG("CESP32_S3_CAN::ProcessTxThread:Send failed, Function{%d}", static_cast<int>(cmd.command));
          m_lastErrors.Push("Send failed");
        }
        continue;
      }
      DeviceReply reply;
      const long result = m_replies.Call(request, cmd.timeoutMs, &reply);
      if (result == ERR_TIMEOUT) {
        CANLOG("Embedded Device Rsp Timeout:Function{%d},{Timeout Value = %d}",
               static_cast<int>(cmd.command), static_cast<int>(cmd.timeoutMs));
      } else if (reply.tag == 0) {
        CANLOG("CESP32_S3_CAN::ProcessTxThread:Send failed, Function{%d}", static_cast<int>(cmd.command));
        m_lastErrors.Push(cmd.command == tl::kCmdCanSendOne ? kCanSendFailed : "Send failed");
      } else if (reply.hasText) {
        m_lastErrors.Push(reply.text);
      }
    }
  }
}

long CESP32_S3_CAN::DirectCommand(const DeviceRequest& request, uint32_t altCommand,
                                  uint32_t timeoutMs, char* pOutput, bool* pReplied) {
  if (pReplied) *pReplied = false;
  DeviceReply reply;
  const long result = m_replies.Call(request, timeoutMs, &reply, altCommand);
  if (reply.tag == 0) return result;  // no reply: time-out, not sent or closed
  if (pReplied) *pReplied = true;
  if (result == STATUS_NOERROR) {
    if (reply.hasText) tl::WriteBase64(pOutput, reply.text);
    return STATUS_NOERROR;
  }
  if (result == tl::kStatusCrcError) return result;
  m_lastErrors.Push(reply.text);
  tl::WriteBase64(pOutput, reply.text);
  return ERR_FAILED;
}

// ------------------------------------------------------------------ operations

long CESP32_S3_CAN::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) {
  DeviceCommand configure;
  configure.timeoutMs = kCommandWaitMs;
  configure.waitForReply = 1;
  configure.command = tl::kCmdCanConfigure;
  configure.channel = tl::kChannelCAN;
  tl::PutU16(configure.payload, canRx);
  tl::PutU16(configure.payload, canTx);
  tl::PutU32(configure.payload, BaudRate);
  tl::PutU32(configure.payload, Flags);
  QueueCommand(configure);

  DeviceCommand open;
  open.timeoutMs = kCommandWaitMs;
  open.waitForReply = 1;
  open.command = tl::kCmdCanOpen;
  open.channel = tl::kChannelCAN;
  QueueCommand(open);
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                                    DWORD* pAccepted) {
  if (pAccepted) *pAccepted = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (NumMsgs == 0) return ERR_INVALID_MSG;
  CANLOG("CESP32_S3_CAN::SendpassthruMsg, TxFlags(%X)", static_cast<unsigned>(pMsg[0].TxFlags));
  for (DWORD i = 0; i < NumMsgs; ++i) {
    if (!ValidCanDataSize(pMsg[i].DataSize)) return ERR_INVALID_MSG;
  }

  // The transmit queue is bounded: an application writing faster than the
  // adapter takes frames learns so instead of growing the queue without end.
  if (m_commands.Size() >= kMaxQueuedCommands) {
    if (pAccepted) *pAccepted = 0;
    return ERR_BUFFER_FULL;
  }

  // The whole write follows the first message's identifier length.
  const bool is29 = (pMsg[0].TxFlags & CAN_29BIT_ID) != 0;
  if ((m_dwDiscoveryFrame == 1 && is29) || (m_dwDiscoveryFrame == 2 && !is29)) {
    if (pAccepted) *pAccepted = NumMsgs;
    return STATUS_NOERROR;
  }

  if (m_bLoopback) {
    std::lock_guard<std::mutex> lock(m_rxMutex);
    for (DWORD i = 0; i < NumMsgs; ++i) {
      RxMessage echo{};
      echo.protocolId = static_cast<uint32_t>(pMsg[i].ProtocolID);
      echo.rxStatus = static_cast<uint32_t>(pMsg[i].TxFlags | TX_MSG_TYPE);
      echo.txFlags = static_cast<uint32_t>(pMsg[i].TxFlags);
      echo.timestamp = static_cast<uint32_t>(pMsg[i].Timestamp);
      echo.dataSize = static_cast<uint32_t>(pMsg[i].DataSize);
      echo.extraDataIndex = static_cast<uint32_t>(pMsg[i].ExtraDataIndex);
      std::memcpy(echo.data, pMsg[i].Data, echo.dataSize);
      m_received.push_back(echo);
    }
    if (m_rxWaiters) m_rxCond.notify_all();
  }

  if (NumMsgs == 1) {
    DeviceCommand cmd = CanSendCommand(tl::kCmdCanSendOne, kSingleFrameWaitMs);
    cmd.param1 = static_cast<uint32_t>(pMsg[0].TxFlags);
    cmd.param2 = 0;
    cmd.payload.assign(reinterpret_cast<const char*>(pMsg[0].Data), pMsg[0].DataSize);
    QueueCommand(cmd);
  } else {
    // One batch command per at most kMaxPayload bytes of packed records.
    DeviceCommand cmd = CanSendCommand(tl::kCmdCanSendBatch, kCommandWaitMs);
    for (DWORD i = 0; i < NumMsgs; ++i) {
      const size_t recordSize = tl::kPackedHeaderSize + pMsg[i].DataSize;
      if (!cmd.payload.empty() && cmd.payload.size() + recordSize > tl::kMaxPayload) {
        QueueCommand(cmd);
        cmd.payload.clear();
      }
      tl::PackPassThruMsg(tl::kChannelCAN, tl::kKindBatch, pMsg[i], cmd.payload);
    }
    QueueCommand(cmd);
  }
  if (pAccepted) *pAccepted = NumMsgs;
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::PassThruDisconnect(DWORD timeoutMs) {
  DeviceRequest request;
  request.command = tl::kCmdCanClose;
  request.address = tl::kChannelCAN;
  return DirectCommand(request, CReplyPath::kNoCommand, timeoutMs, nullptr);
}

std::string CESP32_S3_CAN::BuildFilterPayload(const PASSTHRU_MSG* pMask,
                                              const PASSTHRU_MSG* pPattern,
                                              const PASSTHRU_MSG* pFlowControl) {
  std::string payload;
  if (pMask) tl::PackPassThruMsg(tl::kChannelCAN, tl::kKindMask, *pMask, payload);
  if (pPattern) tl::PackPassThruMsg(tl::kChannelCAN, tl::kKindPattern, *pPattern, payload);
  if (pFlowControl) tl::PackPassThruMsg(tl::kChannelCAN, tl::kKindFlowControl, *pFlowControl, payload);
  return payload;
}

long CESP32_S3_CAN::PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                                           const PASSTHRU_MSG* pPatternMsg,
                                           const PASSTHRU_MSG* pFlowControlMsg,
                                           DWORD* pFilterID) {
  // A CAN filter message is at most an identifier and eight data bytes.
  for (const PASSTHRU_MSG* m : {pMaskMsg, pPatternMsg, pFlowControlMsg}) {
    if (m != nullptr && m->DataSize > 12) return ERR_INVALID_MSG;
  }
  DeviceCommand cmd;
  cmd.timeoutMs = kCommandWaitMs;
  cmd.command = tl::kCmdCanFilter;
  cmd.argument = FilterType;
  cmd.channel = tl::kChannelCAN;
  switch (FilterType) {
    case PASS_FILTER:
      cmd.payload = BuildFilterPayload(pMaskMsg, pPatternMsg, nullptr);
      cmd.param1 = pFilterID ? *pFilterID : 0;
      CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER");
      CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER(%ld)",
             static_cast<long>(cmd.payload.size()));
      QueueCommand(cmd);
      return STATUS_NOERROR;
    case FLOW_CONTROL_FILTER:
    case 0xFF3:
      cmd.payload = BuildFilterPayload(pMaskMsg, pPatternMsg, pFlowControlMsg);
      cmd.param1 = (FilterType == FLOW_CONTROL_FILTER && pFilterID) ? *pFilterID : 0;
      cmd.waitForReply = 1;
      CANLOG("CESP32_S3_CAN::PassThruStartMsgFilter:FLOW_CONTROL_FILTER");
      QueueCommand(cmd);
      return STATUS_NOERROR;
    case 0xFF1:
      CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER clear");
      QueueCommand(cmd);
      return STATUS_NOERROR;
    case BLOCK_FILTER:
    case 0xFF2:
      cmd.payload.assign(8, '\0');
      return DirectCommand(RequestOf(cmd), CReplyPath::kNoCommand, 2000, nullptr);
    default:
      return STATUS_NOERROR;
  }
}

long CESP32_S3_CAN::PassThruStopMsgFilter(DWORD FilterID) {
  DeviceCommand cmd;
  cmd.timeoutMs = 3000;
  cmd.command = tl::kCmdCanFilterRemove;
  cmd.argument = FilterID;
  cmd.channel = tl::kChannelCAN;
  QueueCommand(cmd);
  return STATUS_NOERROR;
}

uint16_t CESP32_S3_CAN::NewIdentifier(const std::set<uint16_t>& live) {
  for (;;) {
    const std::string text = plat::NewUuidText();
    const uint16_t id = CrcUtil::GetInstance()->MaskedCrc16(text.data(), static_cast<uint32_t>(text.size()));
    if (id != 0 && live.count(id) == 0) return id;
  }
}

long CESP32_S3_CAN::PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                             DWORD TimeInterval) {
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!ValidCanDataSize(pMsg->DataSize)) return ERR_INVALID_MSG;
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    id = NewIdentifier(m_periodicIds);
  }
  DeviceRequest request;
  request.command = tl::kCmdCanPeriodicStart;
  request.argument = id;
  request.address = tl::kChannelCAN;
  request.hasParam64 = true;
  request.param64 = static_cast<int32_t>(TimeInterval);
  request.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  bool replied = false;
  const long result = DirectCommand(request, CReplyPath::kNoCommand, 2000, nullptr, &replied);
  if (replied) *pMsgID = id;
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.insert(id);
  }
  return result;
}

long CESP32_S3_CAN::PassThruStopPeriodicMsg(DWORD MsgID) {
  DeviceRequest request;
  request.command = tl::kCmdCanPeriodicStop;
  request.argument = MsgID;
  request.address = tl::kChannelCAN;
  request.hasParam64 = true;
  const long result = DirectCommand(request, CReplyPath::kNoCommand, 1000, nullptr);
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.erase(static_cast<uint16_t>(MsgID));
  }
  return result;
}

long CESP32_S3_CAN::SetConfig(const SCONFIG_LIST* list) {
  if (list->NumOfParams != 0 && list->ConfigPtr == nullptr) return ERR_NULL_PARAMETER;
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    if (list->ConfigPtr[i].Parameter == LOOPBACK) m_bLoopback = list->ConfigPtr[i].Value != 0;
  }
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::GetConfig(SCONFIG_LIST* list) {
  if (list->NumOfParams != 0 && list->ConfigPtr == nullptr) return ERR_NULL_PARAMETER;
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    if (list->ConfigPtr[i].Parameter == LOOPBACK) list->ConfigPtr[i].Value = m_bLoopback ? 1 : 0;
  }
  return STATUS_NOERROR;
}

void CESP32_S3_CAN::ClearReceived() {
  std::lock_guard<std::mutex> lock(m_rxMutex);
  m_received.clear();
}

long CESP32_S3_CAN::PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) {
  char* output = static_cast<char*>(pOutput);
  switch (IoctlID) {
    case SET_CONFIG:
      if (pInput == nullptr) return STATUS_NOERROR;
      return SetConfig(static_cast<const SCONFIG_LIST*>(pInput));
    case GET_CONFIG:
      if (pInput == nullptr) return STATUS_NOERROR;
      return GetConfig(static_cast<SCONFIG_LIST*>(pInput));
    case CLEAR_RX_BUFFER:
      ClearReceived();
      return STATUS_NOERROR;
    case 0xA005:
    case 0xA101:
    case 0xA102: {
      DeviceRequest request;
      request.argument = IoctlID;
      return DirectCommand(request, IoctlID, kIoctlWaitMs, output);
    }
    case 0xA004:
    case 0xA006:
    case 0xA103: {
      if (pInput == nullptr) return STATUS_NOERROR;
      DeviceRequest request;
      request.argument = IoctlID;
      request.payload = CrcUtil::GetInstance()->base64_decode(static_cast<const char*>(pInput));
      if (request.payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
      return DirectCommand(request, IoctlID, kIoctlWaitMs, output);
    }
    default:
      return STATUS_NOERROR;
  }
}

bool CESP32_S3_CAN::GetLastError(std::string& text) { return m_lastErrors.Pop(text); }

// ------------------------------------------------------------------ unused operations

bool CESP32_S3_CAN::OpenPort() {
  DeviceRequest request;
  request.command = tl::kCmdCanOpen;
  request.address = tl::kChannelCAN;
  bool replied = false;
  DirectCommand(request, CReplyPath::kNoCommand, 10000, nullptr, &replied);
  return replied;
}

long CESP32_S3_CAN::AddLocalFilter(DWORD FilterType, const PASSTHRU_MSG* pMask,
                                   const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                                   DWORD* pNumber) {
  if (FilterType < PASS_FILTER || FilterType > FLOW_CONTROL_FILTER) return ERR_INVALID_FLAGS;
  LocalFilter entry;
  entry.type = FilterType;
  if (pMask) entry.mask.reset(new PASSTHRU_MSG(*pMask));
  if (pPattern) entry.pattern.reset(new PASSTHRU_MSG(*pPattern));
  if (pFlowControl) entry.flowControl.reset(new PASSTHRU_MSG(*pFlowControl));
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  const DWORD number = m_dwNextLocalFilter++;
  m_localFilters[number] = std::move(entry);
  if (pNumber) *pNumber = number;
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::RemoveLocalFilter(DWORD number) {
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  if (m_localFilters.erase(number) == 0) return ERR_INVALID_FILTER_ID;
  return STATUS_NOERROR;
}

void CESP32_S3_CAN::CAN_PROC(const PASSTHRU_MSG& msg) {
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  for (const auto& item : m_localFilters) {
    const LocalFilter& f = item.second;
    if (!f.mask || !f.pattern) continue;
    const size_t length = std::min<size_t>(f.pattern->DataSize, PASSTHRU_MSG_DATA_SIZE);
    size_t counted = 0;
    for (size_t i = 0; i < length && i < msg.DataSize && i < f.mask->DataSize; ++i) {
      const bool equal = (msg.Data[i] & f.mask->Data[i]) == f.pattern->Data[i];
      if (f.type == BLOCK_FILTER ? !equal : equal) ++counted;
    }
    if (counted != length) continue;
    if (f.type == FLOW_CONTROL_FILTER && msg.DataSize > 4 && msg.Data[4] == 0x10) {
      CANLOG("CAN_PROC %s", "Sending flow control back to ECU");
    }
    if (msg.DataSize > 4) CANLOG("CAN_PROC, Invalid CAN Response byte: %02X", msg.Data[4]);
  }
}

void CESP32_S3_CAN::printFrame(const uint8_t* record, bool transmitted) {
  const uint32_t flags = tl::GetU32(record);
  const uint32_t id = tl::GetU32(record + 4);
  const unsigned length = std::min<unsigned>(record[8], 8);
  char piece[64];
  std::snprintf(piece, sizeof(piece), "%s(%d)->", transmitted ? "TxFrame" : "RxFrame",
                static_cast<int>(transmitted ? ++m_uTxFrames : ++m_uRxFrames));
  std::string text = piece;
  std::snprintf(piece, sizeof(piece), (flags & 1) ? "T%08X,%d,%X," : "t%08X,%d,%X,", id,
                static_cast<int>(length), GetTickCount());
  text += piece;
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", record[9 + i]);
    text += piece;
  }
  CANLOG("CESP32_S3_CAN::printFrame:{%s}", text.c_str());
}
