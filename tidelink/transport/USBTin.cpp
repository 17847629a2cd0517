/*
 * Opens one link to the adapter (serial port, TCP socket or MQTT client), chosen from the kind
 * text or from Passthru.ini, and after a successful open starts a single frame thread. The send
 * methods fill a DeviceMessage, and SendBuilt encodes it into one SLIP frame and writes that frame
 * to every installed link. The frame thread wakes on the receive event that all links share, or
 * every 25 ms. It drains each link's decoded frames and pushes the parsed messages of the routed
 * device type into a channel router that is created on first use. Link pointers change only while
 * the link lock, the send lock and the hub lock are held, always taken in that order, and links
 * are closed and deleted after those locks are released.
 */
#include "transport/USBTin.h"

#include <platform/serial.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Util.h"
#include "device/ChannelRouter.h"
#include "src/socketclient/BaseClient.h"
#include "transport/SerialPort.h"
#include "transport/WireFacts.h"

namespace {

// Serial line settings of every hub open: no parity, 8 data bits, one stop
// bit, no flow control.
constexpr int kParityNone = 2;
constexpr int kByteSize = 8;
constexpr int kStopOne = 0;
constexpr int kFlowNone = 0;

// Text to integer the way strtol reads it; cut to 32 bits.
uint32_t DecimalText(const std::string& text) {
  // Text with no leading digits gives 0, and a negative value wraps, e.g. "-1" gives 4294967295; a
  // port number cast later to 16 bits keeps only the low half.
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Port names above four characters get the device-namespace prefix, as the
// Windows API needs for COM10 and up; device paths are left alone (the
// platform layer removes the prefix again).
std::string PortNameWithPrefix(const std::string& name) {
  // Example: "COM3" (4 characters) is kept, "COM12" becomes \\.\COM12, and "/dev/ttyUSB0" is kept
  // because it starts with a slash.
  if (name.size() > 4 && name[0] != '/') return "\\\\.\\" + name;
  return name;
}

// The ini file is located anew on every read and no value is cached, so edits take effect at the
// next Open.
std::string IniPath() { return CUtil::GetInstance()->GetExeFolder() + "//Passthru.ini"; }

std::string ReadIni(const std::string& section, const std::string& key) {
  return CUtil::GetInstance()->ReadIniString(IniPath(), section, key);
}

// A zeroed message with the address and a copy of the payload; false when
// the payload is too long or missing.
bool NewMessage(DeviceMessage& msg, uint32_t address, uint32_t payloadLength, const uint8_t* payload) {
  // The checks run before the memset, so a refused call leaves msg untouched; length 0 is accepted
  // with any pointer and copies nothing.
  if (payloadLength > DEVMSG_MAX_PAYLOAD || (payloadLength && !payload)) return false;
  // Zeroing clears the fields a caller does not set, e.g. SendCommand64 sets only param64, so
  // param1 and param2 go out as 0.
  std::memset(&msg, 0, sizeof msg);
  if (payloadLength) {
    msg.count = payloadLength;
    std::memcpy(msg.payload, payload, payloadLength);
  }
  msg.address = address;
  return true;
}

}  // namespace

// The receive event is manual-reset and starts unsignalled; each link is given a pointer to this
// handle, so the handle must exist before any link is created.
CUSBTin::CUSBTin()
    : m_pSocketClient(nullptr),
      m_pPubSubClient(nullptr),
      m_flag(0),
      m_hTextEvent1(nullptr),
      m_hTextEvent2(nullptr),
      m_phReplyEvent(nullptr),
      m_mode(0),
      m_word(0),
      m_pSerialPort(nullptr),
      m_hRxEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_runFrameThread(false),
      m_pFrameThread(nullptr),
      m_pRouter(nullptr),
      m_pMqttSocket(nullptr),
      m_pOwner(nullptr) {}

CUSBTin::~CUSBTin() {
  StopTextReplyThread();
  // The frame thread goes first: it reads the links and the router.
  m_runFrameThread = false;
  // Setting the event ends the frame thread's 25 ms wait at once; the thread then sees the flag
  // cleared and leaves without draining.
  if (m_hRxEvent) SetEvent(m_hRxEvent);
  if (m_pFrameThread) {
    m_pFrameThread->join();
    delete m_pFrameThread;
    m_pFrameThread = nullptr;
  }
  // Links go after the join and the router after the links, so no frame can still be pushed into
  // the router while it is deleted.
  CloseLinks();
  delete m_pRouter.exchange(nullptr);
  if (m_hRxEvent) CloseHandle(m_hRxEvent);
  if (m_hTextEvent1) CloseHandle(m_hTextEvent1);
}

// ------------------------------------------------------------------ opening

bool CUSBTin::Open(std::string kind, std::string address, uint16_t port, Deadline deadline) {
  bool ok;
  if (kind == "ESP32_WIFI_MQTT") {
    ok = OpenMqttLink(address, deadline);
  } else if (kind == "ESP32_WIFI_AP") {
    ok = OpenSocketLink(address, port, deadline);
  } else if (kind == "None") {
    ok = OpenFromIni(deadline);
  } else {
    // Any other kind is taken as a port name, and only the baud rate comes from the ini file:
    // 921600 when the key is missing, whereas the "None" path defaults to 115200.
    std::string baud = ReadIni("USBSER", "baudrate");
    if (baud == "Error") baud = "921600";
    ok = OpenSerial(PortNameWithPrefix(kind), DecimalText(baud));
  }
  // StartFrameThread returns early when the thread already exists, so an Open after Close reuses
  // the same thread.
  if (ok) StartFrameThread();
  return ok;
}

bool CUSBTin::OpenFromIni(Deadline deadline) {
  // Any NAME other than TCP, including a missing one, leads to the serial branch.
  std::string name = ReadIni("INTERFACE", "NAME");
  if (name == "TCP") {
    std::string ip = ReadIni("TCP", "TCP_IP");
    std::string port = ReadIni("TCP", "TCP_PORT");
    return OpenSocketLink(ip, static_cast<uint16_t>(DecimalText(port)), deadline);
  }
  std::string serial = ReadIni("USBSER", "serialport");
  if (serial == "Error") serial = "VID-303A_PID-1001";
  std::string baud = ReadIni("USBSER", "baudrate");
  if (baud == "Error") baud = "115200";
  std::vector<std::string> parts;
  CUtil::GetInstance()->SplitText(serial, "_", parts);
  // A value without an underscore is taken as a port name and opened directly.
  if (parts.size() < 2) {
    if (OpenSerial(PortNameWithPrefix(serial), DecimalText(baud))) return true;
    // CloseLinks also removes any socket or MQTT link left from an earlier open, so a failed
    // attempt leaves the hub with no link at all.
    CloseLinks();
    return false;
  }
  // The first four characters of each part are dropped, e.g. "VID-303A_PID-1001" gives vendor
  // "303A" and product "1001"; a part of four characters or fewer gives an empty string.
  std::string vendor = parts[0].size() > 4 ? parts[0].substr(4) : std::string();
  std::string product = parts[1].size() > 4 ? parts[1].substr(4) : std::string();
  std::vector<std::string> ports;
  FindComPorts(ports, vendor, product);
  // Ports are tried in the order FindComPorts returned them and the first that opens wins; an
  // empty list gives false.
  for (const auto& p : ports) {
    if (OpenSerial(PortNameWithPrefix(p), DecimalText(baud))) return true;
    CloseLinks();
  }
  return false;
}

bool CUSBTin::OpenSerial(const std::string& name, uint32_t baudRate) {
  CSerialPort* port;
  {
    boost::lock_guard<boost::mutex> links(m_linkLock);
    port = m_pSerialPort;
  }
  bool created = port == nullptr;
  // An installed serial port is reopened in place instead of replaced; a new port is created only
  // when there is none, and it is bound to the hub's receive event.
  if (created) port = new CSerialPort(nullptr, nullptr, &m_hRxEvent);
  // The open runs with no hub lock held, so senders and the frame thread are not blocked while the
  // port opens.
  if (port->Open(name, baudRate, kParityNone, kByteSize, kStopOne, kFlowNone)) {
    boost::lock_guard<boost::mutex> links(m_linkLock);
    boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    m_pSerialPort = port;
    // The parser is reset under all three locks, so a frame half-parsed from the previous link
    // does not carry over.
    ResetParser();
    return true;
  }
  // A failed reopen of the installed port interrupts it and unhooks it under the locks before
  // deleting it, so no sender or frame thread is left with the freed pointer.
  if (!created) {
    boost::lock_guard<boost::mutex> links(m_linkLock);
    port->Interrupt();
    boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    if (m_pSerialPort == port) m_pSerialPort = nullptr;
  }
  delete port;  // its destructor closes it
  return false;
}

void CUSBTin::FindComPorts(std::vector<std::string>& out, const std::string& vendorId,
                           const std::string& productId) {
  // Results are appended and out is not cleared, so repeated calls accumulate.
  for (auto& p : plat::serial::FindUsbPorts(vendorId, productId)) out.push_back(p);
}

void CUSBTin::InstallLink(CHubLink** slot, CHubLink* link) {
  CHubLink* old;
  {
    boost::lock_guard<boost::mutex> links(m_linkLock);
    // A send stuck on the old link must not hold up the swap.
    if (*slot && *slot != link) (*slot)->Interrupt();
    boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    old = *slot;
    *slot = link;
    ResetParser();
  }
  // The old link is closed after the locks are released because closing joins its threads;
  // installing the same pointer again deletes nothing.
  if (old && old != link) {
    old->Close();
    delete old;
  }
}

void CUSBTin::SetMqttSocket(CBaseClient* socket) {
  CBaseClient* old;
  {
    boost::lock_guard<boost::mutex> links(m_linkLock);
    boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    old = m_pMqttSocket;
    m_pMqttSocket = socket;
  }
  // OpenMqttLink calls this after InstallLink, so the old MQTT client is already deleted when the
  // socket it wrote through goes.
  if (old && old != socket) delete old;
}

void CUSBTin::StartFrameThread() {
  boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
  // Taking the hub lock makes concurrent starts create at most one thread.
  if (m_pFrameThread) return;
  m_runFrameThread = true;
  m_pFrameThread = new boost::thread(CSlipProcessThreadAdapter(this));
}

// ------------------------------------------------------------------ closing

void CUSBTin::CloseLinks() {
  CSerialPort* serial;
  CHubLink* socket;
  CHubLink* mqtt;
  CBaseClient* mqttSocket;
  {
    // Everywhere a link changes, the locks are taken in the same order (link lock, send lock, hub
    // lock); a different order could deadlock against these paths.
    boost::lock_guard<boost::mutex> links(m_linkLock);
    // Close first, then lock: a send stuck on a peer that does not read
    // holds the send lock; interrupting the links makes it give up at once.
    if (m_pSerialPort) m_pSerialPort->Interrupt();
    if (m_pSocketClient) m_pSocketClient->Interrupt();
    if (m_pPubSubClient) m_pPubSubClient->Interrupt();
    boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    serial = m_pSerialPort;
    socket = m_pSocketClient;
    mqtt = m_pPubSubClient;
    mqttSocket = m_pMqttSocket;
    m_pSerialPort = nullptr;
    m_pSocketClient = nullptr;
    m_pPubSubClient = nullptr;
    m_pMqttSocket = nullptr;
  }
  // Closed outside the locks: closing joins the links' threads.
  if (serial) {
    serial->Close();
    delete serial;
  }
  if (socket) {
    socket->Close();
    delete socket;
  }
  if (mqtt) {
    mqtt->Close();
    delete mqtt;
  }
  // The MQTT socket is deleted last, after the client that writes through it.
  delete mqttSocket;
}

// The time-out is ignored; the frame thread and the router stay, so a later Open reuses them.
bool CUSBTin::Close(int) {
  CloseLinks();
  return true;
}

bool CUSBTin::IsLinkOpen() {
  // The link lock, not the send lock: a send may wait on its peer for long.
  boost::lock_guard<boost::mutex> links(m_linkLock);
  return (m_pSerialPort && m_pSerialPort->IsOpen()) || (m_pSocketClient && m_pSocketClient->IsOpen()) ||
         (m_pPubSubClient && m_pPubSubClient->IsOpen());
}

// ------------------------------------------------------------------ sending

bool CUSBTin::SendBuilt(DeviceMessage& msg, uint32_t command, uint32_t argument, bool socketFirst) {
  // The link pointers are read under the send lock, which every swap also takes, so they stay
  // valid until the writes finish.
  boost::lock_guard<boost::recursive_mutex> send(m_sendLock);
  CSerialPort* serial = m_pSerialPort;
  CHubLink* socket = m_pSocketClient;
  CHubLink* mqtt = m_pPubSubClient;
  if (!serial && !socket && !mqtt) return false;
  BuildWrite(msg, command, argument);
  SlipFrame frame;
  // BuildWrite and PopFrame work on the parser state of the base class; when PopFrame yields no
  // frame, nothing is written and the send reports false.
  if (!PopFrame(frame)) return false;
  const uint32_t size = static_cast<uint32_t>(frame.size());
  // Every installed link gets the same frame, and the result is the result of the last write made,
  // with the serial write last; e.g. a failed socket write followed by a successful serial write
  // returns true.
  bool result = true;
  // socketFirst changes only the order of the socket and MQTT writes; SendMessage passes true and
  // the other sends pass false.
  if (socketFirst) {
    if (socket) result = socket->Write(frame.data(), size);
    if (mqtt) result = mqtt->Write(frame.data(), size);
  } else {
    if (mqtt) result = mqtt->Write(frame.data(), size);
    if (socket) result = socket->Write(frame.data(), size);
  }
  if (serial) result = serial->WriteChunked(frame.data(), size, 0, 0);
  return result;
}

bool CUSBTin::SendCommand(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                          uint32_t payloadLength, const uint8_t* payload, std::string* replyText) {
  return SendCommandEx(timeoutMs, command, argument, address, 0, 0, payloadLength, payload, replyText);
}

// param2 comes before param1 in this signature; NewMessage has already zeroed every other field.
bool CUSBTin::SendCommandEx(uint32_t, uint32_t command, uint32_t argument, uint32_t address,
                            uint32_t param2, uint32_t param1, uint32_t payloadLength,
                            const uint8_t* payload, std::string*) {
  DeviceMessage msg;
  if (!NewMessage(msg, address, payloadLength, payload)) return false;
  msg.param1 = param1;
  msg.param2 = param2;
  return SendBuilt(msg, command, argument, false);
}

bool CUSBTin::SendCommand64(uint32_t, uint32_t command, uint32_t argument, int32_t value64,
                            uint32_t address, uint32_t payloadLength, const uint8_t* payload,
                            std::string*) {
  DeviceMessage msg;
  if (!NewMessage(msg, address, payloadLength, payload)) return false;
  // The value is sign-extended, e.g. -1 becomes 0xFFFFFFFFFFFFFFFF in param64.
  msg.param64 = static_cast<uint64_t>(static_cast<int64_t>(value64));
  return SendBuilt(msg, command, argument, false);
}

bool CUSBTin::SendMessage(uint32_t, DeviceMessage* msg, uint32_t) {
  // Only the count is checked; the record's command is passed as both the command and the
  // argument.
  if (!msg || msg->count > DEVMSG_MAX_PAYLOAD) return false;
  return SendBuilt(*msg, msg->command, msg->command, true);
}

// ------------------------------------------------------------------ channels

CChannelRouter* CUSBTin::EnsureRouter() {
  // The lock-free load serves the common case, and the second load under the hub lock stops two
  // threads from both creating a router; with nothrow a failed allocation leaves the pointer null
  // instead of throwing.
  CChannelRouter* r = m_pRouter.load();
  if (r) return r;
  boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
  r = m_pRouter.load();
  if (!r) {
    r = new (std::nothrow) CChannelRouter();
    m_pRouter.store(r);
  }
  return r;
}

CChannelRouter* CUSBTin::GetRouter() { return EnsureRouter(); }

bool CUSBTin::RegisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event) {
  // Any other device handle is refused before a router is created.
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  CChannelRouter* r = EnsureRouter();
  return r ? r->Register(channel, event) : true;
}

