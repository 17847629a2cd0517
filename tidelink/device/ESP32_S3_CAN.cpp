// CAN channel: connect, transmit and control.
#include "device/ESP32_S3_CAN.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <vector>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "common/ReasonTexts.h"
#include "common/Registry.h"
#include "device/IdSource.h"

namespace {

// Stops each identifier of a copied set; the first failure is the result,
// and every stop is tried.
template <typename Ids, typename Stop>
long StopEach(const Ids& ids, Stop stop) {
  long result = STATUS_NOERROR;
  for (const auto id : ids) {
    const long r = stop(id);
    if (r != STATUS_NOERROR && result == STATUS_NOERROR) result = r;
  }
  return result;
}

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
    : CESP32_S3_CAN(RowOf(tl::kChannelCAN), link, canRx, canTx) {}

CESP32_S3_CAN::CESP32_S3_CAN(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx)
    : m_wCanTx(canTx),
      m_wCanRx(canRx),
      m_routerChannel(row.routerChannel),
      m_pLink(link),
      m_replies(link, row.replyTexts),
      m_received(kMaxReceived, "CESP32_S3_CAN",
                 [](uint64_t droppedInAll, bool) { LogReceiveDrop(droppedInAll); }),
      m_receiver(link, row.routerChannel, false) {
  DWORD discovery = 0;
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "DiscoveryFrame",
                                          discovery)) {
    m_dwDiscoveryFrame = discovery;
    CANLOG("CESP32_S3_CAN::CESP32_S3_CAN, %d", static_cast<int>(discovery));
  } else {
    CANLOG("CESP32_S3_CAN::CESP32_S3_CAN, %s", "No Discovery Frame");
  }
  if (link != nullptr) link->Flush();
  // A reader learns that the adapter is gone once nothing is queued.
  if (link != nullptr) m_received.WatchChannelLink(m_pLink, m_lastErrors);
  // A frame refused after its wait ended (or sent without one): its text
  // is the next in line (the frame was never echoed: it was not accepted).
  m_replies.SetFailureSink([this](const std::string& text, const DeviceRequest& request,
                                  bool unwaited) {
    if (!unwaited && request.command != tl::kCmdCanSendOne &&
        request.command != tl::kCmdCanSendBatch) {
      return;
    }
    m_lastErrors.Clear();
    m_lastErrors.Push(text);
  });

  m_receiver.Start([this](const RoutedMessage& m) { HandleMessage(m); });
  m_tx.Start([this](DeviceCommand& cmd, const CReplyPath::Transmit& transmit) {
    return ProcessCommand(cmd, transmit);
  });
}

CESP32_S3_CAN::~CESP32_S3_CAN() { Shutdown(); }

void CESP32_S3_CAN::Shutdown() {
  std::call_once(m_shutdownOnce, [this] {
    // The application's calls in progress end now (their waits would hold
    // up the drain); commands already accepted go out first, as a bounded
    // drain (see the header); a dead link fails them at once. The reply
    // path closes before the drain waits for the command in progress.
    m_bClosing = true;
    m_replies.EndCalls(tl::reason::kCallEndedClosing);
    m_tx.EndWaits(tl::reason::kCallEndedClosing);
    m_tx.Drain(true);
    // Leave the router, so that nothing wakes this object any more.
    m_receiver.Leave();
    m_receiver.Stop();
    // Afterwards the reply path no longer uses the link.
    m_replies.Close();
    m_tx.Stop();
    // Writes still waiting learn that nothing more goes out.
    m_tx.DropAll(tl::reason::kDropShutDown);
    m_received.Close();
    m_pLink = nullptr;
  });
}

long CESP32_S3_CAN::LinkRefusal() {
  CDeviceLink* link = m_pLink;
  if (link == nullptr || !link->IsUp()) return ERR_DEVICE_NOT_CONNECTED;
  std::string why;
  if (link->Accepting(&why)) return STATUS_NOERROR;
  // A link that refused a send takes none until it drained: refused at
  // once, with the link's reason for the caller.
  m_lastErrors.Push(tl::reason::LinkRefused(true, why));
  return ERR_FAILED;
}

