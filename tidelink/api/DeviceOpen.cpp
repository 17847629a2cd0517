// Device open: transport, device information and the seed/key handshake.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "api/KeyCalculatorLib.h"
#include "api/PassThruApi.h"
#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "common/LastError.h"
#include "common/ReasonTexts.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3.h"
#include "device/StubDevice.h"
#include "transport/hub/HubLinkKinds.h"
#include "transport/hub/LinkRows.h"
#include "transport/hub/USBTin.h"

namespace {

#define OPENLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

const char kProductJ2534[] = "SAE J2534";
const char kProductSimulator[] = "ECU Simulator";
const char kProductBoot[] = "VCI Boot";

// The device name of the ECU-simulator firmware on the USB link.
const char kUdsSimName[] = "VRX_USB_J2534_UDS_SIM";

// USB identity of the adapter's serial port.
const char kAdapterVid[] = "303A";
const char kAdapterPid[] = "1001";

// Time-outs of the device-info query (ms).
constexpr DWORD kFirstQueryMs = 400;
constexpr DWORD kNetworkQueryMs = 10000;
constexpr DWORD kUsbHandshakeMs = 1000;
constexpr DWORD kNetworkHandshakeMs = 10000;
// Every step of one open (link, device info, key) shares this deadline.
constexpr DWORD kOpenDeadlineMs = 15000;

// The adapter's own access point: TCP to this port of its address.
constexpr uint16_t kAccessPointPort = 1002;

// The adapter's address on its own access point; TIDELINK_AP_ADDRESS
// replaces it (tests, adapters set up with another network).
std::string AccessPointAddress() {
  const char* address = std::getenv("TIDELINK_AP_ADDRESS");
  return address != nullptr && *address != '\0' ? std::string(address) : "192.168.4.1";
}

bool IsHexText(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool CPassThruApi::ParseDeviceInfo(const std::string& wanted, const std::string& expected,
                                   const std::string& json, std::string& out) {
  out.clear();
  if (json.empty()) return false;
  boost::property_tree::ptree tree;
  try {
    std::istringstream stream(json);
    boost::property_tree::read_json(stream, tree);
  } catch (const std::exception&) {
    return false;
  }
  bool matched = false;
  for (const auto& member : tree) {
    const std::string& key = member.first;
    if (key == "seed" || key == "mcu_info") {
      if (key == wanted) {
        out = member.second.data();
        break;
      }
    } else if (key == "version") {
      const std::string& text = member.second.data();
      matched = text.compare(0, expected.size(), expected) == 0;
      if (wanted == "version") {
        out = text;
        break;
      }
    }
  }
  return matched;
}

long CPassThruApi::QueryDeviceInfo(DWORD timeoutMs, std::string& json) {
  // Room for the base64 of the longest reply and its NUL.
  std::vector<char> output(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  timeoutMs = OpenTimeLeft(timeoutMs);
  if (timeoutMs == 0) return ERR_TIMEOUT;
  const long result = m_pDevice->PassThruIoctl(tl::kChannelAdapter, READ_DEVICE_INFO, nullptr,
                                               output.data(), timeoutMs);
  json = CrcUtil::GetInstance()->base64_decode(output.data());
  return result;
}

long CPassThruApi::SeedAndHandshake(const std::string& json, DWORD timeoutMs, DWORD& handle) {
  std::string seed;
  ParseDeviceInfo("seed", kProductJ2534, json, seed);
  OPENLOG("Received Seed From Device: %s", seed.c_str());
  if (seed.empty()) {
    handle = tl::kDeviceESP32S3;
    return STATUS_NOERROR;
  }
  // The key calculator reads exactly 8 seed bytes.
  if (seed.size() != 16 || !IsHexText(seed)) {
    DestroyLink();
    return ERR_NOT_SUPPORTED;
  }
  uint8_t seedBytes[8];
  for (int i = 0; i < 8; ++i) {
    seedBytes[i] = static_cast<uint8_t>(std::stoul(seed.substr(2 * i, 2), nullptr, 16));
  }
  uint8_t key[20] = {0};
  if (!CKeyCalculatorLib::GetInstance()->GetKey(seedBytes, key)) {
    DestroyLink();
    return ERR_NOT_SUPPORTED;
  }
  OPENLOG("Send Key To Device : %s", "(8 bytes)");
  std::string input = CrcUtil::GetInstance()->base64_encode(key, 8);
  std::memset(key, 0, sizeof(key));
  timeoutMs = OpenTimeLeft(timeoutMs);
  const long result =
      timeoutMs == 0 ? ERR_TIMEOUT
                     : m_pDevice->PassThruIoctl(tl::kChannelAdapter, SEND_DEVICE_KEY, &input[0],
                                                nullptr, timeoutMs);
  if (result != STATUS_NOERROR) {
    DestroyLink();
    return ERR_NOT_SUPPORTED;
  }
  handle = tl::kDeviceESP32S3;
  return STATUS_NOERROR;
}

long CPassThruApi::ComSearch(const std::string& productWord, bool authenticate, DWORD& handle) {
  std::vector<std::string> ports;
  {
    CUSBTin finder;
    finder.FindComPorts(ports, kAdapterVid, kAdapterPid);
  }
  if (ports.empty()) {
    // The reason names where the adapter was looked for.
    tl::lasterror::NoteFallback(tl::reason::kNoAdapterPort);
    return ERR_NOT_SUPPORTED;
  }

  long result = ERR_NOT_SUPPORTED;
  for (const std::string& port : ports) {
    // Every port gets a fresh hub and device link; a port that does not
    // answer as the adapter is closed fully before the next is tried.
    std::unique_ptr<CUSBTin> hub(new CUSBTin());
    if (!hub->Open(port, "None", 1002, m_openDeadline)) {
      result = ERR_NOT_SUPPORTED;
      continue;
    }
    PublishHub(hub.release());
    PublishDevice(NewDeviceLink());
    std::string json;
    const long query = QueryDeviceInfo(kFirstQueryMs, json);
    if (query == ERR_TIMEOUT) {
      DestroyLink();
      result = ERR_TIMEOUT;
      continue;
    }
    std::string version;
    const bool matched = ParseDeviceInfo("version", productWord, json, version);
    const bool boot = !matched && ParseDeviceInfo("version", kProductBoot, json, version);
    if (!matched && !boot) {
      DestroyLink();
      result = ERR_NOT_SUPPORTED;
      continue;
    }
    if (boot || !authenticate) {
      handle = tl::kDeviceESP32S3;
      return STATUS_NOERROR;
    }
    return SeedAndHandshake(json, kUsbHandshakeMs, handle);
  }
  if (result == STATUS_NOERROR || result == ERR_NOT_SUPPORTED) {
    tl::lasterror::NoteFallback(tl::reason::NoAdapterOnPorts(ports.size()));
    return ERR_NOT_SUPPORTED;
  }
  return result;
}

long CPassThruApi::NetworkCheck(DWORD& handle) {
  if (m_pDevice != nullptr) return ERR_NOT_SUPPORTED;
  PublishDevice(NewDeviceLink());
  std::string json;
  const long query = QueryDeviceInfo(kNetworkQueryMs, json);
  if (query == ERR_TIMEOUT) return ERR_TIMEOUT;
  std::string version;
  if (ParseDeviceInfo("version", kProductJ2534, json, version)) {
    return SeedAndHandshake(json, kNetworkHandshakeMs, handle);
  }
  if (ParseDeviceInfo("version", kProductBoot, json, version)) {
    handle = tl::kDeviceESP32S3;
    return STATUS_NOERROR;
  }
  return ERR_NOT_SUPPORTED;
}

DWORD CPassThruApi::OpenTimeLeft(DWORD wantedMs) const {
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_openDeadline) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_openDeadline - now).count();
  return static_cast<DWORD>(std::min<long long>(wantedMs, std::max<long long>(left, 1)));
}

long CPassThruApi::Open(const std::string& name, const std::string& text, uint16_t port,
                        DWORD& handle) {
  {
    // The manager lock is held only to claim the open: the link and the
    // adapter's answers are waited for without it. While the open runs,
    // other calls find no device (see CRoute) and never touch the hub.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    if (m_bOpening || m_pHub != nullptr || m_bUnloading) return ERR_NOT_SUPPORTED;
    m_bOpening = true;
    m_ownerPid = ::getpid();
    m_openDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenDeadlineMs);
  }
  long result = ERR_NOT_SUPPORTED;
  DWORD opened = 0;

