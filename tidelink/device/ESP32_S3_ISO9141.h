// ISO 9141 (K-line) channel of the ESP32-S3 device link (ProtocolID 3).
//
// A shell: the device link creates it on PassThruConnect without connecting
// it, the adapter's messages never reach router channel 3, and a write only
// logs. Reads find an empty queue (Timeout 0: nothing; otherwise
// ERR_TIMEOUT after the Timeout). Disconnect sends the port-close command
// once and returns at once, since no reply can reach this channel. Vendor
// ioctls are refused (ERR_NOT_SUPPORTED) for the same reason; SET_CONFIG
// sets the loopback flag, CLEAR_RX_BUFFER empties the queue, every other
// IoctlID succeeds without effect.
//
// Threads: application calls and a receive thread that waits for messages
// of channel 3 (which is not routed). Shutdown (also run by the destructor)
// stops it; it may be called twice (device/MessageChannel.h).
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "device/ChannelConfig.h"
#include "device/DeviceLink.h"
#include "device/DeviceProtocol.h"
#include "device/MessageChannel.h"
#include "j2534.h"

class CESP32_S3_ISO9141 : public CMessageChannel {
 public:
  static constexpr size_t kMaxReceived = 8192;
  static constexpr size_t kMaxQueuedCommands = 64;
  static constexpr size_t kFrameRecordSize = 20;
  // The last-error text of a write (or K-line initialisation) refused.
  static constexpr const char* kKlineNotServedText =
      "ISO 9141: the adapter does not serve the K-line; nothing was sent";

  // The pin arguments are not used (the channel keeps 32 and 34).
  CESP32_S3_ISO9141(CDeviceLink* link, WORD canRx, WORD canTx);
  // The same, with its facts (router channel, reply texts) from its row.
  CESP32_S3_ISO9141(const ChannelRow& row, CDeviceLink* link, WORD canRx, WORD canTx);
  ~CESP32_S3_ISO9141() override;

  bool ConnectsOnCreation() const override { return false; }
  bool RepeatsIoctl() const override { return false; }

  // Never called by the device link: queues the port configuration
  // (0x11000) and opening (0x11001), which nothing sends.
  long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) override;
  // Sends 0x11004 (address 3) once, without waiting; STATUS_NOERROR.
  long PassThruDisconnect(DWORD timeoutMs) override;
  long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                          DWORD Timeout) override;
  // Sends nothing: ERR_NOT_SUPPORTED, with kKlineNotServedText for
  // PassThruGetLastError (NULL message: ERR_NULL_PARAMETER).
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  long PassThruStopMsgFilter(DWORD FilterID) override;
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;

  bool Loopback() { return m_config.Value(LOOPBACK) != 0; }
  // The two numbers kept where the CAN channel keeps its pins: 32 and 34,
  // whatever pins were given; nothing reads them.
  WORD Number1() const { return m_wNumber1; }
  WORD Number2() const { return m_wNumber2; }
  size_t QueuedCommands();
  // One message of channel 3, as the receive thread would handle it.
  void HandleMessage(const RoutedMessage& m) override;

  // ---- operations without a caller in the library
  // Sends 0x11001 at once and waits 10 s for a reply.
  bool OpenPort();
  long StartPeriodic(const PASSTHRU_MSG* pMsg, uint16_t msgId, DWORD TimeInterval);
  long StopPeriodic(uint16_t msgId);
  // Kind-19 records of protocol 3, one per message.
  static std::string PackBatch(const PASSTHRU_MSG* pMsg, DWORD NumMsgs);
  static void printFrame(const PASSTHRU_MSG& msg);
  // Software filter test of a received message (logs only), the K-line twin
  // of the CAN channel's.
  static void ISO9141_PROC(const PASSTHRU_MSG& msg, DWORD FilterType, const PASSTHRU_MSG& mask,
                           const PASSTHRU_MSG& pattern);

 private:
  void QueueCommand(const DeviceRequest& r);

  CChannelConfig m_config;
  WORD m_wNumber1 = 32;
  WORD m_wNumber2 = 34;

  std::mutex m_commandMutex;
  std::deque<DeviceRequest> m_commands;  // filled by connect, sent by nobody
};