bool CUSBTin::UnregisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event) {
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  // Unregistering never creates the router: with no router nothing is registered, so the result is
  // false.
  CChannelRouter* r = m_pRouter.load();
  return r ? r->Unregister(channel, event) : false;
}

bool CUSBTin::PopDeviceMessage(uint32_t deviceHandle, uint32_t channel, RoutedMessage* out,
                               HANDLE* consumer) {
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  CChannelRouter* r = EnsureRouter();
  // Without a router there is nothing to take: false, so that the callers'
  // "pop while true" loops end.
  return r ? r->Pop(channel, out, consumer) : false;
}

void CUSBTin::Flush() {
  boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
  std::string text;
  while (m_textReplies.TryPop(text)) {
  }
  if (m_pSerialPort) {
    // The purge may cut a frame: the decoder starts over inside Purge.
    m_pSerialPort->Purge(0);
    m_pSerialPort->Purge(1);
  }
  // On every kind of link the parser starts over: a message left incomplete
  // (bytes lost on the way, or cut by the purge) must not swallow the next.
  ResetParser();
}

// ------------------------------------------------------------------ receiving

void CUSBTin::ProcessClientFrame(const SlipFrame& frame) {
  boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
  // The router is loaded once per frame; when it is null, the parsed messages are dropped.
  CChannelRouter* router = m_pRouter.load();
  // The whole frame is handed to the parser first and then fed in byte by byte; one frame may
  // complete no message, one message or several.
  BeginFrame(frame.data(), frame.size());
  for (uint8_t b : frame) {
    if (!ParseFrameByte(b)) continue;
    RoutedMessage routed;
    std::memset(&routed, 0, sizeof routed);
    if (!PopMessage(&routed)) continue;
    // The upper 16 bits of the address must equal the routed device type, and the lower 16 bits
    // name the channel, e.g. a matching address whose lower half is 5 goes to channel 5.
    if ((routed.address & 0xFFFF0000u) == HUB_DEVICE_ESP32S3 && router)
      router->Push(routed.address & 0xFFFFu, &routed);
  }
}

