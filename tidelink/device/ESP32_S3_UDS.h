// ISO 15765 channel of the ESP32-S3 device link (ProtocolID 6, router
// channel 6).
//
// The adapter does the ISO 15765-2 transport work (segmentation, flow
// control, padding, reassembly): the channel sends each application message
// whole as one device message (0xA0001) and receives each reassembled
// message whole (WRTE 0xA0004). There is no transmit thread: every
// operation sends from the caller's thread and waits for the adapter's
// answer through the channel's reply path. The receive thread hands OKAY
// and FAIL to the reply path and queues received messages for
// PassThruReadMsgs; OPEN messages and other commands are ignored.
//
// Results: J2534 statuses, and 0xFFF0 when the adapter reported a damaged
// frame on every try (the device link repeats the call then).
//
// Threads: application threads, which may call at the same time (requests
// that wait take turns on the reply path; writes go one at a time), and the
// receive thread. Shutdown (also run by the destructor) leaves the router, joins
// the receive thread, ends any wait and wakes a waiting read; it may be
// called twice (device/MessageChannel.h).
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/DeviceLink.h"
#include "device/DeviceProtocol.h"
#include "device/MessageChannel.h"
#include "j2534.h"

class CESP32_S3_UDS : public CMessageChannel {
 public:
  // Reply waits (ms).
  static constexpr uint32_t kPortWaitMs = 10000;
  static constexpr uint32_t kFilterWaitMs = 2000;
  static constexpr uint32_t kPeriodicStartWaitMs = 2000;
  static constexpr uint32_t kPeriodicStopWaitMs = 1000;
  // How long the reply to a write sent with Timeout 0 is looked out for, so
  // that it is discarded instead of answering a later write.
  static constexpr uint32_t kUnwaitedReplyMs = 2000;
  // Received messages kept for PassThruReadMsgs.
  static constexpr size_t kMaxReceived = 8192;

  // On the device link's way to the adapter (not owned; it outlives the
  // channel), with the build's CAN pins and the UseUDSFilter setting (kept,
  // not used). Listens on channel 6, flushes the link, starts the receive
  // thread.
  CESP32_S3_UDS(CDeviceLink* link, WORD canRx, WORD canTx, bool useUdsFilter);
  ~CESP32_S3_UDS() override;

  bool HasPeriodicMessages() const override { return true; }
  // The UseUDSFilter setting given at construction (kept, not used).
  bool UseUdsFilter() const { return m_bUseUdsFilter; }

  // Configures (0x1000, 12 bytes: the stored pins, BaudRate, Flags) and,
  // when that succeeded, opens the port (0x1001); 10 s for each reply.
  long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) override;
  // Closes the port (0xA0006) and waits timeoutMs for the reply.
  long PassThruDisconnect(DWORD timeoutMs) override;
  // Read of up to *requested messages: woken by the first message that
  // arrives during the wait, then takes what is queued.
  long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                          DWORD Timeout) override;
  // Sends the first message (DataSize 4..4128, else ERR_INVALID_MSG) and
  // waits Timeout ms for the adapter's reply. Timeout 0: sent without
  // waiting, STATUS_NOERROR; its reply is discarded when it comes.
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  // PASS (8 zero bytes) and FLOW_CONTROL (mask, pattern and flow-control
  // records of protocol 6) filters; BLOCK is not supported; other types
  // succeed without traffic.
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  long PassThruStopMsgFilter(DWORD FilterID) override;
  long PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                DWORD TimeInterval) override;
  long PassThruStopPeriodicMsg(DWORD MsgID) override;
  // CLEAR_RX_BUFFER and 0xA0003 empty the received-message queue; every
  // other IoctlID succeeds without traffic and leaves pOutput alone.
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;

  // The reply text of an OKAY: its payload, or "<command><word>" (for
  // example "<A0001><UDS Tx OK>").
  static std::string OkayText(uint32_t command, const uint8_t* payload, uint32_t length);
  // The failure text of a FAIL ("" for a damaged-frame FAIL without text).
  static std::string FailText(uint32_t command, const uint8_t* payload, uint32_t length);

  // ---- operations without a caller in the library
  // Shortens a reply message: 0x22 first kept, 0x7F first cut to its third
  // byte, any other message above 2 bytes loses its first 3 bytes.
  static void TrimReply(PASSTHRU_MSG& msg);
  // Logs the message's data as hexadecimal.
  static void printFrame(const PASSTHRU_MSG& msg);

 private:
  void HandleMessage(const RoutedMessage& m) override;
  // Whether the reply belongs to a write sent without waiting (then it is
  // taken here; a failure text is kept for PassThruGetLastError).
  bool TakeUnwaitedReply(const DeviceReply& reply);
  // One request through the reply path; a FAIL text other than the
  // damaged-frame one goes to the last-error queue.
  long Call(const DeviceRequest& request, uint32_t timeoutMs, bool* pReplied = nullptr);
  DeviceRequest Request(uint32_t command, uint32_t argument) const;

  WORD m_wCanTx;
  WORD m_wCanRx;
  bool m_bUseUdsFilter;

  // Writes sent with Timeout 0 whose reply has not come yet: the time after
  // which each is no longer looked out for.
  std::mutex m_unwaitedMutex;
  std::deque<DWORD> m_unwaited;

  std::mutex m_writeMutex;  // one write at a time
  std::mutex m_periodicMutex;
  std::set<uint32_t> m_periodicIds;
};
