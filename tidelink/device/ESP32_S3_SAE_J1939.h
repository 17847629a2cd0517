// SAE J1939 channel of the ESP32-S3 device link (ProtocolID 0x800C), over
// the adapter's raw CAN service on router channel 5.
//
// The application writes CAN frames whose first four data bytes are the
// 29-bit identifier (most significant first), then at most 8 data bytes
// (more: ERR_INVALID_MSG, nothing sent). Each write is one frame: DM14
// requests (0xD900) are rebuilt field by field; TP.CM (0xEC00) also opens
// the transport session of its source and destination (an RTS or BAM), or
// acts on one (CTS, abort); acknowledgement, Request (0xEA00), TP.DT,
// DM1, DM2, DM15, DM16, software identification, address claim and
// proprietary A go out as written. Every source address written from is
// one of the application's own (transfers to it are collected). Unknown
// PGNs give ERR_NOT_SUPPORTED, nothing sent. One frame goes out as
// 0x1003 (argument 0) and waits 2 s for the adapter: OKAY 0, FAIL
// ERR_FAILED (text kept for PassThruGetLastError), "Data Frame CRC Error"
// 0xFFF0 (the adapter never acted, the device link repeats), no reply
// ERR_TIMEOUT (never repeated, so no frame goes on the bus twice).
//
// Every WRTE 0x1007 of channel 5 is read as one frame [identifier][data];
// frames shorter than the identifier are ignored. The application receives
// only whole transport transfers (J1939-21 TP.DT packets 1..N of a session
// announced by an RTS or BAM, collected and checked by
// j1939::CJ1939Receiver: a transfer with a gap, a restart or a time-out is
// dropped, counted and logged) and DM16 data closed by a DM15 "Operation
// Completed"; each with ProtocolID 0x800C, an identifier and the data: a
// transfer under its own identifier (the priority of its TP.CM, the PGN the
// TP.CM announced, its destination and source; j1939::MessageId), DM16 data
// under the closing DM15's. Reads follow the shared read rules
// (device/ReceivedMessages.h) and report the number of messages delivered.
//
// Threads: application threads, which may call at the same time (requests
// take turns on the reply path), and the receive thread; the J1939 maps are
// guarded by the receiver's lock. Shutdown (also
// run by the destructor) leaves the router, joins the receive thread, ends
// any wait and wakes a waiting read; it may be called twice
// (device/MessageChannel.h).
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/ChannelConfig.h"
#include "device/DeviceLink.h"
#include "device/DeviceProtocol.h"
#include "device/J1939Protocol.h"
#include "device/MessageChannel.h"
#include "j2534.h"

class CESP32_S3_SAE_J1939 : public CMessageChannel {
 public:
  static constexpr uint32_t kPortWaitMs = 10000;
  static constexpr uint32_t kFrameWaitMs = 2000;
  static constexpr uint32_t kFilterWaitMs = 2000;
  static constexpr uint32_t kIoctlWaitMs = 10000;
  static constexpr size_t kMaxReceived = 8192;

  // On the device link's way to the adapter (not owned; it outlives the
  // channel), with the build's CAN pins. Listens on channel 5, flushes the
  // link, starts the receive thread.
  CESP32_S3_SAE_J1939(CDeviceLink* link, WORD canRx, WORD canTx);
  // The same, with its facts (router channel, reply texts) from its row.
  CESP32_S3_SAE_J1939(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx);
  ~CESP32_S3_SAE_J1939() override;

  // Configures (0x1000) and, when that succeeded, opens (0x1001) the CAN
  // port; 10 s for each reply.
  long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) override;
  // Closes the port (0x1004), waiting timeoutMs for the reply.
  long PassThruDisconnect(DWORD timeoutMs) override;
  long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                          DWORD Timeout) override;
  // The first message: DataSize 4..4128, else ERR_INVALID_MSG.
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  // FilterType 1-3: 0x2010 (argument 1) with the pattern and mask
  // identifiers; mask and pattern must hold an identifier. A start that got
  // no answer in time is removed again at once (0x2015).
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  // Removes the filter on the adapter (0x2015) and reports the adapter's
  // answer.
  long PassThruStopMsgFilter(DWORD FilterID) override;
  bool HoldsFilter(DWORD FilterID) override;
  // CLEAR_RX_BUFFER empties the queue; the vendor IoctlIDs are sent (the
  // ones that take an input only with one) and their reply waited for; the
  // reply or failure text goes to pOutput as base64 with a NUL (at most
  // 5505 bytes). GET_CONFIG / SET_CONFIG keep the CAN parameters
  // (CChannelConfig; DATA_RATE is the connect's, the adapter ignores the
  // others); CLEAR_MSG_FILTERS stops on the adapter (0x2015) each filter
  // the channel started and forgets those stopped; CLEAR_TX_BUFFER and
  // CLEAR_PERIODIC_MSGS succeed (frames go out at once, no periodic message
  // runs); READ_VBATT / READ_PROG_VOLTAGE ERR_NOT_SUPPORTED; every other
  // IoctlID ERR_INVALID_IOCTL_ID, pOutput untouched.
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;

  // The received-message record of one delivered transfer: its identifier
  // (4 bytes, most significant first), then the data.
  static CReceivedMessages::Message DeliveredMessage(const uint8_t* idBytes, uint64_t timestamp,
                                                     const std::vector<uint8_t>& data);

  // Transfers the receive side dropped (gap, restart, abort, time-out, ...).
  j1939::CJ1939Receiver::Drops DroppedTransfers() { return m_j1939.Dropped(); }

  // ---- operations without a caller in the library
  // The transmit dispatch without sending (a TP.CM still acts on the
  // sessions; DM14 is still sent).
  long ProcessJ1939TxFrameNoSend(uint32_t id, const uint8_t* data, size_t size);
  // Sends a DM15 (7 data bytes) from SA to DA.
  long SAE_J1939_Send_Response_DM15(uint8_t da, uint8_t sa, const j1939::Dm15Fields& f);
  // Sends the TP.CM of a session record.
  long SendTransportRecord(uint8_t da, const j1939::TpSession& s);
  // Sends the port-open command and waits 10 s.
  long OpenPort();

 private:
  void HandleMessage(const RoutedMessage& m) override;
  j1939::IdFields ProcessJ1939(uint32_t id);
  long ProcessJ1939TxFrame(uint32_t id, const uint8_t* data, size_t size, bool sendTpCm);
  long CAN_Send_Message(uint32_t id, size_t length, const uint8_t* data);
  long SendTransportSession(uint32_t id, const uint8_t* data, size_t size);
  long SAE_J1939_Send_Request_DM14(const j1939::IdFields& f, const uint8_t* data, size_t size);
  // One request through the reply path; a failure text other than the
  // damaged-frame one goes to the last-error queue and, when given, to
  // pOutput; a reply text to pOutput.
  long Call(const DeviceRequest& request, uint32_t timeoutMs, char* pOutput = nullptr,
            uint32_t altCommand = CReplyPath::kNoCommand);

  // SET_CONFIG / GET_CONFIG parameters; filters running on the adapter.
  CChannelConfig m_config;
  tl::StartedIds<DWORD> m_filterIds;

  WORD m_wCanRx;
  WORD m_wCanTx;
  j1939::CJ1939Receiver m_j1939;
};