// ------------------------------------------------------------------ sending

DeviceRequest CESP32_S3_CAN::RequestOf(const DeviceCommand& cmd) const {
  DeviceRequest request;
  request.command = cmd.command;
  request.argument = cmd.argument;
  request.address = m_routerChannel;
  request.param1 = cmd.param1;
  request.param2 = cmd.param2;
  request.payload = cmd.payload;
  return request;
}

uint32_t CESP32_S3_CAN::ReplyWaitMs(const DeviceCommand& cmd, bool draining) const {
  const uint32_t bound = m_replies.ReplyBoundMs();
  if (!cmd.ticket || cmd.messages == 0) {
    // Never shorter than the link's learned reply bound: a reply within it
    // is a frame the adapter took, never taken for silence.
    return std::max(cmd.timeoutMs, bound);
  }
  // A waiting write's frame gets what is left of the write's Timeout.
  // Rounded up, so that the reply wait never ends before the write's
  // Timeout does. While a drain waits (its missed reply drops the rest),
  // at least the reply bound.
  const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             cmd.ticket->deadline - std::chrono::steady_clock::now())
                             .count() + 1;
  const uint32_t floor = std::max(cmd.timeoutMs, draining ? bound : kWriteFrameMinWaitMs);
  return static_cast<uint32_t>(
      std::max<long long>(floor, std::min<long long>(left, kCommandWaitMs)));
}

CCanTxQueue::Processed CESP32_S3_CAN::ProcessCommand(DeviceCommand& cmd,
                                                     const CReplyPath::Transmit& transmit) {
  const DeviceRequest request = RequestOf(cmd);
  long result = STATUS_NOERROR;
  DeviceReply reply;
  // The send's own outcome (the reply path refuses at once while the link
  // is not accepting: nothing goes into a link that just refused a send).
  SendOutcome send;
  uint32_t waitMs = 0;
  if (!cmd.waitForReply) {
    // Nobody waits for its reply, but it keeps its place on the reply path
    // so that its reply answers no later request.
    result = m_replies.SendUnwaited(request, &send, &transmit);
  } else {
    waitMs = ReplyWaitMs(cmd, transmit.draining != nullptr && transmit.draining->load() != 0);
    // A filter call's command: its turn, place and reply within the call's
    // own bound.
    result = cmd.ticket && cmd.messages == 0
                 ? m_replies.CallUntil(cmd.ticket->deadline, request, waitMs, &reply, &transmit)
                 : m_replies.Call(request, waitMs, &reply, CReplyPath::kNoCommand, &transmit);
    send = reply.send;
  }
  CCanTxQueue::Processed done;
  // Accepted only when the adapter said OKAY: a refusal (FAIL), a damaged
  // frame after every try, no reply and a refused send are not.
  done.accepted = result == STATUS_NOERROR;
  const tl::lasterror::TextRef reason =
      TellOutcome(cmd, result, reply, send, waitMs, !cmd.waitForReply, &done.outcome);
  // Loopback echoes only what was handed to the adapter.
  if (done.accepted && !cmd.echoes.empty()) m_received.PushAll(std::move(cmd.echoes));
  if (cmd.ticket) {
    std::lock_guard<std::mutex> lock(cmd.ticket->mutex);
    cmd.ticket->status = result;
    if (reason) cmd.ticket->reason = reason;
  }
  return done;
}

