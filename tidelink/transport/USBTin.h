// Transport hub of the pass-thru library: one object per opened adapter.
//
// The hub is bound to one link (serial port, socket or MQTT client). Its
// send family builds a WRTE device message, SLIP-encodes it and writes it to
// the link; one send lock per hub keeps the build, the encoding and the
// write of one message together, so a thread's messages keep their order and
// the bytes of two messages never mix. Its frame thread takes the frames
// that the link decoded, parses them into device messages and pushes those
// addressed to device type 0xF002 into the channel router, keyed by the
// lower half of the address. The hub never waits for replies; the channels
// match them themselves.
//
// Links are swapped in and out under the send lock and the hub lock, so
// neither a sender nor the frame thread ever touches a freed link. The
// destructor stops and joins the frame thread before the links and the
// router go.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/SafeFifo.h"
#include "transport/HubLink.h"
#include "transport/MicroADB.h"

class CSerialPort;
class CChannelRouter;
class CBaseClient;

// Device handle of the ESP32-S3 adapter: the only device type routed.
constexpr uint32_t HUB_DEVICE_ESP32S3 = tl::kDeviceESP32S3;

// CAN frame record of the older text command set: five 32-bit words and
// one 16-bit word (identifier, flags, length, data).
struct HubCanFrameRecord {
  uint32_t words[5];
  uint16_t tail;
};

class CUSBTin : public CMicroADB {
 public:
  CUSBTin();
  virtual ~CUSBTin();

  // ---- opening the link
  // Kind "ESP32_WIFI_MQTT": MQTT client with the connection text in address.
  // Kind "ESP32_WIFI_AP": TCP socket to address:port.
  // Kind "None": the link named in Passthru.ini beside the host program.
  // Any other kind: the name of a serial port (see platform/serial.h).
  // True when the link is open; the frame thread then runs.
  bool Open(std::string kind, std::string address, uint16_t port);
  // Appends the ports of the USB device with this vendor and product
  // number (or the TIDELINK_COM_PORTS list) to out.
  void FindComPorts(std::vector<std::string>& out, const std::string& vendorId,
                    const std::string& productId);

  // ---- sending (time-out and reply text are accepted and not used)
  // False when no link is open, when the write failed or timed out, and for
  // a payload above 4128 bytes (refused before anything is copied).
  bool SendCommand(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                   uint32_t payloadLength, const uint8_t* payload, std::string* replyText = nullptr);
  bool SendCommandEx(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                     uint32_t param2, uint32_t param1, uint32_t payloadLength, const uint8_t* payload,
                     std::string* replyText = nullptr);
  bool SendCommand64(uint32_t timeoutMs, uint32_t command, uint32_t argument, int32_t value64,
                     uint32_t address, uint32_t payloadLength, const uint8_t* payload,
                     std::string* replyText = nullptr);
  // Sends the caller's record as it stands (its command also becomes its
  // argument when not 0). Same result rules as the other sends.
  bool SendMessage(uint32_t unused1, DeviceMessage* msg, uint32_t unused2);

  // ---- channels
  // Registers the caller's event-handle variable as a consumer of the
  // channel (device handle 0xF0020000 only; other handles give false).
  bool RegisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event);
  // Removes that registration only.
  bool UnregisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event);
  // Takes the consumer's oldest message of the channel (consumer: the
  // variable registered; null: the channel's first registrant).
  bool PopDeviceMessage(uint32_t deviceHandle, uint32_t channel, RoutedMessage* out,
                        HANDLE* consumer = nullptr);
  // The router (created on first use; null only when it cannot be created).
  CChannelRouter* GetRouter();

  // Discards queued text replies; on a serial link purges the port's input
  // and output together with a reset of the SLIP decoder and the parser.
  void Flush();
  // Closes and deletes the links. The frame thread, the router with its
  // queued messages and the receive event stay. Always true.
  bool Close(int timeoutMs = 2000);
  // True while a link is installed and open.
  bool IsLinkOpen();

  // ---- receive path
  void ProcessClientFrame(const SlipFrame& frame);
  void ProcessSlipThread();

  // ---- packing J2534 messages into CAN payloads
  static void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::string& out);
  static void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::vector<uint8_t>& out);
  static void PackPassThruMsgs(uint16_t protocol, uint8_t kind, uint32_t count,
                               const PassThruMsgDesc* msgs, std::string& out);

  // ---- members of the older text command set
  void SetMode(uint32_t mode);
  void SetReplyEvent(HANDLE* replyEvent);
  void SetOwner(void* owner);
  // Takes a record from a list that nothing fills: 0, nothing copied.
  size_t PopListMessage(void* out);

 protected:
  // Link branches of Open for the network links (socket and MQTT).
  bool OpenSocketLink(const std::string& host, uint16_t port);
  bool OpenMqttLink(const std::string& connectionText);
  // Puts link into slot under the send lock and the hub lock and resets the
  // parser; a link that was there before is closed and deleted.
  void InstallLink(CHubLink** slot, CHubLink* link);
  void SetMqttSocket(CBaseClient* socket);
  void StartFrameThread();

  CHubLink* m_pSocketClient;   // socket link (hub use)
  CHubLink* m_pPubSubClient;   // MQTT link

 private:
  class CSlipProcessThreadAdapter {
   public:
    explicit CSlipProcessThreadAdapter(CUSBTin* owner) : m_owner(owner) {}
    void operator()() { m_owner->ProcessSlipThread(); }

   private:
    CUSBTin* m_owner;
  };

  bool OpenSerial(const std::string& name, uint32_t baudRate);
  bool OpenFromIni();
  bool SendBuilt(DeviceMessage& msg, uint32_t command, uint32_t argument, bool socketFirst);
  // Processes the frames that link 0 (serial), 1 (MQTT) or 2 (socket) had
  // queued when the drain began; the link is looked up under the hub lock
  // for every frame, so a Close can come in between.
  void DrainLink(int which);
  CHubLink* LinkAt(int which);
  void CloseLinks();
  CChannelRouter* EnsureRouter();

  // Older text command set (kept, never carrying traffic).
  CSafeFifo<HubCanFrameRecord> m_canFrames;
  CSafeFifo<std::string> m_textReplies;
  CSafeFifo<std::string> m_textQueue2;
  uint8_t m_flag;
  HANDLE m_hTextEvent1;
  HANDLE m_hTextEvent2;
  HANDLE* m_phReplyEvent;
  uint32_t m_mode;
  std::list<std::string> m_textList;
  uint32_t m_word;

  CSerialPort* m_pSerialPort;
  boost::recursive_mutex m_hubLock;
  HANDLE m_hRxEvent;
  std::atomic<bool> m_runFrameThread;
  boost::thread* m_pFrameThread;
  std::list<std::string> m_list1;
  std::list<std::string> m_list2;
  std::atomic<CChannelRouter*> m_pRouter;
  CBaseClient* m_pMqttSocket;

  boost::recursive_mutex m_sendLock;
  void* m_pOwner;
};
