// ECU-simulation responder: receive and request threads, plug-in call,
// application side of the channel.
#include "ecusim/channel/ISO15765Process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/FileLogMsg.h"
#include "common/ReasonTexts.h"
#include "common/Util.h"
#include "device/ReplyText.h"
#include "device/ChannelTable.h"
#include "ecusim/channel/EcuSimChannel.h"
#include "ecusim/SimDidTable.h"

namespace {

// Tags of routed messages: data events, success replies and failure replies. HandleMessage acts on
// these three only.
constexpr uint32_t kTagWrte = 0x45545257;
constexpr uint32_t kTagOkay = 0x59414B4F;
constexpr uint32_t kTagFail = 0x4641494C;
// Command numbers sent on the router channel (configure, open, send one frame), and the command of
// a data event that carries one CAN frame.
constexpr uint32_t kCmdConfigure = 0x1000;
constexpr uint32_t kCmdOpen = 0x1001;
constexpr uint32_t kCmdSendOne = 0x1003;
constexpr uint32_t kCmdFrames = 0x1007;
constexpr uint32_t kCrcErrorCommand = 0xFFF0;
// The ProtocolID that selects raw CAN traffic; any other ProtocolID addresses the DID table.
constexpr uint32_t kCanProtocol = 5;
// Used for a raw frame write when the application passes Timeout 0.
constexpr uint32_t kDefaultWriteWaitMs = 1000;
constexpr size_t kMaxStatusTexts = 64;
// DID table writes (ecusim/SimDidTable.h).
constexpr uint32_t kTableService = 0x22;
// RxStatus values of a table write: 1 adds a whole row, and 2 replaces a response of at most
// kTableMaxResponse bytes.
constexpr uint32_t kTableAddRow = 1;
constexpr uint32_t kTableSetResponse = 2;
constexpr unsigned long kTableMaxResponse = 256;
const char kSuccess[] = "Function call successful";
const char kPluginPath[] = "\\ECU_DLL\\ISO_14229.dll";

#define SIMLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

}  // namespace

CISO15765Process::CISO15765Process(CDeviceLink* link) : CISO15765Process(link, Options()) {}

CISO15765Process::CISO15765Process(CDeviceLink* link, const Options& options)
    : CISO15765Process(EcuSimChannelRow(), link, options) {}

CISO15765Process::CISO15765Process(const ChannelRow& row, CDeviceLink* link,
                                   const Options& options)
    : m_pLink(link),
      m_routerChannel(row.routerChannel),
      m_replies(link, row.replyTexts),
      m_statusTexts(kMaxStatusTexts),
      m_receiver(link, row.routerChannel, true) {
  // A supplied function takes precedence and leaves m_hPlugin null, so the destructor frees no
  // module. With loadPlugin false and no function there is no caller, and ForwardRequest then
  // drops every request.
  if (options.plugin != nullptr) {
    m_pDataWriteRead = options.plugin;
  } else if (options.loadPlugin) {
    LoadPlugin();
  }
  if (m_pDataWriteRead != nullptr) m_pCaller.reset(new CPluginCaller(m_pDataWriteRead, kPluginBufferSize));
  CIsoTpServer::Options isoTp;
  isoTp.responseId = kResponseId;
  // The ISO-TP server is built before the threads start, because the request thread hands every
  // frame to m_pIsoTp, and the server calls back into SendFrame, ForwardRequest and
  // WaitBetweenFrames.
  m_pIsoTp.reset(new CIsoTpServer(
      isoTp, [this](const CanFrameRecord& f) { return SendFrame(f); },
      [this](const std::vector<uint8_t>& request) { ForwardRequest(request); },
      [this](uint32_t us) { return WaitBetweenFrames(us); },
      [](const char* text) { SIMLOG("CISO15765Process::DispatchFrame:%s", text); }));

  m_receiver.Start([this](const RoutedMessage& m) { HandleMessage(m); },
                   [] { SIMLOG("CISO15765Channel::ProcessRxThread:%s", "RxThread Terminated"); });
  m_usdWorker.Start([this] { ProcessUSDThread(); }, [this] {
    { std::lock_guard<std::mutex> lock(m_frameMutex); }
    m_frameCond.notify_all();
  });
}