tl::lasterror::TextRef CESP32_S3_CAN::TellOutcome(const DeviceCommand& cmd, long result,
                                                  const DeviceReply& reply,
                                                  const SendOutcome& send, uint32_t waitMs,
                                                  bool unwaited, CCanTxQueue::Outcome* outcome) {
  using Outcome = CCanTxQueue::Outcome;
  const int function = static_cast<int>(cmd.command);
  const bool isSend = cmd.command == tl::kCmdCanSendOne || cmd.command == tl::kCmdCanSendBatch;
  *outcome = Outcome::kAnswered;
  if (!send.Sent()) {
    // The link did not take it: stalled (an earlier send ran out of time, or
    // this one did), down or closed. Every later command would meet the same
    // link: the queue drops the rest.
    *outcome = send.result != HubSendResult::kRefused ? Outcome::kLinkRefused
                                                       : Outcome::kMissedReply;
    CANLOG("CESP32_S3_CAN::ProcessTxThread:Function{%d} not sent: %s", function,
           send.reason.c_str());
    return m_lastErrors.Push(
        send.reason.empty()
            ? std::string(cmd.command == tl::kCmdCanSendOne ? tl::kCanSendFailedText
                                                            : tl::reason::kSendFailed)
            : tl::reason::LinkRefused(send.result == HubSendResult::kStalled, send.reason));
  }
  if (unwaited || result == STATUS_NOERROR) {
    if (result == STATUS_NOERROR) {
      if (reply.hasText) m_lastErrors.Push(reply.text);
      return nullptr;
    }
    *outcome = Outcome::kMissedReply;
    CANLOG("CESP32_S3_CAN::ProcessTxThread:Send failed, Function{%d}", function);
    return m_lastErrors.Push(tl::reason::kSendFailed);
  }
  if (result == ERR_TIMEOUT) {
    *outcome = Outcome::kMissedReply;
    CANLOG("Embedded Device Rsp Timeout:Function{%d},{Timeout Value = %d}", function,
           static_cast<int>(waitMs));
    if (isSend && !cmd.ticket) m_lastErrors.Push(tl::reason::kNotConfirmed);
    return nullptr;
  }
  if (reply.tag == 0) {
    *outcome = Outcome::kMissedReply;
    CANLOG("CESP32_S3_CAN::ProcessTxThread:Send failed, Function{%d}", function);
    return m_lastErrors.Push(cmd.command == tl::kCmdCanSendOne ? tl::kCanSendFailedText
                                                               : tl::reason::kSendFailed);
  }
  if (reply.tag == tl::kTagFail && (isSend || cmd.ticket)) {
    CANLOG("CESP32_S3_CAN::ProcessTxThread:adapter refused Function{%d} (%u messages): %s",
           function, static_cast<unsigned>(cmd.messages), reply.text.c_str());
    // A refusal its caller still waits for is that caller's reason alone
    // (handed over on its ticket); one nobody waits for any more is the
    // next text in line.
    if (cmd.ticket) {
      std::lock_guard<std::mutex> lock(cmd.ticket->mutex);
      if (!cmd.ticket->abandoned) return std::make_shared<tl::lasterror::Text>(reply.text);
    }
    m_lastErrors.Clear();
    return m_lastErrors.Push(reply.text);
  }
  if (reply.hasText) return m_lastErrors.Push(reply.text);
  return nullptr;
}

long CESP32_S3_CAN::DirectCommand(const DeviceRequest& request, uint32_t altCommand,
                                  uint32_t timeoutMs, char* pOutput, bool* pReplied,
                                  bool* pSent, bool afterQueue) {
  if (pReplied) *pReplied = false;
  if (pSent) *pSent = false;
  // The call's one bound (CReplyPath::Call) counts from here: the wait for
  // what earlier calls queued (Connect's configure and open, writes,
  // filters) is part of it, so the adapter gets the commands in call order.
  const auto start = std::chrono::steady_clock::now();
  if (afterQueue) {
    const long queued = m_tx.WaitForQueued(
        start + std::chrono::milliseconds(uint64_t(CReplyPath::kKeepPlaceMs) + timeoutMs));
    if (queued != STATUS_NOERROR) return queued;
  }
  DeviceReply reply;
  const long result = m_replies.CallSince(start, request, timeoutMs, &reply, altCommand);
  if (pSent) *pSent = reply.requestSent;
  if (reply.tag == 0) return result;  // no reply: time-out, not sent or closed
  if (pReplied) *pReplied = true;
  if (result == STATUS_NOERROR) {
    if (reply.hasText) tl::WriteBase64(pOutput, reply.text);
    return STATUS_NOERROR;
  }
  if (result == tl::kStatusCrcError) return result;
  // A refusal this call waited for: its thread's reason alone.
  tl::lasterror::NoteOwn(reply.text);
  tl::WriteBase64(pOutput, reply.text);
  return ERR_FAILED;
}

