// Raw CAN channel of the ESP32-S3 device link (router channel 5).
//
// Writes are asynchronous: PassThruWriteMsgs only queues a send command and
// returns; the transmit thread sends the queued commands one by one and
// waits for each reply. Connect and the PASS/FLOW_CONTROL filters go through
// the same queue; disconnect, periodic messages, BLOCK filters and ioctls
// send from the caller's thread and wait for their reply. Those (all but
// the disconnect's close, which follows its drain) first wait until what
// earlier calls queued was processed or dropped (DirectCommand), so the
// adapter gets the port's commands in call order: a periodic start right
// after Connect follows its configure and open. The receive thread turns the
// adapter's 20-byte frame records into PASSTHRU_MSG records for
// PassThruReadMsgs and hands the OKAY/FAIL replies to their waiters.
//
// Accepted means answered OKAY. A frame the adapter refuses (FAIL) or does
// not answer in time is not counted as sent and never echoed (LOOPBACK);
// a refusal's text is what the next PassThruGetLastError returns, and is
// logged. A write with a Timeout waits for each of its frames' replies (up
// to what is left of its Timeout, at most kCommandWaitMs a command) and
// returns ERR_FAILED with *pNumMsgs counting only accepted frames when the
// adapter refused one, ERR_TIMEOUT when one was not answered. The transmit
// thread waits for every reply at least the link's learned reply bound
// (device/ReplyBound.h): a late OKAY within it is a frame the adapter took.
//
// The transmit queue, its order, its tickets and when what it accepted may
// be dropped: device/CanTxQueue.h (only Close, Disconnect, CLEAR_TX_BUFFER
// and a link that did not take a send drop accepted frames).
//
// PASS and FLOW_CONTROL filter starts and filter stops (PassThruStopMsgFilter,
// CLEAR_MSG_FILTERS) go through the queue and wait for their own command,
// within kKeepPlaceMs + kFilterWaitMs (5 s) from the call: still queued
// behind earlier commands then, the command is withdrawn (ERR_TIMEOUT,
// nothing of it sent, "PASS filter not started: earlier commands still
// queued"); dropped by a Close, Disconnect or refused send, ERR_FAILED with
// the reason naming the filter. A filter is forgotten only when its
// removal was confirmed; a refusal gives ERR_FAILED with the adapter's text
// first for PassThruGetLastError, and can be tried again. A periodic stop
// of an identifier the channel did not start gives ERR_INVALID_MSG_ID with
// nothing sent.
//
// Every command may first wait up to CReplyPath::kKeepPlaceMs (3 s) for an
// earlier command of its number whose reply did not come (device/ReplyPath.h);
// the bounds below come on top of that one pause.
//
// Bounded drains. PassThruDisconnect and PassThruClose wait for the
// transmit queue ("drain"); the first command that the link refuses or
// whose reply does not come within its wait (at least the learned reply
// bound R, 0.5 to 3 s) ends the drain: every command still queued is
// dropped, counted, logged and reported. A drain lasts at most
// CCanTxQueue::kMaxDrainMs; what is queued then is dropped the same way.
// Close and Disconnect first end the application's calls in progress on
// the channel (EndCalls), so no periodic start or ioctl holds the turn the
// drain needs. So a drain ends within
//     min(one command: B + max(R, kCommandWaitMs), kMaxDrainMs)
//     + the command in progress (B + max(R, kCommandWaitMs))
// where B is the link's bound of one send (CDeviceLink::SendBoundMs: serial
// 2 ms per encoded byte, at least 100 ms, about 0.11 s for one frame; TCP
// and MQTT 10 s), whatever the queue held. Disconnect then sends its close
// command (time-out 2 s, not repeated after a time-out); Close does not
// wait for the adapter after the drain, and a Close from another thread
// ends a Disconnect in progress.
//
// A stalled link. A send the link does not take (it ran out of time, or the
// link is not accepting since an earlier one did, or the link is down) drops
// the whole transmit queue at once, reported as a drain's drop, whether or
// not a drain waits: nothing more is sent into a link that just refused a
// send. While the link is not accepting, writes, connects, filter and
// periodic starts and stops refuse at once (ERR_FAILED with the link's
// reason; ERR_DEVICE_NOT_CONNECTED when it is down). Close and Disconnect
// first wake every send waiting for the link (CDeviceLink::WakeBlocked). So
// on a stalled link, with any number of threads calling, a filter start ends
// within B + kCommandWaitMs (the command in progress; its own send is then
// refused at once), a write within its Timeout, Close and Disconnect at once
// (plus B on a serial link, where no send waits when they come).
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/LastError.h"
#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "device/CanTxQueue.h"
#include "device/ChannelReceiver.h"
#include "device/ChannelTable.h"
#include "device/DeviceChannel.h"
#include "device/DeviceProtocol.h"
#include "device/DeviceLink.h"
#include "device/ReceivedMessages.h"
#include "device/ReplyPath.h"
#include "device/TextQueue.h"
#include "j2534.h"

