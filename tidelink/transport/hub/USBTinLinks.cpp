// The hub's links: the link rows with their factories and record texts, the
// rows added from outside the library, and CUSBTin::Open, which picks a row
// by its kind text (or reads Passthru.ini for the kind "None").
#include <platform/serial.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include "common/Base64.h"
#include "common/Util.h"
#include "src/socketclient/socketclient.h"
#include "transport/hub/HubLinkKinds.h"
#include "transport/hub/LinkRows.h"
#include "transport/hub/USBTin.h"
#include "transport/links/PubSubClient.h"
#include "transport/links/SerialPort.h"

namespace {

// Serial line settings of every hub open: no parity, 8 data bits, one stop
// bit, no flow control.
constexpr int kParityNone = 2;
constexpr int kByteSize = 8;
constexpr int kStopOne = 0;
constexpr int kFlowNone = 0;

// Text to integer the way strtol reads it; cut to 32 bits.
uint32_t DecimalText(const std::string& text) {
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Port names above four characters get the device-namespace prefix, as the
// Windows API needs for COM10 and up; device paths are left alone (the
// platform layer removes the prefix again).
std::string PortNameWithPrefix(const std::string& name) {
  if (name.size() > 4 && name[0] != '/') return "\\\\.\\" + name;
  return name;
}

std::string IniPath() { return CUtil::GetInstance()->GetExeFolder() + "//Passthru.ini"; }

std::string ReadIni(const std::string& section, const std::string& key) {
  return CUtil::GetInstance()->ReadIniString(IniPath(), section, key);
}

// The baud rate of Passthru.ini's USBSER section, or fallback without one.
uint32_t IniBaudRate(const char* fallback) {
  std::string baud = ReadIni("USBSER", "baudrate");
  if (baud == "Error") baud = fallback;
  return DecimalText(baud);
}

// Milliseconds left until deadline (0 when passed); the maximum for none.
unsigned LimitMs(tl::LinkTarget::Deadline deadline) {
  if (deadline == tl::LinkTarget::Deadline::max()) return std::numeric_limits<unsigned>::max();
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<unsigned>(
      std::min<long long>(left, std::numeric_limits<unsigned>::max() - 1));
}

// The serial port by name: the port the slot holds is opened again (and
// leaves the slot when that fails, as an open port does); otherwise a new
// one, deleted when it does not open.
CHubLink* OpenSerialPort(const std::string& name, uint32_t baudRate, const tl::LinkTarget& target) {
  CSerialPort* port = dynamic_cast<CSerialPort*>(target.current);
  const bool created = port == nullptr;
  if (created) port = new CSerialPort(nullptr, nullptr, target.receiveEvent);
  if (port->Open(name, baudRate, kParityNone, kByteSize, kStopOne, kFlowNone)) {
    target.install(port);
    return port;
  }
  if (target.failure != nullptr) {
    target.failure->error = port->OpenError();
    target.failure->path = plat::serial::ResolvePortName(name);
  }
  if (created) {
    delete port;  // its destructor closes it
  } else {
    target.install(nullptr);
  }
  return nullptr;
}

// The socket to address:port, installed before it connects: a failed
// connect leaves the link in place until the hub is closed or deleted.
CHubLink* OpenSocketAt(const std::string& host, uint16_t port, const tl::LinkTarget& target) {
  CSocketClient* socket = new CSocketClient(0, 0, target.receiveEvent);
  target.install(socket);
  return socket->ConnectWithin(host.c_str(), port, LimitMs(target.deadline)) != 0 ? socket : nullptr;
}

// The MQTT client with the plain socket it writes through, which it owns:
// the socket is made before the client and deleted after it.
struct OwnedMqttSocket {
  std::unique_ptr<CSocketClient> socket{new CSocketClient()};
};
class CMqttHubLink : private OwnedMqttSocket, public CPubSubClient {
 public:
  explicit CMqttHubLink(HANDLE* receiveEvent)
      : OwnedMqttSocket(), CPubSubClient(socket.get(), 0, 0, receiveEvent) {}
};

// ---- the factories of the built-in rows

// Kind: the port name; the baud rate from Passthru.ini (921600 without).
CHubLink* OpenSerialLink(const tl::LinkTarget& target) {
  return OpenSerialPort(PortNameWithPrefix(target.kind), IniBaudRate("921600"), target);
}

CHubLink* OpenSocketLink(const tl::LinkTarget& target) {
  return OpenSocketAt(target.address, target.port, target);
}

// Address: the MQTT connection text; the port is the text's.
CHubLink* OpenMqttLink(const tl::LinkTarget& target) {
  CMqttHubLink* client = new CMqttHubLink(target.receiveEvent);
  // A previous MQTT link goes first, with its socket.
  target.install(client);
  return client->Open(target.address, target.deadline) ? client : nullptr;
}

// ---- the record texts of the built-in rows

std::string SerialRecordsText(const std::vector<HubCanFrameRecord>& records) {
  std::string buffer(records.size() * sizeof(HubCanFrameRecord), '\0');
  if (!records.empty()) std::memcpy(&buffer[0], records.data(), buffer.size());
  return "PS" + base64_encode(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()) +
         "\r\n";
}

std::string SocketRecordsText(const std::vector<HubCanFrameRecord>&) { return "PS\r\n"; }

std::string MqttRecordsText(const std::vector<HubCanFrameRecord>&) { return "PS"; }

// ---- the rows

const char* const kSerialDevices[] = {"VRX_USB_J2534", "ESP32-S3", "VRX_USB_J2534_UDS_SIM", nullptr};
const char* const kSocketDevices[] = {"VRX_WIFIAP_J2534", nullptr};
const char* const kMqttDevices[] = {"VRX_WIFI_MQTT_J2534", nullptr};

// One row per slot of CUSBTin::LinkSlot, in its order.
const tl::LinkRow kLinkRows[] = {
    // name   kind                      open            recordsText        deviceNames
    //        defaultPort accessPointWithoutText writtenLast drainedOnPoll
    {"serial", nullptr, OpenSerialLink, SerialRecordsText, kSerialDevices, 1002, false, true, true},
    {"socket", tl::kLinkKindAccessPoint, OpenSocketLink, SocketRecordsText, kSocketDevices, 1002,
     true, false, true},
    {"MQTT", tl::kLinkKindMqtt, OpenMqttLink, MqttRecordsText, kMqttDevices, 1883, true, false,
     false},
};
static_assert(std::size(kLinkRows) == CUSBTin::kLinkSlots,
              "one link row per slot of CUSBTin::LinkSlot, in its order");

// The rows added with AddLinkRow. Plain data and a mutex that need no
// destruction: they are usable at any time, also while the exit handlers
// run.
std::mutex& AddedRowsMutex() {
  static std::mutex mutex;
  return mutex;
}
tl::LinkRow g_addedRows[tl::kMaxAddedLinkRows];
int g_addedCount = 0;

bool NamesDevice(const tl::LinkRow& row, const std::string& deviceName) {
  for (const char* const* name = row.deviceNames; name && *name; ++name) {
    if (deviceName == *name) return true;
  }
  return false;
}

}  // namespace

namespace tl {

int CopyLinkRows(LinkRow* out, int capacity) {
  int count = 0;
  for (const LinkRow& row : kLinkRows) {
    if (count < capacity) out[count++] = row;
  }
  std::lock_guard<std::mutex> lock(AddedRowsMutex());
  for (int i = 0; i < g_addedCount && count < capacity; ++i) out[count++] = g_addedRows[i];
  return count;
}

bool FindLinkRowOfDevice(const std::string& deviceName, LinkRow* row) {
  LinkRow rows[CUSBTin::kMaxLinkSlots];
  const int count = CopyLinkRows(rows, CUSBTin::kMaxLinkSlots);
  for (int i = 0; i < count; ++i) {
    if (!NamesDevice(rows[i], deviceName)) continue;
    if (row) *row = rows[i];
    return true;
  }
  return false;
}

bool AddLinkRow(const LinkRow& row) {
  if (!row.kind || !row.open || !row.recordsText) return false;
  std::lock_guard<std::mutex> lock(AddedRowsMutex());
  if (g_addedCount == kMaxAddedLinkRows) return false;
  // Checked against every row under the lock: two adds never both pass.
  auto clashes = [&row](const LinkRow& r) {
    if (r.kind && std::strcmp(r.kind, row.kind) == 0) return true;
    for (const char* const* name = row.deviceNames; name && *name; ++name) {
      if (NamesDevice(r, *name)) return true;
    }
    return false;
  };
  if (std::any_of(std::begin(kLinkRows), std::end(kLinkRows), clashes) ||
      std::any_of(g_addedRows, g_addedRows + g_addedCount, clashes)) {
    return false;
  }
  g_addedRows[g_addedCount++] = row;
  return true;
}

bool RemoveLinkRow(const std::string& kind) {
  std::lock_guard<std::mutex> lock(AddedRowsMutex());
  for (int i = 0; i < g_addedCount; ++i) {
    if (kind != g_addedRows[i].kind) continue;
    std::copy(g_addedRows + i + 1, g_addedRows + g_addedCount, g_addedRows + i);
    --g_addedCount;
    return true;
  }
  return false;
}

}  // namespace tl

// ------------------------------------------------------------------ opening

bool CUSBTin::Open(std::string kind, std::string address, uint16_t port, Deadline deadline,
                   tl::LinkOpenFailure* failure) {
  bool ok;
  if (kind == tl::kLinkKindFromIni) {
    ok = OpenFromIni(deadline);
  } else {
    // The row that names the kind, else the row that takes any other.
    int slot = -1;
    for (int i = 0; i < m_slotCount; ++i) {
      if (m_rows[i].kind && kind == m_rows[i].kind) slot = i;
    }
    for (int i = 0; i < m_slotCount && slot < 0; ++i) {
      if (!m_rows[i].kind) slot = i;
    }
    tl::LinkTarget target;
    target.kind = kind;
    target.address = address;
    target.port = port;
    target.deadline = deadline;
    target.failure = failure;
    ok = slot >= 0 && OpenSlot(slot, m_rows[slot].open, target);
  }
  if (ok) StartFrameThread();
  return ok;
}

bool CUSBTin::OpenSlot(int slot, const std::function<CHubLink*(const tl::LinkTarget&)>& open,
                       tl::LinkTarget target) {
  target.receiveEvent = &m_hRxEvent;
  {
    boost::lock_guard<LinkMutex> links(m_linkLock);
    target.current = LinkAt(slot);
  }
  target.install = [this, slot](CHubLink* link) { InstallLink(slot, link); };
  return open(target) != nullptr;
}

bool CUSBTin::OpenFromIni(Deadline deadline) {
  tl::LinkTarget target;
  target.deadline = deadline;
  std::string name = ReadIni("INTERFACE", "NAME");
  if (name == "TCP") {
    std::string ip = ReadIni("TCP", "TCP_IP");
    std::string port = ReadIni("TCP", "TCP_PORT");
    return OpenSlot(kSlotSocket, [&](const tl::LinkTarget& t) {
      return OpenSocketAt(ip, static_cast<uint16_t>(DecimalText(port)), t);
    }, target);
  }
  std::string serial = ReadIni("USBSER", "serialport");
  if (serial == "Error") serial = "VID-303A_PID-1001";
  const uint32_t baud = IniBaudRate("115200");
  auto openPort = [&](const std::string& portName) {
    return OpenSlot(kSlotSerial, [&](const tl::LinkTarget& t) {
      return OpenSerialPort(PortNameWithPrefix(portName), baud, t);
    }, target);
  };
  std::vector<std::string> parts;
  CUtil::GetInstance()->SplitText(serial, "_", parts);
  if (parts.size() < 2) {
    if (openPort(serial)) return true;
    CloseLinks();
    return false;
  }
  std::string vendor = parts[0].size() > 4 ? parts[0].substr(4) : std::string();
  std::string product = parts[1].size() > 4 ? parts[1].substr(4) : std::string();
  std::vector<std::string> ports;
  FindComPorts(ports, vendor, product);
  for (const auto& p : ports) {
    if (openPort(p)) return true;
    CloseLinks();
  }
  return false;
}

void CUSBTin::FindComPorts(std::vector<std::string>& out, const std::string& vendorId,
                           const std::string& productId) {
  for (auto& p : plat::serial::FindUsbPorts(vendorId, productId)) out.push_back(p);
}

// ------------------------------------------------------------------ record texts to the links

std::string CUSBTin::LinkRecordsText(int linkKind, const std::vector<HubCanFrameRecord>& records) {
  tl::LinkRow rows[kMaxLinkSlots];
  const int count = tl::CopyLinkRows(rows, kMaxLinkSlots);
  if (linkKind < 0 || linkKind >= count) return std::string();
  return rows[linkKind].recordsText(records);
}