// ------------------------------------------------------------------ operations

long CESP32_S3_CAN::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) {
  if (const long refused = LinkRefusal()) return refused;
  m_dwBaudRate = BaudRate;
  DeviceCommand configure;
  configure.timeoutMs = kCommandWaitMs;
  configure.waitForReply = 1;
  configure.command = tl::kCmdCanConfigure;
  configure.channel = tl::kChannelCAN;
  tl::PutU16(configure.payload, canRx);
  tl::PutU16(configure.payload, canTx);
  tl::PutU32(configure.payload, BaudRate);
  tl::PutU32(configure.payload, Flags);
  m_tx.Push(configure);

  DeviceCommand open;
  open.timeoutMs = kCommandWaitMs;
  open.waitForReply = 1;
  open.command = tl::kCmdCanOpen;
  open.channel = tl::kChannelCAN;
  m_tx.Push(open);
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::CheckWrite(const PASSTHRU_MSG* pMsg, DWORD NumMsgs) {
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (NumMsgs == 0) return ERR_INVALID_MSG;
  CANLOG("CESP32_S3_CAN::SendpassthruMsg, TxFlags(%X)", static_cast<unsigned>(pMsg[0].TxFlags));
  if (m_bClosing) return ERR_INVALID_CHANNEL_ID;
  for (DWORD i = 0; i < NumMsgs; ++i) {
    if (!ValidCanDataSize(pMsg[i].DataSize)) return ERR_INVALID_MSG;
  }
  // A dead link takes nothing: no command queued, no loopback echo.
  if (const long refused = LinkRefusal()) return refused;
  // The transmit queue is bounded: an application writing faster than the
  // adapter takes frames learns so instead of growing the queue without end.
  if (m_tx.Full()) return ERR_BUFFER_FULL;
  return STATUS_NOERROR;
}

bool CESP32_S3_CAN::DiscoveryFrameSkips(const PASSTHRU_MSG& first) const {
  // The whole write follows the first message's identifier length.
  const bool is29 = (first.TxFlags & CAN_29BIT_ID) != 0;
  return (m_dwDiscoveryFrame == 1 && is29) || (m_dwDiscoveryFrame == 2 && !is29);
}

std::vector<CESP32_S3_CAN::DeviceCommand> CESP32_S3_CAN::SendCommands(const PASSTHRU_MSG* pMsg,
                                                                      DWORD NumMsgs,
                                                                      bool loopback) {
  if (NumMsgs == 1) return {SingleFrameCommand(pMsg[0], loopback)};
  return BatchCommands(pMsg, NumMsgs, loopback);
}

CESP32_S3_CAN::RxMessage CESP32_S3_CAN::EchoOf(const PASSTHRU_MSG& m) {
  RxMessage echo;
  echo.protocolId = static_cast<uint32_t>(m.ProtocolID);
  echo.rxStatus = static_cast<uint32_t>(m.TxFlags | TX_MSG_TYPE);
  echo.txFlags = static_cast<uint32_t>(m.TxFlags);
  echo.timestamp = static_cast<uint32_t>(m.Timestamp);
  echo.extraDataIndex = static_cast<uint32_t>(m.ExtraDataIndex);
  echo.data.assign(reinterpret_cast<const char*>(m.Data), m.DataSize);
  return echo;
}

CESP32_S3_CAN::DeviceCommand CESP32_S3_CAN::SingleFrameCommand(const PASSTHRU_MSG& msg,
                                                               bool loopback) {
  // Its reply wait is the link's learned reply bound (ReplyWaitMs).
  DeviceCommand cmd = CanSendCommand(tl::kCmdCanSendOne, 0);
  cmd.param1 = static_cast<uint32_t>(msg.TxFlags);
  cmd.param2 = 0;
  cmd.payload.assign(reinterpret_cast<const char*>(msg.Data), msg.DataSize);
  cmd.messages = 1;
  if (loopback) cmd.echoes.push_back(EchoOf(msg));
  return cmd;
}

std::vector<CESP32_S3_CAN::DeviceCommand> CESP32_S3_CAN::BatchCommands(const PASSTHRU_MSG* pMsg,
                                                                       DWORD NumMsgs,
                                                                       bool loopback) {
  // One batch command per at most kMaxPayload bytes of packed records.
  std::vector<DeviceCommand> commands;
  DeviceCommand cmd = CanSendCommand(tl::kCmdCanSendBatch, kCommandWaitMs);
  for (DWORD i = 0; i < NumMsgs; ++i) {
    const size_t recordSize = tl::kPackedHeaderSize + pMsg[i].DataSize;
    if (!cmd.payload.empty() && cmd.payload.size() + recordSize > tl::kMaxPayload) {
      commands.push_back(cmd);
      cmd.payload.clear();
      cmd.echoes.clear();
      cmd.messages = 0;
    }
    tl::PackPassThruMsg(tl::kChannelCAN, tl::kKindBatch, pMsg[i], cmd.payload);
    ++cmd.messages;
    if (loopback) cmd.echoes.push_back(EchoOf(pMsg[i]));
  }
  commands.push_back(std::move(cmd));
  return commands;
}

void CESP32_S3_CAN::QueueWrite(std::vector<DeviceCommand> commands,
                               const std::shared_ptr<WriteTicket>& ticket) {
  m_tx.PushWrite(std::move(commands), ticket);
}

long CESP32_S3_CAN::AwaitWrite(WriteTicket& ticket, DWORD NumMsgs, DWORD Timeout,
                               DWORD* pAccepted) {
  // The write returns once its messages were handed to the adapter, or when
  // the Timeout ends.
  std::unique_lock<std::mutex> lock(ticket.mutex);
  const bool done = ticket.cv.wait_for(lock, std::chrono::milliseconds(Timeout),
                                       [&] { return ticket.pending == 0; });
  if (pAccepted) *pAccepted = ticket.sent;
  if (!done) {
    // What comes for its frames from now on nobody waits for.
    ticket.abandoned = true;
    tl::lasterror::Note(ticket.reason);
    return ERR_TIMEOUT;
  }
  if (ticket.sent < NumMsgs) {
    // Runs on the writer's thread: the refusal or drop report is its reason.
    tl::lasterror::Note(ticket.reason);
    if (ticket.status == tl::kStatusCrcError) return tl::kStatusCrcError;
    if (ticket.status == ERR_TIMEOUT) return ERR_TIMEOUT;
    // A send's own outcome (a dead link: ERR_DEVICE_NOT_CONNECTED); a
    // refusal or a drop: ERR_FAILED.
    return ticket.status == ERR_DEVICE_NOT_CONNECTED ? ERR_DEVICE_NOT_CONNECTED : ERR_FAILED;
  }
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                                    DWORD* pAccepted) {
  if (pAccepted) *pAccepted = 0;
  const long refused = CheckWrite(pMsg, NumMsgs);
  if (refused != STATUS_NOERROR) return refused;
  if (DiscoveryFrameSkips(pMsg[0])) {
    if (pAccepted) *pAccepted = NumMsgs;
    return STATUS_NOERROR;
  }
  // Only a write with a Timeout waits, on its ticket.
  std::shared_ptr<WriteTicket> ticket;
  if (Timeout != 0) {
    ticket = std::make_shared<WriteTicket>();
    ticket->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  }
  QueueWrite(SendCommands(pMsg, NumMsgs, m_bLoopback), ticket);
  if (!ticket) {
    // Timeout 0: queued; the transmit thread sends it.
    if (pAccepted) *pAccepted = NumMsgs;
    return STATUS_NOERROR;
  }
  return AwaitWrite(*ticket, NumMsgs, Timeout, pAccepted);
}

long CESP32_S3_CAN::PassThruDisconnect(DWORD timeoutMs) {
  // Nothing new is taken; what was accepted goes out before the port
  // closes, and nothing goes out after the close command.
  m_bClosing = true;
  // The application's calls in progress on this channel end now.
  m_replies.EndCalls(tl::reason::kCallEndedDisconnect);
  m_tx.EndWaits(tl::reason::kCallEndedDisconnect);
  const uint64_t dropped = m_tx.Drain(false);
  if (dropped != 0) {
    CANLOG("CESP32_S3_CAN::PassThruDisconnect: %llu queued messages were not sent",
           static_cast<unsigned long long>(dropped));
    tl::lasterror::Note(m_tx.DropReport());
  }
  DeviceRequest request;
  request.command = tl::kCmdCanClose;
  request.address = m_routerChannel;
  // The drain came first: the close does not wait for the queue again.
  const long result =
      DirectCommand(request, CReplyPath::kNoCommand, timeoutMs, nullptr, nullptr, nullptr, false);
  if (result != STATUS_NOERROR) m_bClosing = false;
  return result;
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
  if (FilterType == PASS_FILTER || FilterType == FLOW_CONTROL_FILTER) {
    // Checked before anything is queued or waited for.
    if (pMaskMsg == nullptr || pPatternMsg == nullptr) return ERR_NULL_PARAMETER;
    if (FilterType == FLOW_CONTROL_FILTER && pFlowControlMsg == nullptr) return ERR_NULL_PARAMETER;
    if (pMaskMsg->DataSize != pPatternMsg->DataSize) return ERR_INVALID_MSG;
  }
  if (m_bClosing) return ERR_INVALID_CHANNEL_ID;
  if (const long refused = LinkRefusal()) return refused;
  DeviceCommand cmd;
  cmd.timeoutMs = kCommandWaitMs;
  cmd.command = tl::kCmdCanFilter;
  cmd.argument = FilterType;
  cmd.channel = tl::kChannelCAN;
  switch (FilterType) {
    case PASS_FILTER:
    case FLOW_CONTROL_FILTER: {
      const bool pass = FilterType == PASS_FILTER;
      cmd.payload = BuildFilterPayload(pMaskMsg, pPatternMsg, pass ? nullptr : pFlowControlMsg);
      return StartQueuedFilter(std::move(cmd), pass, pFilterID ? *pFilterID : 0);
    }
    case 0xFF3:
      cmd.payload = BuildFilterPayload(pMaskMsg, pPatternMsg, pFlowControlMsg);
      cmd.waitForReply = 1;
      CANLOG("CESP32_S3_CAN::PassThruStartMsgFilter:FLOW_CONTROL_FILTER");
      m_tx.Push(cmd);
      return STATUS_NOERROR;
    case 0xFF1:
      CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER clear");
      m_tx.Push(cmd);
      return STATUS_NOERROR;
    case BLOCK_FILTER:
    case 0xFF2:
      cmd.payload.assign(8, '\0');
      return DirectCommand(RequestOf(cmd), CReplyPath::kNoCommand, 2000, nullptr);
    default:
      return ERR_INVALID_FILTER_ID;
  }
}

long CESP32_S3_CAN::StartQueuedFilter(DeviceCommand cmd, bool pass, DWORD filterId) {
  cmd.param1 = filterId;
  cmd.waitForReply = 1;
  if (pass) {
    CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER");
    CANLOG("CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER(%ld)",
           static_cast<long>(cmd.payload.size()));
  } else {
    CANLOG("CESP32_S3_CAN::PassThruStartMsgFilter:FLOW_CONTROL_FILTER");
  }
  // The filter goes through the transmit queue (after the writes that came
  // before it) and the caller waits for the adapter's answer.
  bool withdrawn = false;
  const long result = AwaitCommand(
      std::move(cmd), pass ? tl::reason::kPassFilterNotStarted : tl::reason::kFlowFilterNotStarted,
      &withdrawn);
  if (result == ERR_TIMEOUT && !withdrawn) {
    // Sent and not answered: the adapter may still accept it. Removed again,
    // so that nothing filters that the application does not know of; kept
    // until that removal is confirmed, so that CLEAR_MSG_FILTERS stops it then.
    {
      std::lock_guard<std::mutex> lock(m_periodicMutex);
      m_filterIds.insert(filterId);
    }
    CDeviceLink* const link = m_pLink;
    if (PassThruStopMsgFilter(filterId) == ERR_FAILED && link != nullptr && link->Accepting()) {
      // Refused by the adapter (not by a link that takes no sends): the
      // adapter does not run it.
      std::lock_guard<std::mutex> lock(m_periodicMutex);
      m_filterIds.erase(filterId);
    }
  } else if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_filterIds.insert(filterId);
  }
  return result;
}

