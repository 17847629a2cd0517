// The ECU-simulation channel (ProtocolID 0xF002): the library plays an ECU
// on the CAN bus behind the adapter.
//
// Every frame that the adapter delivers on router channel 5 (WRTE 0x1007,
// payload: identifier, most significant byte first, then 0 to 8 data bytes)
// goes through the ISO 15765-2 layer (ecusim/IsoTpServer.h): requests on
// 0x7E0 (physical) and 0x7DF (functional) are put together and handed to
// the plug-in ECU_DLL/ISO_14229.dll beside the host program (export
// DataWriteRead); its answer goes back on 0x7E8 as ISO 15765-2 frames,
// each one a device command 0x1003 that waits for the adapter's reply.
//
// Through the J2534 calls an application sends raw CAN frames (ProtocolID
// 5) and reads or changes the DID table (any other ProtocolID: the SID;
// TxFlags: the DID; see ecusim/SimDidTable.h).
//
// Threads: the receive thread takes the router's messages (replies go to
// the one waiting command, frames to the frame queue); the request thread
// works off every queued frame at each wake-up and is the only caller of
// the plug-in, which runs on a thread of its own (CPluginCaller,
// ecusim/channel/PluginCall.h). Commands to the adapter (application writes, connect, the
// answer's frames) are sent one at a time, so a reply can only belong to
// the command that waits. Shutdown (also from the destructor, once) leaves
// the router, ends every wait (the wait for the plug-in too), joins both
// threads and then closes the transport; after it every call returns
// without touching the link. The destructor waits for a plug-in call still
// running at most CPluginCaller::kLetGoWaitMs, then lets it go: the
// plug-in stays loaded and its call keeps what it uses. So a plug-in that
// hangs holds a Disconnect or Close at most that long; while its call has
// not returned, later requests get no answer.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Worker.h"
#include "device/ChannelConfig.h"
#include "device/ChannelReceiver.h"
#include "device/ChannelTable.h"
#include "device/DeviceChannel.h"
#include "device/DeviceLink.h"
#include "device/ReplyPath.h"
#include "device/TextQueue.h"
#include "ecusim/CanFrameRecord.h"
#include "ecusim/IsoTpServer.h"
#include "ecusim/channel/PluginCall.h"
#include "ecusim/channel/PluginFn.h"
#include "j2534.h"

class CISO15765Process : public CDeviceChannel {
 public:
  static constexpr uint32_t kResponseId = 0x7E8;
  static constexpr size_t kPluginBufferSize = 12288;
  static constexpr uint32_t kConnectWaitMs = 10000;
  // How long the responder waits for the adapter's OKAY of one answer
  // frame: ISO 15765-2's N_As (1 s). A frame without it ends that answer
  // (logged); the responder goes on with the next request.
  static constexpr uint32_t kFrameWaitMs = 1000;
  // Frames waiting for the request thread; beyond it the oldest are dropped
  // and counted.
  static constexpr size_t kMaxQueuedFrames = 8192;

  struct Options {
    // The plug-in's function; when null the plug-in is loaded from the host
    // program's folder ("\ECU_DLL\ISO_14229.dll").
    DataWriteReadFn plugin = nullptr;
    bool loadPlugin = true;
  };

  // Starts both threads on the device link (not owned; it outlives the
  // object). Listens on router channel 5 and flushes the link first.
  explicit CISO15765Process(CDeviceLink* link);
  CISO15765Process(CDeviceLink* link, const Options& options);
  // The same, with its facts (router channel, reply texts) from its row
  // (EcuSimChannelRow, ecusim/channel/EcuSimChannel.h).
  CISO15765Process(const ChannelRow& row, CDeviceLink* link, const Options& options);
  ~CISO15765Process() override;

  bool RepeatsIoctl() const override { return true; }
  // Disconnecting this channel ends the transport for every channel (the
  // device link closes it once every channel has stopped).
  bool ClosesTransport() const override { return true; }

