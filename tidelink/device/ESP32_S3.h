// The ESP32-S3 device link: one opened adapter (device type 0xF0020000) on
// top of the transport hub.
//
// It creates one protocol channel object per ProtocolID on connect (through
// the channel factory), routes every J2534 call by ProtocolID to that object
// and repeats failed calls up to four times, runs the receive thread of the
// adapter's own channel 0xF001 (replies to vendor commands, device texts),
// answers the vendor ioctls on that channel, forwards the simulator table
// upload as device command 0xF100F and collects the error texts for
// PassThruGetLastError.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/ChannelReceiver.h"
#include "device/DeviceChannel.h"
#include "device/DeviceProtocol.h"
#include "device/DeviceLink.h"
#include "device/ReplyPath.h"
#include "device/TextQueue.h"
#include "j2534.h"

class CUSBTin;

class CESP32_S3 {
 public:
  // Tries of a repeated call.
  static constexpr int kMaxTries = 4;

  // On the transport hub (not owned), with the build's CAN pins.
  CESP32_S3(CUSBTin* hub, WORD canRx, WORD canTx);
  // On any device link (not owned; tests put a recording double here).
  CESP32_S3(CDeviceLink* link, WORD canRx, WORD canTx);
  ~CESP32_S3();

  // Ends a vendor command in progress, lets every channel finish what it
  // accepted and stops it, then stops the receive thread. Later calls fail
  // without traffic. Idempotent; the destructor calls it.
  void Shutdown();

  CESP32_S3(const CESP32_S3&) = delete;
  CESP32_S3& operator=(const CESP32_S3&) = delete;

  // A ProtocolID whose adapter port another channel holds, or whose CAN
  // pins another channel runs at another BaudRate, is refused with
  // ERR_CHANNEL_IN_USE before anything is created or sent; so is a connect
  // of a connected ProtocolID with another BaudRate or Flags (the same ones
  // give the same channel). A channel whose connect failed leaves its texts
  // for PassThruGetLastError.
  long PassThruConnect(DWORD ProtocolID, DWORD BaudRate, DWORD Flags, DWORD& channel);
  long PassThruDisconnect(DWORD channel, DWORD timeoutMs);
  long ReceivepassthruMsg(DWORD channel, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                          DWORD Timeout);
  // Writes NumMsgs messages; *pSent receives the number handed over.
  long SendpassthruMsg(DWORD channel, DWORD NumMsgs, const PASSTHRU_MSG* pMsg, DWORD Timeout,
                       DWORD* pSent = nullptr);
  long PassThruStartMsgFilter(DWORD channel, DWORD FilterType, const PASSTHRU_MSG* pMask,
                              const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                              DWORD* pFilterID);
  long PassThruStopMsgFilter(DWORD channel, DWORD FilterID);
  long PassThruStartPeriodicMsg(DWORD channel, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                                DWORD TimeInterval);
  long PassThruStopPeriodicMsg(DWORD channel, DWORD MsgID);
  long PassThruIoctl(DWORD channel, DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs);
  // Whether the channel still runs that filter on the adapter.
  bool HoldsFilter(DWORD channel, DWORD FilterID);
  // Vendor ioctl on the adapter channel (one try).
  long DeviceIoctl(DWORD IoctlID, const char* pInput, char* pOutput, DWORD timeoutMs);
  // Write on the adapter channel: one simulator table entry (command 0xF100F).
  long SendDeviceMsg(DWORD channel, const PASSTHRU_MSG* pMsg, DWORD Timeout);
  // Error text for PassThruGetLastError: the reason of a refused or failed
  // connect first, then the channels' text before the device text; true
  // when any exists.
  bool GetLastError(std::string& text);

  // The channel object of a ProtocolID (empty when there is none), so that a
  // read can wait on it without the manager's lock.
  std::shared_ptr<CDeviceChannel> GetChannel(DWORD channel);
  // Whether the ProtocolID has a live channel object, or is the adapter
  // channel itself.
  bool HasChannel(DWORD channel);

  WORD CanRxPin() const { return m_wCanRx; }
  WORD CanTxPin() const { return m_wCanTx; }

  // ---- operations without a caller in the library
  // Sends device command 0xA006 with a payload / 0xA005 without one to the
  // given address and waits 5000 ms (ERR_FAILED on time-out).
  long SendA006(DWORD address, const std::string& payload);
  long SendA005(DWORD address);
  // Opens a hub of its own when the link has none (interface kind, address
  // "None", port 1002) and starts the receive thread.
  bool Open(const std::string& interfaceKind);
  bool Reserved1() { return true; }
  bool Reserved2() { return true; }

 private:
  void Init();
  // Receives on the adapter channel 0xF001 of the current link (flushing it
  // first when asked): replies go to the reply path, device texts to
  // m_deviceTexts.
  void StartReceiving(bool flush);
  void HandleAdapterMessage(const RoutedMessage& m);
  // ERR_CHANNEL_IN_USE (with the reason for PassThruGetLastError) when
  // another ProtocolID's channel holds the adapter port this ProtocolID
  // needs (device/ChannelFactory.h, AdapterPortOf); 0 otherwise.
  long RefuseHeldPort(DWORD ProtocolID);
  // ERR_CHANNEL_IN_USE (with its reason) when the ProtocolID's channel is
  // connected at another BaudRate or with other Flags.
  long RefuseOtherSettings(DWORD ProtocolID, DWORD BaudRate, DWORD Flags);
  // ERR_CHANNEL_IN_USE (with its reason) when the ProtocolID's channel
  // drives the CAN pins (its row's usesCanPins) and another channel on them
  // runs at another BaudRate: the adapter has one CAN controller there.
  long RefusePinsAtOtherRate(DWORD ProtocolID, DWORD BaudRate);
  // Sends one command on channel 0xF001 and waits for its reply.
  // Without send, nothing goes out and the call waits its time-out for a
  // reply that cannot come (ERR_TIMEOUT).
  long AdapterCommand(uint32_t command, uint32_t argument, const std::string& payload,
                      DWORD timeoutMs, DeviceReply& reply, bool send = true);

  // CAN pins of the build.
  WORD m_wCanRx;
  WORD m_wCanTx;

  CTextQueue m_deviceTexts;   // unasked device texts and failed vendor ioctl texts
  CTextQueue m_connectTexts;  // reasons of refused and failed connects
  std::mutex m_connectMutex;  // connects and disconnects of this device
  std::once_flag m_shutdownOnce;
  std::mutex m_channelMutex;  // guards m_channels and m_bShutdown
  bool m_bShutdown = false;
  std::map<DWORD, std::shared_ptr<CDeviceChannel>> m_channels;
  std::map<DWORD, std::pair<DWORD, DWORD>> m_settings;  // BaudRate, Flags of each connect
  // Channels whose Disconnect timed out: the adapter may have closed the
  // port. The next Connect of the ProtocolID connects the channel again
  // (configure and open) instead of answering from the table.
  std::set<DWORD> m_portUnsure;

  std::unique_ptr<CHubDeviceLink> m_hubLink;  // when built on a hub
  CDeviceLink* m_pLink;
  CUSBTin* m_pOwnHub = nullptr;  // a hub opened by Open(), owned
  std::unique_ptr<CReplyPath> m_replies;  // replies on channel 0xF001

  // The receive side of channel 0xF001. Shutdown stops it while the link
  // exists; declared after the members its handler uses, so it goes first.
  std::unique_ptr<CChannelReceiver> m_receiver;

  std::recursive_mutex m_eventListMutex;
  std::deque<std::string> m_eventList;  // read by IoctlID 0xA008; nothing adds to it
};