long CESP32_S3_CAN::AwaitCommand(DeviceCommand cmd, const char* what, bool* withdrawn) {
  // Waits without dropping anything: only Close, Disconnect, CLEAR_TX_BUFFER
  // and a refused send drop what the queue accepted.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(uint64_t(CReplyPath::kKeepPlaceMs) + kFilterWaitMs);
  bool out = false;
  const std::shared_ptr<WriteTicket> ticket = m_tx.Await(std::move(cmd), deadline, &out);
  if (withdrawn) *withdrawn = out;
  if (out) {
    CANLOG("CESP32_S3_CAN: %s: earlier commands still queued at the call's time limit", what);
    tl::lasterror::NoteOwn(tl::reason::NotDone(what, tl::reason::kEarlierStillQueued));
    return ERR_TIMEOUT;
  }
  long result;
  std::string droppedWhy;
  tl::lasterror::TextRef reason;
  {
    std::lock_guard<std::mutex> lock(ticket->mutex);
    result = ticket->status;
    droppedWhy = ticket->droppedWhy;
    reason = ticket->reason;
  }
  if (result == STATUS_NOERROR) return result;
  // Its own command dropped: the reason says so, not a count of messages.
  if (!droppedWhy.empty()) {
    tl::lasterror::NoteOwn(tl::reason::NotDone(what, droppedWhy));
  } else {
    tl::lasterror::Note(reason);
  }
  return result;
}