CISO15765Process::~CISO15765Process() {
  // Shutdown comes first, so that no thread can hand the plug-in another request.
  Shutdown();
  // A call still in the plug-in after the bound is let go: the plug-in
  // then stays loaded.
  const bool ended = m_pCaller == nullptr || m_pCaller->Finish(CPluginCaller::kLetGoWaitMs);
  // An injected function has no module to free. A module whose call is still running stays loaded.
  if (m_hPlugin != nullptr && ended) FreeLibrary(m_hPlugin);
}

// A module without the DataWriteRead export is unloaded again, so m_hPlugin and m_pDataWriteRead
// are either both set or both null.
void CISO15765Process::LoadPlugin() {
  const std::string path = plat::JoinPath(CUtil::GetInstance()->GetExeFolder(), kPluginPath);
  m_hPlugin = LoadLibraryA(path.c_str());
  if (m_hPlugin == nullptr) return;
  m_pDataWriteRead = reinterpret_cast<DataWriteReadFn>(GetProcAddress(m_hPlugin, "DataWriteRead"));
  if (m_pDataWriteRead == nullptr) {
    FreeLibrary(m_hPlugin);
    m_hPlugin = nullptr;
  }
}

void CISO15765Process::Shutdown() {
  // call_once turns the destructor's call into a no-op after an explicit Shutdown, and an explicit
  // Shutdown into a no-op after the destructor's.
  std::call_once(m_shutdownOnce, [this] {
    m_receiver.Leave();
    {
      std::lock_guard<std::mutex> lock(m_stopMutex);
      // The flag is set under m_stopMutex before the notify, so a WaitBetweenFrames pause cannot
      // miss it.
      m_bStopping = true;
    }
    m_stopCond.notify_all();
    // Ends the request thread's wait for the plug-in.
    if (m_pCaller != nullptr) m_pCaller->Stop();
    // Ends a wait for the adapter (an answer frame that gets no reply)
    // and refuses every later command.
    m_replies.Close();
    // Both threads are joined before m_pLink is cleared.
    m_receiver.Stop();
    m_usdWorker.Stop();
    m_pLink = nullptr;
  });
}

// ------------------------------------------------------------------ receive thread

void CISO15765Process::HandleMessage(const RoutedMessage& m) {
  // The clamp keeps a larger length field from reading past the payload buffer.
  const uint32_t length = std::min<uint32_t>(m.length, DEVMSG_MAX_PAYLOAD);
  if (m.tag == kTagOkay || m.tag == kTagFail) {
    // A reply that cannot belong to the waiting command is dropped there.
    m_replies.OfferMessage(m);
    return;
  }
  if (m.tag != kTagWrte) return;
  SIMLOG("CESP32_S3_CAN::SendpassthruMsg:WRTE Msg Event(%X)", m.command);
  if (m.command != kCmdFrames) return;
  // Identifier (4 bytes) and up to 8 data bytes.
  if (length < 4 || length > 12) {
    SIMLOG("CISO15765Process::ProcessRxThread:frame of %u bytes dropped", length);
    return;
  }
  // Example: a payload of 00 00 07 E0 02 10 03 with length 7 gives id 0x7E0, dlc 3 and data 02 10
  // 03.
  CanFrameRecord f;
  f.id = (static_cast<uint32_t>(m.payload[0]) << 24) | (static_cast<uint32_t>(m.payload[1]) << 16) |
         (static_cast<uint32_t>(m.payload[2]) << 8) | m.payload[3];
  f.dlc = static_cast<uint8_t>(length - 4);
  std::memcpy(f.data, m.payload + 4, f.dlc);
  QueueFrame(f);
}

