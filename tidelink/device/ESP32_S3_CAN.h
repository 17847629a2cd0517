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
// adapter refused one, ERR_TIMEOUT when one was not answered.
//
// Filter stops (PassThruStopMsgFilter, CLEAR_MSG_FILTERS) go through the
// queue too and wait for the adapter's answer: a filter is forgotten only
// when its removal was confirmed; a refusal gives ERR_FAILED with the
// adapter's text first for PassThruGetLastError, and can be tried again.
// A periodic stop of an identifier the channel did not start gives
// ERR_INVALID_MSG_ID with nothing sent.
//
// Every command may first wait up to CReplyPath::kKeepPlaceMs (3 s) for an
// earlier command of its number whose reply did not come (device/ReplyPath.h);
// the bounds below come on top of that one pause.
//
// Bounded drains. PassThruDisconnect, PassThruClose, a PASS or
// FLOW_CONTROL filter start and a filter stop wait for the transmit queue
// ("drain"). While
// one waits, each queued command waits at least kDrainReplyWaitMs for its
// reply, and the first command that the link refuses or that gets no reply
// ends the drain: every command still queued is dropped, counted, logged
// and reported (PassThruGetLastError; a write waiting for dropped frames
// returns ERR_FAILED, a filter start whose command was dropped too). A
// drain lasts at most kMaxDrainMs; what is queued then is dropped the same
// way. A command taken before the drain began counts too: its missed reply
// is the drain's first, and its wait for an earlier command's place ends
// when the drain begins (CReplyPath::Transmit). Close and Disconnect first
// end the application's calls in progress on the channel (EndCalls), so no
// periodic start or ioctl holds the turn the drain needs. So a drain ends within
//     min(one command: B + kCommandWaitMs, kMaxDrainMs)
//     + the command in progress (B + kCommandWaitMs)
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

  // What a write with a Timeout waits for: its commands handed over.
  struct WriteTicket {
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t pending = 0;  // commands not yet processed by the transmit thread
    uint32_t sent = 0;     // messages the adapter accepted (OKAY)
    long status = 0;       // result of the last awaited command
    // The write's own Timeout: a command of it waits for its reply up to
    // then (at least its own time-out, at most kCommandWaitMs).
    std::chrono::steady_clock::time_point deadline{};
    // Why its messages were not all sent, when a text says so (a refusal,
    // a drop report): the write's reason for PassThruGetLastError.
    tl::lasterror::TextRef reason;
  };

  // One queued command of the transmit thread.
  struct DeviceCommand {
    uint32_t timeoutMs = 0;     // how long the transmit thread waits for the reply
    uint8_t waitForReply = 0;
    uint32_t command = 0;
    uint32_t argument = 0;
    uint32_t channel = 0;       // kept for the record; requests go to the row's router channel
    uint32_t param2 = 0;
    uint32_t param1 = 0;        // TxFlags for 0x1003, FilterID for 0x2010
    std::string payload;
    // Send commands: the number of application messages carried, their
    // loopback echoes (queued only once the command was handed over) and
    // the write that waits for them (none for a write with Timeout 0).
    uint32_t messages = 0;
    std::vector<RxMessage> echoes;
    std::shared_ptr<WriteTicket> ticket;
    // Its place in call order, given when queued.
    uint64_t seq = 0;
  };

  // Size of one frame record of a 0x1007 message.
  static constexpr size_t kFrameRecordSize = tl::kFrameRecordSize;
  // Time-outs of the commands (ms).
  // A single frame of a write with Timeout 0 waits this long for its OKAY
  // (the transmit thread's pace against an adapter that does not answer).
  static constexpr uint32_t kSingleFrameWaitMs = 100;
  // While a drain waits, every command waits at least this long for its
  // reply; the first that gets none ends the drain (see the top).
  static constexpr uint32_t kDrainReplyWaitMs = 500;
  // The longest a drain goes on sending before the rest is dropped.
  static constexpr uint32_t kMaxDrainMs = 5000;
  // The longest a drain waits for the command in progress: an earlier
  // command's place and one command's reply wait.
  static constexpr uint32_t kKeepPlaceAndCommandMs = CReplyPath::kKeepPlaceMs + 1000;
  // Commands the transmit thread may have waiting before a write is refused
  // with ERR_BUFFER_FULL.
  static constexpr size_t kMaxQueuedCommands = 8192;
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
  void ProcessTxThread();
  void HandleReply(uint32_t tag, uint32_t command, uint32_t argument, const uint8_t* payload,
                   uint32_t length);
  void HandleFrames(uint32_t status, const uint8_t* payload, uint32_t length);
  void QueueCommand(DeviceCommand cmd);
  // Queues one command behind what is queued, waits until the transmit
  // thread has had its reply (bounded like a drain, kMaxDrainMs) and returns
  // its status: 0 OKAY, ERR_FAILED refused (its text first for
  // PassThruGetLastError) or dropped, ERR_TIMEOUT no reply.
  long AwaitCommand(DeviceCommand cmd);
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
  // Sends one command; true when the link refused it or its reply did not
  // come in time. While draining, that drops the rest of the queue first.
  bool ProcessCommand(DeviceCommand& cmd, bool draining);
  // Marks a command of a waiting write as processed.
  static void CompleteTicket(DeviceCommand& cmd, bool handedOver);
  // Waits until the transmit thread has processed every queued command or
  // is stopping; bounded as the top of this file says. With closeReplies (a
  // shutdown), a drain that passed kMaxDrainMs closes the reply path before
  // it waits for the command in progress. Returns the number of messages
  // dropped meanwhile.
  uint64_t DrainTx(bool closeReplies = false);
  // Drops every queued command: their writes learn nothing went out; the
  // drop is counted, logged and kept for PassThruGetLastError.
  void DropQueued(const char* why);
  // Takes the queue's commands for DropQueued (m_txMutex held).
  void DropCommands(std::deque<DeviceCommand>& dropped, const char* why);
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
  // Waits until every command queued before the call was processed or
  // dropped, up to deadline (see DirectCommand).
  long WaitForQueued(std::chrono::steady_clock::time_point deadline);
  // Ends every WaitForQueued in progress (a Close or Disconnect), with
  // `reason` for its caller.
  void EndQueueWaits(const char* reason);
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
  // Transmit queue: commands in order; m_txBusy while the transmit thread
  // works on one it took.
  std::mutex m_txMutex;
  std::condition_variable m_txCv;
  std::deque<DeviceCommand> m_txQueue;
  bool m_txBusy = false;
  // Call order of the queue (under m_txMutex): the next command's number,
  // the number of the one in progress, and the count of Close/Disconnect
  // ends of the direct commands' waits for the queue, with its reason.
  uint64_t m_txNextSeq = 0;
  uint64_t m_txBusySeq = 0;
  uint64_t m_txEndEpoch = 0;
  std::string m_txEndReason;
  // Drains waiting (Disconnect, Close, filter starts): while any waits, a
  // refused send or a missed reply drops the rest of the queue.
  // Changed under m_txMutex; read without it by the transmit thread's reply
  // path calls (m_transmit) and after a command.
  std::atomic<uint32_t> m_drainWaiters{0};
  // The transmit thread's calls: not ended by EndCalls; a wait for an
  // earlier command's place ends once a drain waits.
  const CReplyPath::Transmit m_transmit{&m_drainWaiters};
  // Messages dropped from the transmit queue (drains, shutdown), in all.
  std::atomic<uint64_t> m_txDropped{0};
  // The newest drop report (under m_txMutex): a Disconnect whose drain
  // dropped messages gives it as its reason.
  tl::lasterror::TextRef m_dropReport;
  // Set while the channel disconnects or shuts down: writes are refused.
  std::atomic<bool> m_bClosing{false};
  DWORD m_dwBaudRate = 0;
  std::atomic<CDeviceLink*> m_pLink;
  CReplyPath m_replies;

  // Received frames and loopback echoes for PassThruReadMsgs (at most
  // kMaxReceived; the oldest dropped, counted and logged), read under the
  // count rule kAllCountingQueued.
  CReceivedMessages m_received;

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

  // The transmit thread; its run flag is read under m_txMutex, its wake
  // notifies m_txCv under it.
  tl::Worker m_txWorker;
  std::once_flag m_shutdownOnce;
  // Router channel 5 and the receive thread; last, so that its thread is
  // joined before any member it uses goes.
  CChannelReceiver m_receiver;
};