long CESP32_S3_CAN::PassThruStopMsgFilter(DWORD FilterID) {
  if (const long refused = LinkRefusal()) return refused;
  DeviceCommand cmd;
  cmd.timeoutMs = kCommandWaitMs;
  cmd.command = tl::kCmdCanFilterRemove;
  cmd.argument = FilterID;
  cmd.channel = tl::kChannelCAN;
  // After the writes queued before it; forgotten only once the adapter
  // confirmed the removal.
  const long result = AwaitCommand(std::move(cmd), tl::reason::kFilterNotStopped);
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_filterIds.erase(FilterID);
  }
  return result;
}

uint16_t CESP32_S3_CAN::NewIdentifier(const std::set<uint16_t>& live) {
  std::set<uint32_t> taken(live.begin(), live.end());
  return tl::NewIdentifier(taken);
}

long CESP32_S3_CAN::PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                             DWORD TimeInterval) {
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!ValidCanDataSize(pMsg->DataSize)) return ERR_INVALID_MSG;
  if (TimeInterval < kMinPeriodMs || TimeInterval > kMaxPeriodMs) return ERR_INVALID_TIME_INTERVAL;
  // A channel that disconnects or shuts down starts nothing more.
  if (m_bClosing) return ERR_INVALID_CHANNEL_ID;
  if (const long refused = LinkRefusal()) return refused;
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    id = NewIdentifier(m_periodicIds);
    m_periodicIds.insert(id);  // reserved while it is being started
  }
  DeviceRequest request;
  request.command = tl::kCmdCanPeriodicStart;
  request.argument = id;
  request.address = m_routerChannel;
  request.hasParam64 = true;
  request.param64 = static_cast<int32_t>(TimeInterval);
  request.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  bool replied = false;
  bool sent = false;
  const long result =
      DirectCommand(request, CReplyPath::kNoCommand, 2000, nullptr, &replied, &sent);
  if (replied) *pMsgID = id;
  bool maybeRunning = false;
  // Sent and not answered: stopped again, unless the channel is closing
  // (its port closes with it, and nothing more is waited for).
  if (sent && !replied && !m_bClosing) {
    // A late acceptance would leave a message running that the
    // application has no identifier for: stop it. Until that stop is
    // answered the identifier stays, so CLEAR_PERIODIC_MSGS stops it.
    DeviceRequest stop;
    stop.command = tl::kCmdCanPeriodicStop;
    stop.argument = id;
    stop.address = m_routerChannel;
    stop.hasParam64 = true;
    bool stopReplied = false;
    DirectCommand(stop, CReplyPath::kNoCommand, 1000, nullptr, &stopReplied);
    maybeRunning = !stopReplied;
  }
  if (result != STATUS_NOERROR && !maybeRunning) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.erase(id);
  }
  return result;
}