void CISO15765Process::QueueFrame(const CanFrameRecord& f) {
  {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    // A full queue drops its oldest frame, so the newest frames win. Drops are logged on the first
    // one and then on every thousandth, which keeps the log bounded during a flood.
    if (m_frames.size() >= kMaxQueuedFrames) {
      m_frames.pop_front();
      const uint64_t dropped = ++m_framesDropped;
      if (dropped == 1 || dropped % 1000 == 0) {
        SIMLOG("CISO15765Process::ProcessRxThread:frame queue full, %llu frames dropped",
               static_cast<unsigned long long>(dropped));
      }
    }
    m_frames.push_back(f);
    ++m_framesReceived;
  }
  // The notify comes after the lock is released; the request thread checks the queue again under
  // the lock.
  m_frameCond.notify_one();
}

// ------------------------------------------------------------------ request thread

void CISO15765Process::ProcessUSDThread() {
  // batch is swapped with the queue, so the lock is held only for the swap, and the receive thread
  // can queue new frames while the batch is dispatched.
  std::deque<CanFrameRecord> batch;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(m_frameMutex);
      // The predicate also wakes on stop. A stopped worker leaves at once, and frames still queued
      // are never dispatched.
      m_frameCond.wait(lock, [this] { return !m_usdWorker.Running() || !m_frames.empty(); });
      if (!m_usdWorker.Running()) break;
      batch.swap(m_frames);
    }
    // Every frame queued at this wake-up, in order.
    for (const CanFrameRecord& f : batch) {
      // Checking Running between frames ends a long batch promptly on shutdown.
      if (!m_usdWorker.Running()) break;
      DispatchFrame(f);
    }
    batch.clear();
  }
}

std::string CISO15765Process::FormatTrace(int counter, const CanFrameRecord& f, DWORD tick) {
  char line[512];
  // Example: counter 3, standard flags, id 0x7E0, dlc 3, tick 1234 and data 02 10 03 give
  // "\r\nRxFrame(3)->t000007E0,3,1234,021003". The letter is T when bit 0 of flags is set.
  int n = std::snprintf(line, sizeof(line), "\r\nRxFrame(%d)->", counter);
  n += std::snprintf(line + n, sizeof(line) - n, (f.flags & 1) ? "T%08X,%d,%u," : "t%08X,%d,%u,",
                     f.id, f.dlc, static_cast<unsigned>(tick));
  // At most eight data bytes are printed, even when dlc is larger.
  for (int i = 0; i < f.dlc && i < 8; ++i) {
    n += std::snprintf(line + n, sizeof(line) - n, "%02X", f.data[i]);
  }
  std::string out(line);
  // Trailing whitespace is trimmed, so the line always ends with exactly one CRLF.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' ||
                          out.back() == '\n')) {
    out.pop_back();
  }
  return out + "\r\n";
}

void CISO15765Process::DispatchFrame(const CanFrameRecord& f) {
  // The trace carries requests and answers (seeds and keys among them): it
  // goes to the debugger output only, which is silent unless a sink is set.
  OutputDebugStringA(FormatTrace(++m_traceCounter, f, GetTickCount()).c_str());
  m_pIsoTp->OnFrame(f);
}

void CISO15765Process::ForwardRequest(const std::vector<uint8_t>& request) {
  // Called by the ISO-TP server with a whole request. With no plug-in caller, or with an empty
  // request, nothing is counted and no answer is sent.
  if (m_pCaller == nullptr || request.empty()) return;
  ++m_requestsForwarded;
  std::vector<uint8_t> out;
  const int32_t n = m_pCaller->Call(request, &out);
  if (n == CPluginCaller::kBusy) {
    SIMLOG("CISO15765Process::ForwardRequest:%s", "the plug-in has not returned from an earlier request: no answer");
    return;
  }
  // The returned count is the answer's length. Zero or below means no answer, and an answer longer
  // than kMaxMessage is dropped, not truncated.
  if (n <= 0) return;
  if (static_cast<size_t>(n) > CIsoTpServer::kMaxMessage) {
    SIMLOG("CISO15765Process::ForwardRequest:answer of %d bytes dropped (4095 at most)", n);
    return;
  }
  m_pIsoTp->SendAnswer(out.data(), static_cast<size_t>(n));
}