CHubLink* CUSBTin::LinkAt(int which) {
  // 1 is MQTT and 2 the socket; every value other than 0 and 1 gives the socket.
  switch (which) {
    case 0: return m_pSerialPort;
    case 1: return m_pPubSubClient;
    default: return m_pSocketClient;
  }
}

void CUSBTin::DrainLink(int which) {
  // The budget is the count that PopFrames reports on the first pop, so frames that arrive during
  // the drain wait for the next round and one busy link cannot starve the others; e.g. 3 reported
  // allows at most 3 frames.
  size_t budget = 0;
  bool first = true;
  for (;;) {
    boost::lock_guard<boost::recursive_mutex> hub(m_hubLock);
    CHubLink* link = LinkAt(which);
    if (!link) return;
    SlipFrame frame;
    size_t queued = link->PopFrames(frame);
    // A count of 0 means nothing was popped, which ends the drain.
    if (queued == 0) return;
    if (first) {
      budget = queued;
      first = false;
    }
    ProcessClientFrame(frame);
    if (--budget == 0) return;
  }
}

void CUSBTin::ProcessSlipThread() {
  while (m_runFrameThread) {
    // On a time-out the serial and socket links are polled anyway; the MQTT link is drained only
    // when the event fired.
    DWORD r = WaitForSingleObject(m_hRxEvent, 25);
    if (!m_runFrameThread) break;
    if (r == WAIT_OBJECT_0) {
      // The event is manual-reset, so it is cleared before draining; a link that signals during
      // the drain sets it again, and the next wait returns at once.
      ResetEvent(m_hRxEvent);
      DrainLink(0);
      DrainLink(1);
      DrainLink(2);
    } else {
      DrainLink(0);
      DrainLink(2);
    }
  }
}