  tl::LinkRow row;
  if (name == CStubDevice::kDeviceName) {
    // The stub FPGA device, on the link Passthru.ini names; not asked.
    PublishHub(new CUSBTin());
    if (m_pHub->Open(tl::kLinkKindFromIni, "None", 1002, m_openDeadline)) {
      opened = tl::kDeviceFPGA;
      result = STATUS_NOERROR;
    }
  } else if (!tl::FindLinkRowOfDevice(name, &row)) {
    // No link opens this name.
  } else if (row.kind == nullptr) {
    // The link of port names: the adapter's USB ports are searched; a
    // connection text has no place there.
    if (text.empty()) {
      const bool simulator = name == kUdsSimName;
      result = ComSearch(simulator ? kProductSimulator : kProductJ2534, !simulator, opened);
    }
  } else if (text.empty() && row.accessPointWithoutText) {
    // The access point's default address: neither asked nor authenticated.
    PublishHub(new CUSBTin());
    if (m_pHub->Open(tl::kLinkKindAccessPoint, AccessPointAddress(), kAccessPointPort,
                     m_openDeadline)) {
      opened = tl::kDeviceESP32S3;
      result = STATUS_NOERROR;
    } else {
      tl::lasterror::NoteFallback(
          tl::reason::NoAdapterAt("the access point", AccessPointAddress(), kAccessPointPort));
    }
  } else {
    PublishHub(new CUSBTin());
    const uint16_t linkPort = port == 0 ? row.defaultPort : port;
    const bool linked = m_pHub->Open(row.kind, text, linkPort, m_openDeadline);
    if (!linked) {
      tl::lasterror::NoteFallback(std::string(row.kind) == tl::kLinkKindMqtt
                                      ? std::string(tl::reason::kNoAdapterBroker)
                                      : tl::reason::NoAdapterAt("the address", text, linkPort));
    }
    // A link that took the whole deadline leaves no time to ask the adapter.
    if (linked) result = OpenTimeLeft(kNetworkQueryMs) == 0 ? ERR_TIMEOUT : NetworkCheck(opened);
  }

  if (result != STATUS_NOERROR) {
    // A failed open leaves nothing behind, so that the next one starts clean.
    DestroyLink();
  }
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  if (result == STATUS_NOERROR) {
    handle = opened;
    m_dwOpenHandle = opened;
  } else {
    m_ownerPid = 0;
  }
  m_bOpening = false;
  m_callsDone.notify_all();  // an unload may wait for the open
  return result;
}