class CESP32_S3_CAN : public CDeviceChannel {
 public:
  // One received frame or loopback echo, in the form the read hands over
  // (at most 12 data bytes).
  using RxMessage = CReceivedMessages::Message;

  // What a write with a Timeout (or a filter call) waits for, and one queued
  // command (device/CanTxQueue.h).
  using WriteTicket = CCanTxQueue::Ticket;
  using DeviceCommand = CCanTxQueue::Command;

  // Size of one frame record of a 0x1007 message.
  static constexpr size_t kFrameRecordSize = tl::kFrameRecordSize;
  // Time-outs of the commands (ms); the transmit thread waits at least the
  // link's learned reply bound for each reply.
  // A filter start or stop: its reply wait; its whole bound from the call
  // is CReplyPath::kKeepPlaceMs more.
  static constexpr uint32_t kFilterWaitMs = 2000;
  // A frame of a write with a Timeout waits at least this long for its reply.
  static constexpr uint32_t kWriteFrameMinWaitMs = 100;
  // Commands the transmit thread may have waiting before a write is refused
  // with ERR_BUFFER_FULL.
  static constexpr size_t kMaxQueuedCommands = CCanTxQueue::kMaxQueued;
  // Received messages kept for PassThruReadMsgs; beyond this the oldest
  // are dropped, counted and logged.
  static constexpr size_t kMaxReceived = 65536;
  static constexpr uint32_t kCommandWaitMs = 1000;
  static constexpr uint32_t kIoctlWaitMs = 10000;
  // TimeInterval of periodic messages (ms).
  static constexpr DWORD kMinPeriodMs = 5;
  static constexpr DWORD kMaxPeriodMs = 65535;

  // On the device link's way to the adapter (not owned; it outlives the
  // channel). Starts the receive and transmit threads.
  CESP32_S3_CAN(CDeviceLink* link, WORD canRx, WORD canTx);
  // The same, with its facts (router channel, reply texts) from its row.
  CESP32_S3_CAN(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx);
  ~CESP32_S3_CAN() override;

  bool TakesWholeArray() const override { return true; }
  bool HasPeriodicMessages() const override { return true; }