// ------------------------------------------------------------------ packing

void CUSBTin::PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::string& out) {
  // Layout: 16-bit protocol, kind byte, 16-bit length of 24 plus dataSize, six 32-bit fields, then
  // the data; e.g. dataSize 8 gives a length field of 32 and appends 3 + 2 + 24 + 8 = 37 bytes.
  tl::PutU16(out, protocol);
  out.push_back(static_cast<char>(kind));
  // The length is masked to 16 bits, so a dataSize above 65511 wraps.
  tl::PutU16(out, (msg.dataSize + 24) & 0xFFFF);
  tl::PutU32(out, msg.ProtocolID);
  tl::PutU32(out, msg.RxStatus);
  tl::PutU32(out, msg.TxFlags);
  tl::PutU32(out, msg.Timestamp);
  tl::PutU32(out, msg.DataSize);
  tl::PutU32(out, msg.ExtraDataIndex);
  if (msg.data && msg.dataSize) out.append(reinterpret_cast<const char*>(msg.data), msg.dataSize);
}

void CUSBTin::PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::vector<uint8_t>& out) {
  // Packed through the string overload and then appended, so the bytes already in out stay.
  std::string s;
  PackPassThruMsg(protocol, kind, msg, s);
  out.insert(out.end(), s.begin(), s.end());
}

void CUSBTin::PackPassThruMsgs(uint16_t protocol, uint8_t kind, uint32_t count,
                               const PassThruMsgDesc* msgs, std::string& out) {
  // A null array packs nothing; messages are appended back to back with no separator.
  if (!msgs) return;
  for (uint32_t i = 0; i < count; ++i) PackPassThruMsg(protocol, kind, msgs[i], out);
}

// ------------------------------------------------------------------ text command set

void CUSBTin::SetMode(uint32_t mode) { m_mode = mode; }

void CUSBTin::SetReplyEvent(HANDLE* replyEvent) { m_phReplyEvent = replyEvent; }

void CUSBTin::SetOwner(void* owner) { m_pOwner = owner; }

size_t CUSBTin::PopListMessage(void*) { return 0; }
