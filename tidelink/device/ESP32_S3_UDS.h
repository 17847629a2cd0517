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
// Which request a reply answers: the reply path's one rule
// (device/ReplyPath.h). A write sent with Timeout 0 keeps its place there
// until its own reply comes (at most CReplyPath::kKeepPlaceMs); the next
// write waits for that before it is sent, so a lost reply costs one bounded
// pause and never shifts a later write's result. A damaged-frame FAIL for
// it sends it again (up to four sends in all, like a waited write); a
// failure text goes to PassThruGetLastError.
//
// Bound of a write. Writes go one at a time; a write waits for the writes
// ahead of it only within its own Timeout (with Timeout 0: the link's bound
// of one send, CDeviceLink::SendBoundMs) and gives ERR_TIMEOUT, nothing
// sent, when its turn did not come by then. After the place of an earlier
// write (at most CReplyPath::kKeepPlaceMs, and only while the link accepts
// sends), its send and its reply wait share the Timeout. A write into a link
// that refused a send fails at once with the link's reason.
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
#include <mutex>
#include <set>
#include <string>

#include "device/ChannelConfig.h"
#include "device/DeviceLink.h"
#include "device/DeviceProtocol.h"
#include "device/MessageChannel.h"
#include "device/ReplyPath.h"
#include "j2534.h"
#include "transport/wire/TimedMutex.h"

class CESP32_S3_UDS : public CMessageChannel {
 public:
  // Reply waits (ms).
  static constexpr uint32_t kPortWaitMs = 10000;
  static constexpr uint32_t kFilterWaitMs = 2000;
  static constexpr uint32_t kPeriodicStartWaitMs = 2000;
  static constexpr uint32_t kPeriodicStopWaitMs = 1000;
  // TimeInterval of periodic messages (ms), as on the CAN channel.
  static constexpr DWORD kMinPeriodMs = 5;
  static constexpr DWORD kMaxPeriodMs = 65535;
  // Received messages kept for PassThruReadMsgs.
  static constexpr size_t kMaxReceived = 8192;

  // On the device link's way to the adapter (not owned; it outlives the
  // channel), with the build's CAN pins and the UseUDSFilter setting (kept,
  // not used). Listens on channel 6, flushes the link, starts the receive
  // thread.
  CESP32_S3_UDS(CDeviceLink* link, WORD canRx, WORD canTx, bool useUdsFilter);
  // The same, with its facts (router channel, reply texts) from its row.
  CESP32_S3_UDS(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx,
                bool useUdsFilter);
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
  // waiting, STATUS_NOERROR; it keeps its place until its own reply comes
  // (repeated on a damaged-frame FAIL, a failure text kept).
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  // FLOW_CONTROL filters (mask, pattern and flow-control records of
  // protocol 6), as on CAN: a NULL mask or pattern, or one without its
  // flow-control message, gives ERR_NULL_PARAMETER. PASS and BLOCK
  // ERR_NOT_SUPPORTED, nothing sent (the adapter's ISO 15765 service takes
  // no mask and pattern for them); another type ERR_INVALID_FILTER_ID. A
  // filter the adapter accepted is kept for CLEAR_MSG_FILTERS until its
  // removal is confirmed; one whose start got no answer in time is removed
  // again at once.
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  long PassThruStopMsgFilter(DWORD FilterID) override;
  bool HoldsFilter(DWORD FilterID) override;
  // TimeInterval 5..65535 (else ERR_INVALID_TIME_INTERVAL), as on CAN. A
  // start that got no answer in time is stopped again at once; a stop of a
  // MsgID the channel did not start gives ERR_INVALID_MSG_ID, nothing sent.
  long PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                DWORD TimeInterval) override;
  long PassThruStopPeriodicMsg(DWORD MsgID) override;
  // GET_CONFIG / SET_CONFIG (CChannelConfig, the ISO 15765 parameters; the
  // adapter ignores all but DATA_RATE, which is the connect's);
  // CLEAR_RX_BUFFER and 0xA0003 empty the received-message queue;
  // CLEAR_TX_BUFFER succeeds (nothing is queued: writes go out at once);
  // CLEAR_PERIODIC_MSGS / CLEAR_MSG_FILTERS stop on the adapter (0x2013 /
  // 0x2015) each periodic message / filter the channel started and forget
  // those stopped (the first failure is returned); READ_VBATT and
  // READ_PROG_VOLTAGE ERR_NOT_SUPPORTED; every other IoctlID
  // ERR_INVALID_IOCTL_ID. pOutput is not used.
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;
  // Requests of channel 6 keeping their place for a reply (for tests).
  size_t OutstandingRequests() { return m_replies.KeptPlaces(); }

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
  // One request through the reply path (CReplyPath::Call); an adapter's
  // refusal text is the failing thread's reason alone.
  long Call(const DeviceRequest& request, uint32_t timeoutMs, bool* pReplied = nullptr);
  DeviceRequest Request(uint32_t command, uint32_t argument) const;

  WORD m_wCanTx;
  WORD m_wCanRx;
  bool m_bUseUdsFilter;

  CChannelConfig m_config;

  CTimedMutex m_writeMutex;  // one write at a time; waited for within the write's time
  tl::StartedIds<uint32_t> m_periodicIds;
  tl::StartedIds<DWORD> m_filterIds;
};