  long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) override;
  long PassThruDisconnect(DWORD timeoutMs) override;
  long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                          DWORD Timeout) override;
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  long PassThruStopMsgFilter(DWORD FilterID) override;
  long PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                DWORD TimeInterval) override;
  long PassThruStopPeriodicMsg(DWORD MsgID) override;
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;
  bool GetLastError(std::string& text) override;
  void Shutdown() override;

  // Turns one 20-byte frame record into a received message: flags bit 0 =
  // 29-bit identifier, identifier, data length (cut to 8), data bytes.
  static void ConvertFrameRecord(const uint8_t* record, uint32_t status, uint32_t tick,
                                 RxMessage& out);
  // Packs the records of a filter payload (mask, pattern, flow control, each
  // when given).
  static std::string BuildFilterPayload(const PASSTHRU_MSG* pMask, const PASSTHRU_MSG* pPattern,
                                        const PASSTHRU_MSG* pFlowControl);

  // ---- operations without a caller in the library
  // Sends the port-open command at once and waits 10 s; true when a reply
  // or failure came.
  bool OpenPort();
  // Local filter table: FilterType 1 to 3 are stored under a running number
  // (returned through pNumber), others give ERR_INVALID_FLAGS.
  long AddLocalFilter(DWORD FilterType, const PASSTHRU_MSG* pMask, const PASSTHRU_MSG* pPattern,
                      const PASSTHRU_MSG* pFlowControl, DWORD* pNumber);
  long RemoveLocalFilter(DWORD number);
  // Software test of a received message against the local filter table
  // (logs only).
  void CAN_PROC(const PASSTHRU_MSG& msg);
  // Trace of one 20-byte frame record.
  void printFrame(const uint8_t* record, bool transmitted);

 private:
  struct LocalFilter {
    DWORD type;
    std::unique_ptr<PASSTHRU_MSG> mask, pattern, flowControl;
  };

  // One message of router channel 5, on the receive thread.
  void HandleMessage(const RoutedMessage& m);
  void HandleReply(uint32_t tag, uint32_t command, uint32_t argument, const uint8_t* payload,
                   uint32_t length);
  void HandleFrames(uint32_t status, const uint8_t* payload, uint32_t length);
  // Queues one command of the caller's (`what`: "PASS filter not started"
  // and the like) behind what is queued and waits for it within
  // kKeepPlaceMs + kFilterWaitMs (see the top): 0 OKAY, ERR_FAILED refused
  // (its text first for PassThruGetLastError) or dropped, ERR_TIMEOUT no
  // reply, or withdrawn while still queued (*withdrawn set, nothing sent).
  long AwaitCommand(DeviceCommand cmd, const char* what, bool* withdrawn = nullptr);
  // ---- the steps of a write (SendpassthruMsg)
  // Checks the messages, the channel, the link and the transmit queue's
  // room; STATUS_NOERROR when the write may be queued.
  long CheckWrite(const PASSTHRU_MSG* pMsg, DWORD NumMsgs);
  // Whether the DiscoveryFrame setting drops the write (taken as sent) by
  // the first message's identifier length.
  bool DiscoveryFrameSkips(const PASSTHRU_MSG& first) const;
  // The device commands of a write: one single-frame command (0x1003) for
  // one message, else batches (0x2014) of at most kMaxPayload bytes; each
  // carries the loopback echoes of its messages when `loopback` is set.
  static std::vector<DeviceCommand> SendCommands(const PASSTHRU_MSG* pMsg, DWORD NumMsgs,
                                                 bool loopback);
  static DeviceCommand SingleFrameCommand(const PASSTHRU_MSG& msg, bool loopback);
  static std::vector<DeviceCommand> BatchCommands(const PASSTHRU_MSG* pMsg, DWORD NumMsgs,
                                                  bool loopback);
  // The loopback echo of a sent message.
  static RxMessage EchoOf(const PASSTHRU_MSG& msg);
  // Appends the commands to the transmit queue, each under the write's
  // ticket (none for Timeout 0), and wakes the transmit thread.
  void QueueWrite(std::vector<DeviceCommand> commands, const std::shared_ptr<WriteTicket>& ticket);
  // Waits up to Timeout until the transmit thread has processed every
  // command of the ticket; the write's result and accepted count.
  long AwaitWrite(WriteTicket& ticket, DWORD NumMsgs, DWORD Timeout, DWORD* pAccepted);
  // The transmit thread's work on one command: sends it through the reply
  // path, tells what became of it (texts, echoes, its ticket).
  CCanTxQueue::Processed ProcessCommand(DeviceCommand& cmd, const CReplyPath::Transmit& transmit);
  // How long the transmit thread waits for cmd's reply: its own time-out,
  // at least the link's reply bound; a waiting write's frame what is left of
  // its Timeout (at least kWriteFrameMinWaitMs, at most kCommandWaitMs; at
  // least the reply bound while a drain waits).
  uint32_t ReplyWaitMs(const DeviceCommand& cmd, bool draining) const;
  // Logs and queues the texts of a processed command; its failure reason
  // (when a text says so) and whether the adapter missed it or the link
  // refused it.
  tl::lasterror::TextRef TellOutcome(const DeviceCommand& cmd, long result,
                                     const DeviceReply& reply, const SendOutcome& send,
                                     uint32_t waitMs, bool unwaited,
                                     CCanTxQueue::Outcome* outcome);
  // The PASS or FLOW_CONTROL filter start through the queue (filterId kept).
  long StartQueuedFilter(DeviceCommand cmd, bool pass, DWORD filterId);
  // Logs a drop from the full received-message queue (the first and every
  // thousandth).
  static void LogReceiveDrop(uint64_t droppedInAll);
  // STATUS_NOERROR while the link takes sends; ERR_DEVICE_NOT_CONNECTED when
  // it is down; ERR_FAILED (the link's reason queued for the caller) while
  // it is not accepting after a refused send.
  long LinkRefusal();
  // The request of a queued command, addressed to the row's router channel.
  DeviceRequest RequestOf(const DeviceCommand& cmd) const;
  // Sends one request from the caller's thread through the reply path and
  // waits for its reply. With afterQueue (all but Disconnect's close, which
  // comes after its drain) it first waits until every command queued before
  // the call was processed or dropped, so that the adapter gets the port's
  // commands in call order; that wait counts in the call's bound
  // (CReplyPath::CallSince): ERR_TIMEOUT with nothing sent when the queue
  // did not get there in it, ERR_FAILED when a Close or Disconnect ended it.
  // With pOutput the reply (or failure) text goes there as base64;
  // *pReplied tells whether a reply came, *pSent whether the request went
  // out.
  long DirectCommand(const DeviceRequest& request, uint32_t altCommand, uint32_t timeoutMs,
                     char* pOutput, bool* pReplied = nullptr, bool* pSent = nullptr,
                     bool afterQueue = true);
  long SetConfig(const SCONFIG_LIST* list);
  long GetConfig(SCONFIG_LIST* list);
  uint16_t NewIdentifier(const std::set<uint16_t>& live);

  // Settings and pins.
  DWORD m_dwDiscoveryFrame = 0;
  std::atomic<bool> m_bLoopback{false};
  // Kept for GET_CONFIG (J2534 defaults); the adapter's port ignores them.
  std::atomic<DWORD> m_dwBitSamplePoint{80};
  std::atomic<DWORD> m_dwSyncJumpWidth{15};
  WORD m_wCanTx;
  WORD m_wCanRx;
  uint32_t m_routerChannel;  // the row's: listened on, requests addressed to

  CTextQueue m_lastErrors;
  // Set while the channel disconnects or shuts down: writes are refused.
  std::atomic<bool> m_bClosing{false};
  DWORD m_dwBaudRate = 0;
  std::atomic<CDeviceLink*> m_pLink;
  CReplyPath m_replies;

  // Received frames and loopback echoes for PassThruReadMsgs (at most
  // kMaxReceived; the oldest dropped, counted and logged), read under the
  // count rule kAllCountingQueued.
  CReceivedMessages m_received;
  // The transmit queue and its thread (stopped in Shutdown; declared after
  // the reply path and the received messages it uses).
  CCanTxQueue m_tx{m_lastErrors, m_replies};

  // Live periodic-message and filter identifiers of this channel.
  std::mutex m_periodicMutex;
  std::set<uint16_t> m_periodicIds;
  std::set<DWORD> m_filterIds;

  // Local filter table (no caller).
  std::mutex m_localFilterMutex;
  std::map<DWORD, LocalFilter> m_localFilters;
  DWORD m_dwNextLocalFilter = 0;
  uint32_t m_uTxFrames = 0;
  uint32_t m_uRxFrames = 0;

  std::once_flag m_shutdownOnce;
  // Router channel 5 and the receive thread; last, so that its thread is
  // joined before any member it uses goes.
  CChannelReceiver m_receiver;
};