bool CISO15765Process::SendFrame(const CanFrameRecord& f) {
  // A dlc of 0 or above 8 is refused before any command is sent. Example: id 0x7E8 with three data
  // bytes gives the payload 00 00 07 E8 followed by those bytes, length 7.
  if (f.dlc == 0 || f.dlc > 8) return false;
  uint8_t payload[12];
  payload[0] = static_cast<uint8_t>(f.id >> 24);
  payload[1] = static_cast<uint8_t>(f.id >> 16);
  payload[2] = static_cast<uint8_t>(f.id >> 8);
  payload[3] = static_cast<uint8_t>(f.id);
  std::memcpy(payload + 4, f.data, f.dlc);
  const long result = Command(kCmdSendOne, payload, 4u + f.dlc, kFrameWaitMs);
  if (result == ERR_TIMEOUT) {
    SIMLOG("CISO15765Process::SendFrame:no OKAY for answer frame %03X within N_As (%u ms): answer ended",
           f.id, static_cast<unsigned>(kFrameWaitMs));
  }
  // Only STATUS_NOERROR counts as sent; a time-out or any other result reaches the ISO-TP server
  // as false.
  return result == STATUS_NOERROR;
}

bool CISO15765Process::WaitBetweenFrames(uint32_t microseconds) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  // The pause ends early once m_bStopping is set, and false then keeps the separation time from
  // holding up shutdown.
  m_stopCond.wait_for(lock, std::chrono::microseconds(microseconds), [this] { return m_bStopping; });
  return !m_bStopping;
}

// ------------------------------------------------------------------ commands

long CISO15765Process::Command(uint32_t command, const uint8_t* payload, uint32_t length,
                               uint32_t timeoutMs, bool withinTimeout) {
  // Every command goes to this channel's router address with argument 0, and the payload is copied
  // into the request byte for byte.
  DeviceRequest request;
  request.command = command;
  request.argument = 0;
  request.address = m_routerChannel;
  if (length > 0) request.payload.assign(reinterpret_cast<const char*>(payload), length);
  DeviceReply reply;
  // CallWithin also bounds the wait for the turn with timeoutMs; with Call, timeoutMs bounds only
  // the reply.
  const long result = withinTimeout ? m_replies.CallWithin(request, timeoutMs, &reply)
                                    : m_replies.Call(request, timeoutMs, &reply);
  // The adapter's text is kept for GetLastError only when an ERR_FAILED result came with a failure
  // reply.
  if (result == ERR_FAILED && reply.tag == kTagFail) {
    m_statusTexts.Push(reply.text);
  }
  return result;
}

// ------------------------------------------------------------------ application side

long CISO15765Process::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD, WORD) {
  // The rate is kept for GET_CONFIG. The 12-byte payload holds four zero bytes, then BaudRate
  // least significant byte first, then Flags the same way; BaudRate 500000 (0x0007A120), for
  // example, fills bytes 4 to 7 with 20 A1 07 00.
  m_config.SetDataRate(BaudRate);
  uint8_t payload[12] = {0};
  for (int i = 0; i < 4; ++i) {
    payload[4 + i] = static_cast<uint8_t>((BaudRate >> (8 * i)) & 0xFF);
    payload[8 + i] = static_cast<uint8_t>((Flags >> (8 * i)) & 0xFF);
  }
  const long configured = Command(kCmdConfigure, payload, sizeof(payload), kConnectWaitMs);
  // Open is sent only after configure has succeeded.
  if (configured != STATUS_NOERROR) return configured;
  return Command(kCmdOpen, nullptr, 0, kConnectWaitMs);
}

long CISO15765Process::ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                          DWORD) {
  if (count) *count = 0;
  // ProtocolID 5 reads return no message, because received bus frames go only to the responder.
  // For other ProtocolIDs, ProtocolID carries the service and TxFlags the DID.
  if (pMsg == nullptr || pMsg->ProtocolID == kCanProtocol) return STATUS_NOERROR;
  unsigned long size = 0;
  if (!SimDidTable::GetInstance()->ReadDid(static_cast<uint32_t>(pMsg->ProtocolID),
                                           static_cast<uint32_t>(pMsg->TxFlags), &size, pMsg->Data,
                                           sizeof(pMsg->Data))) {
    // A DID without a row leaves *count at 0 and pMsg untouched.
    return ERR_NOT_SUPPORTED;
  }
  pMsg->DataSize = size;
  if (count) *count = 1;
  return STATUS_NOERROR;
}