  // Configures (0x1000) and opens (0x1001) the adapter's CAN port.
  long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) override;
  long PassThruDisconnect(DWORD timeoutMs) override { return STATUS_NOERROR; }
  // One DID read from the table: *count = 1 and 0 when found, *count = 0
  // and 1 when not; ProtocolID 5 or a null message: 0 with *count = 0.
  long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                          DWORD Timeout) override;
  // ProtocolID 5: one raw frame (DataSize 4 to 12) to the bus, waiting up to
  // Timeout for the adapter; other ProtocolIDs: a DID table change
  // (WriteTable; ERR_FAILED when an added row cannot be saved).
  long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pAccepted) override;
  long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                              const PASSTHRU_MSG* pPatternMsg,
                              const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) override;
  long PassThruStopMsgFilter(DWORD FilterID) override;
  // GET_CONFIG / SET_CONFIG keep the CAN parameters (CChannelConfig;
  // DATA_RATE is the connect's, the adapter ignores the others); the clears
  // succeed (nothing is queued, no periodic message or adapter filter
  // runs); READ_VBATT / READ_PROG_VOLTAGE ERR_NOT_SUPPORTED; every other
  // IoctlID ERR_INVALID_IOCTL_ID.
  long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) override;
  // One DID table change: ProtocolID the service (0x22 only, else
  // ERR_NOT_SUPPORTED), TxFlags the DID, RxStatus 1 add the row of a whole
  // DidRecord (DataSize at least 2343, else ERR_INVALID_MSG) or 2 set the
  // DID's response (DataSize at most 256, else ERR_INVALID_MSG); another
  // RxStatus ERR_NOT_SUPPORTED; a DID without a row, or a row not stored,
  // ERR_FAILED. Each refusal leaves its reason for PassThruGetLastError.
  long WriteTable(const PASSTHRU_MSG& msg);
  bool GetLastError(std::string& text) override;
  void Shutdown() override;

  // Counters (for tests and the log).
  uint64_t FramesReceived() const { return m_framesReceived; }
  uint64_t FramesDropped() const { return m_framesDropped; }
  uint64_t RequestsForwarded() const { return m_requestsForwarded; }
  bool HasPlugin() const { return m_pDataWriteRead != nullptr; }

  // Trace line of one received frame (as written to the debug output).
  static std::string FormatTrace(int counter, const CanFrameRecord& f, DWORD tick);

  // ---- operations without a caller in the library
  // Sends data (up to 7 bytes) as one single frame padded with 0xFF.
  bool SendSingleFrame(const uint8_t* data, size_t length);
  // Sends response SID, the 16-bit DID, then the data, as an answer.
  bool SendResponse(uint8_t sid, uint16_t did, const uint8_t* data, size_t length);
  // Turns a PASSTHRU_MSG (identifier + data) into a frame record.
  static bool MsgToFrame(const PASSTHRU_MSG& msg, CanFrameRecord& out);

 private:
  void ProcessUSDThread();
  void HandleMessage(const RoutedMessage& m);
  void QueueFrame(const CanFrameRecord& f);
  void DispatchFrame(const CanFrameRecord& f);
  void ForwardRequest(const std::vector<uint8_t>& request);
  bool SendFrame(const CanFrameRecord& f);
  // Sends one command on channel 5 and waits for its reply: 0, 7, 9,
  // 0xFFF0 or ERR_DEVICE_NOT_CONNECTED. A failure text goes to the status
  // texts.
  // With withinTimeout the time-out also bounds the wait for the turn (an
  // application write behind an answer frame of the responder).
  long Command(uint32_t command, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
               bool withinTimeout = false);
  bool WaitBetweenFrames(uint32_t microseconds);
  void LoadPlugin();

  CDeviceLink* m_pLink;
  const uint32_t m_routerChannel;  // the row's: listened on, requests addressed to
  CReplyPath m_replies;  // one command waits at a time
  HMODULE m_hPlugin = nullptr;
  DataWriteReadFn m_pDataWriteRead = nullptr;
  std::unique_ptr<CPluginCaller> m_pCaller;  // when there is a plug-in

  CTextQueue m_statusTexts;  // for GetLastError (bounded)
  CChannelConfig m_config{CChannelConfig::CanParameters(), true};

  // Set by Shutdown; ends the pauses between answer frames.
  std::mutex m_stopMutex;
  std::condition_variable m_stopCond;
  bool m_bStopping = false;

  // Frames for the request thread.
  std::mutex m_frameMutex;
  std::condition_variable m_frameCond;
  std::deque<CanFrameRecord> m_frames;

  std::unique_ptr<CIsoTpServer> m_pIsoTp;  // used by the request thread only
  int m_traceCounter = 0;

  std::atomic<uint64_t> m_framesReceived{0};
  std::atomic<uint64_t> m_framesDropped{0};
  std::atomic<uint64_t> m_requestsForwarded{0};

  // The request thread; its run flag is read under m_frameMutex, its wake
  // notifies m_frameCond under it.
  tl::Worker m_usdWorker;
  std::once_flag m_shutdownOnce;
  // Router channel 5 and the receive thread; last, so that its thread is
  // joined before any member it uses goes.
  CChannelReceiver m_receiver;
};