long CESP32_S3_CAN::PassThruStopPeriodicMsg(DWORD MsgID) {
  {
    // Only a message this channel started is stopped.
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    if (MsgID > 0xFFFF || m_periodicIds.count(static_cast<uint16_t>(MsgID)) == 0) {
      return ERR_INVALID_MSG_ID;
    }
  }
  DeviceRequest request;
  request.command = tl::kCmdCanPeriodicStop;
  request.argument = MsgID;
  request.address = m_routerChannel;
  request.hasParam64 = true;
  const long result = DirectCommand(request, CReplyPath::kNoCommand, 1000, nullptr);
  if (result == STATUS_NOERROR) {
    std::lock_guard<std::mutex> lock(m_periodicMutex);
    m_periodicIds.erase(static_cast<uint16_t>(MsgID));
  }
  return result;
}

long CESP32_S3_CAN::PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) {
  char* output = static_cast<char*>(pOutput);
  switch (IoctlID) {
    case SET_CONFIG:
      if (pInput == nullptr) return ERR_NULL_PARAMETER;
      return SetConfig(static_cast<const SCONFIG_LIST*>(pInput));
    case GET_CONFIG:
      if (pInput == nullptr) return ERR_NULL_PARAMETER;
      return GetConfig(static_cast<SCONFIG_LIST*>(pInput));
    case CLEAR_RX_BUFFER:
      m_received.Clear();
      return STATUS_NOERROR;
    case CLEAR_TX_BUFFER:
      // Send commands not yet taken by the transmit thread are dropped;
      // port and filter commands stay.
      m_tx.DropSends();
      return STATUS_NOERROR;
    case CLEAR_PERIODIC_MSGS: {
      std::set<uint16_t> ids;
      {
        std::lock_guard<std::mutex> lock(m_periodicMutex);
        ids = m_periodicIds;
      }
      // Each forgotten once its stop was confirmed; the first failure is
      // returned, and what was not stopped can be stopped again.
      return StopEach(ids, [this](uint16_t id) { return PassThruStopPeriodicMsg(id); });
    }
    case CLEAR_MSG_FILTERS: {
      // Each forgotten once its removal was confirmed; the first failure is
      // returned, and what was not removed can be removed again.
      std::set<DWORD> ids;
      {
        std::lock_guard<std::mutex> lock(m_periodicMutex);
        ids = m_filterIds;
      }
      return StopEach(ids, [this](DWORD id) { return PassThruStopMsgFilter(id); });
    }
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
      // The adapter reports no voltage.
      return ERR_NOT_SUPPORTED;
    case FW_COMMAND:
    case 0xA101:
    case READ_DEVICE_INFO: {
      DeviceRequest request;
      request.argument = IoctlID;
      return DirectCommand(request, IoctlID, kIoctlWaitMs, output);
    }
    case 0xA004:
    case FW_CHUNK:
    case 0xA103: {
      if (pInput == nullptr) return ERR_NULL_PARAMETER;
      DeviceRequest request;
      request.argument = IoctlID;
      request.payload = CrcUtil::GetInstance()->base64_decode(static_cast<const char*>(pInput));
      if (request.payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
      return DirectCommand(request, IoctlID, kIoctlWaitMs, output);
    }
    default:
      return ERR_INVALID_IOCTL_ID;
  }
}

bool CESP32_S3_CAN::GetLastError(std::string& text) { return m_lastErrors.Pop(text); }