long CISO15765Process::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                                       DWORD* pAccepted) {
  if (pAccepted) *pAccepted = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  // Only the first message is used, whatever NumMsgs says.
  if (NumMsgs == 0) return STATUS_NOERROR;
  if (pMsg->ProtocolID != kCanProtocol) {
    const long result = WriteTable(*pMsg);
    if (result == STATUS_NOERROR && pAccepted) *pAccepted = 1;
    return result;
  }
  // The data is sent unchanged: a four-byte identifier, then up to eight data bytes, the same
  // layout SendFrame builds.
  if (pMsg->DataSize < 4 || pMsg->DataSize > 12) return ERR_INVALID_MSG;
  // withinTimeout is true, so the application's Timeout also bounds its wait for the turn behind
  // the responder's answer frames.
  const long result = Command(kCmdSendOne, pMsg->Data, static_cast<uint32_t>(pMsg->DataSize),
                              Timeout == 0 ? kDefaultWriteWaitMs : static_cast<uint32_t>(Timeout),
                              true);
  if (result == STATUS_NOERROR && pAccepted) *pAccepted = 1;
  return result;
}

long CISO15765Process::WriteTable(const PASSTHRU_MSG& msg) {
  // Checked before the data is used: what the table cannot take is refused
  // with its reason, nothing is stored.
  const uint32_t sid = static_cast<uint32_t>(msg.ProtocolID);
  const uint32_t rxStatus = static_cast<uint32_t>(msg.RxStatus);
  const char* refusal = nullptr;
  long result = STATUS_NOERROR;
  // The checks run in this order, and the first that fails names the refusal. Only the low 16 bits
  // of ProtocolID are compared, so 0x10022 also counts as service 0x22.
  if ((sid & 0xFFFF) != kTableService) {
    refusal = tl::reason::kDidOnlyService22;
    result = ERR_NOT_SUPPORTED;
  } else if (rxStatus != kTableAddRow && rxStatus != kTableSetResponse) {
    refusal = tl::reason::kDidRxStatus;
    result = ERR_NOT_SUPPORTED;
  } else if (msg.DataSize > sizeof(msg.Data)) {
    refusal = tl::reason::kDidDataSize;
    result = ERR_INVALID_MSG;
  } else if (rxStatus == kTableAddRow && msg.DataSize < sizeof(DidRecord)) {
    refusal = tl::reason::kDidWholeRecord;
    result = ERR_INVALID_MSG;
  } else if (rxStatus == kTableSetResponse && msg.DataSize > kTableMaxResponse) {
    refusal = tl::reason::kDidResponseSize;
    result = ERR_INVALID_MSG;
  } else {
    bool saveFailed = false;
    std::string why;
    if (!SimDidTable::GetInstance()->WriteMsg(sid, static_cast<uint32_t>(msg.TxFlags), rxStatus,
                                              msg.DataSize, msg.Data, &saveFailed, &why)) {
      // A save failure is named first. Otherwise RxStatus 2 means the DID had no row, and RxStatus
      // 1 means the row was not stored.
      refusal = saveFailed                        ? tl::reason::kDidNotSaved
                : rxStatus == kTableSetResponse ? tl::reason::kDidNoRow
                                                : tl::reason::kDidNotStored;
      result = ERR_FAILED;
    }
    // A row not saved says why (the table's bound, a file changed by hand).
    if (saveFailed && !why.empty()) {
      m_statusTexts.Push(std::string(refusal) + ": " + why);
      // Returning here pushes the reason once, with the table's explanation attached.
      return result;
    }
  }
  // Each refusal leaves exactly one text; a success leaves none.
  if (refusal != nullptr) m_statusTexts.Push(refusal);
  return result;
}

long CISO15765Process::PassThruStartMsgFilter(DWORD, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                              const PASSTHRU_MSG*, DWORD*) {
  // Filters are accepted without being sent anywhere. No filter id is written, and each call
  // leaves the success text.
  m_statusTexts.Push(kSuccess);
  return STATUS_NOERROR;
}

long CISO15765Process::PassThruStopMsgFilter(DWORD) {
  // Stop goes through Start, so both leave the same text.
  return PassThruStartMsgFilter(0, nullptr, nullptr, nullptr, nullptr);
}

long CISO15765Process::PassThruIoctl(DWORD IoctlID, void* pInput, void*, DWORD) {
  long common = STATUS_NOERROR;
  // Ioctls common to all channels are answered by tl::CommonIoctlResult; only those it leaves
  // reach the switch.
  if (tl::CommonIoctlResult(IoctlID, &common)) return common;
  switch (IoctlID) {
    case GET_CONFIG:
      return m_config.Get(static_cast<SCONFIG_LIST*>(pInput));
    case SET_CONFIG: {
      const long result = m_config.Set(static_cast<const SCONFIG_LIST*>(pInput));
      // Only a successful SET_CONFIG leaves a text.
      if (result == STATUS_NOERROR) m_statusTexts.Push(kSuccess);
      return result;
    }
    case CLEAR_RX_BUFFER:      // reads are table reads: nothing is queued
    case CLEAR_TX_BUFFER:      // writes go out at once
    case CLEAR_PERIODIC_MSGS:  // no periodic message runs
    case CLEAR_MSG_FILTERS:    // filters are not sent to the adapter
      return STATUS_NOERROR;
    default:
      return ERR_INVALID_IOCTL_ID;
  }
}

bool CISO15765Process::GetLastError(std::string& text) {
  // Takes one text from the status queue; false when the queue is empty.
  return m_statusTexts.Pop(text);
}

// ------------------------------------------------------------------ without a caller

bool CISO15765Process::SendSingleFrame(const uint8_t* data, size_t length) {
  // Builds an ISO 15765-2 single frame on kResponseId: byte 0 holds the length, the data follows,
  // and the rest stays 0xFF with dlc 8. Example: 50 01 gives 02 50 01 FF FF FF FF FF.
  if (data == nullptr || length == 0 || length > 7) return false;
  CanFrameRecord f;
  f.id = kResponseId;
  f.dlc = 8;
  std::memset(f.data, 0xFF, sizeof(f.data));
  f.data[0] = static_cast<uint8_t>(length);
  std::memcpy(f.data + 1, data, length);
  return SendFrame(f);
}

bool CISO15765Process::SendResponse(uint8_t sid, uint16_t did, const uint8_t* data, size_t length) {
  // The three header bytes count against kMaxMessage. Null data is accepted only with length 0.
  // Example: sid 0x62 and DID 0xF190 start the answer with 62 F1 90.
  if (length + 3 > CIsoTpServer::kMaxMessage || (data == nullptr && length > 0)) return false;
  std::vector<uint8_t> answer = {sid, static_cast<uint8_t>(did >> 8), static_cast<uint8_t>(did)};
  if (length > 0) answer.insert(answer.end(), data, data + length);
  // The ISO 15765-2 state belongs to the request thread; this is only for
  // use while that thread is idle (nothing calls it).
  return m_pIsoTp->SendAnswer(answer.data(), answer.size());
}

bool CISO15765Process::MsgToFrame(const PASSTHRU_MSG& msg, CanFrameRecord& out) {
  // Reverses the layout SendFrame writes; DataSize 4 gives a frame with dlc 0. TxFlags bit 0x100
  // sets flags bit 0, which FormatTrace shows as 'T'.
  if (msg.DataSize < 4 || msg.DataSize > 12) return false;
  out = CanFrameRecord();
  out.id = (static_cast<uint32_t>(msg.Data[0]) << 24) | (static_cast<uint32_t>(msg.Data[1]) << 16) |
           (static_cast<uint32_t>(msg.Data[2]) << 8) | msg.Data[3];
  out.dlc = static_cast<uint8_t>(msg.DataSize - 4);
  std::memcpy(out.data, msg.Data + 4, out.dlc);
  if (msg.TxFlags & 0x100) out.flags = 1;
  return true;
}
