// Device open: transport, device information and the seed/key handshake.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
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

// The name of the group a device grants read and write access, or empty
// when it grants its group none (or has no such group).
std::string AccessGroupOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    return std::string();
  }
  std::vector<char> buffer(16384);
  group entry {};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::to_string(st.st_gid);
  }
  return found->gr_name;
}

// The most telling reason of a port search: a port the user may not open
// says what to fix, one in use comes next, then other errors of the open,
// then ports that opened and gave no adapter, and a listed port that does
// not exist last.
struct PortSearchReason {
  // An adapter that answered with other firmware tells most: it was found.
  enum Rank {
    kNone = -1,
    kMissing = 0,
    kNoAdapter = 1,
    kOtherError = 2,
    kInUse = 3,
    kNoAccess = 4,
    kOtherFirmware = 5
  };
  int rank = kNone;
  std::string reason;
  std::string detail;

  void PortFailed(const tl::LinkOpenFailure& failure, const std::string& port) {
    const int error = failure.error != 0 ? failure.error : EIO;
    const std::string path = failure.path.empty() ? port : failure.path;
    int r = kOtherError;
    if (error == EACCES || error == EPERM) r = kNoAccess;
    if (error == EBUSY) r = kInUse;
    if (error == ENOENT || error == ENODEV || error == ENXIO) r = kMissing;
    if (r <= rank) return;
    rank = r;
    std::string group;
    std::string extra;
    if (r == kNoAccess) {
      group = AccessGroupOf(path);
      extra = group.empty() ? "; see the README on serial-port access"
                            : "; the user must be in the group that owns it (" + group + ")";
    }
    reason = tl::reason::PortOpenFailed(path, error, group);
    detail = "cannot open " + path + ": " + std::strerror(error) + extra;
  }
  void NoAdapter() {
    if (rank < kNoAdapter) rank = kNoAdapter;
  }
  void OtherFirmware(const std::string& port, const std::string& version,
                     const std::string& needed) {
    if (rank >= kOtherFirmware) return;
    rank = kOtherFirmware;
    reason = tl::reason::OtherFirmware(port, version, needed);
    detail.clear();
  }
};

}  // namespace

void CPassThruApi::OpenFailed(const std::string& reason, const std::string& detail) {
  tl::lasterror::NoteFallback(reason);
  OPENLOG("PassThruOpen failed: %s", (detail.empty() ? reason : detail).c_str());
}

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
    OpenFailed(tl::reason::SeedRefused(seed));
    DestroyLink();
    return ERR_NOT_SUPPORTED;
  }
  uint8_t seedBytes[8];
  for (int i = 0; i < 8; ++i) {
    seedBytes[i] = static_cast<uint8_t>(std::stoul(seed.substr(2 * i, 2), nullptr, 16));
  }
  uint8_t key[20] = {0};
  CKeyCalculatorLib::Failure failure;
  if (!CKeyCalculatorLib::GetInstance()->GetKey(seedBytes, key, &failure)) {
    // Nothing goes to the adapter without a computed key.
    OpenFailed(failure.reason, failure.detail);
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
    OpenFailed(tl::reason::kKeyRefused);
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
    OpenFailed(tl::reason::kNoAdapterPort);
    return ERR_NOT_SUPPORTED;
  }

  long result = ERR_NOT_SUPPORTED;
  PortSearchReason why;
  for (const std::string& port : ports) {
    // Every port gets a fresh hub and device link; a port that does not
    // answer as the adapter is closed fully before the next is tried.
    std::unique_ptr<CUSBTin> hub(new CUSBTin());
    tl::LinkOpenFailure failure;
    if (!hub->Open(port, "None", 1002, m_openDeadline, &failure)) {
      why.PortFailed(failure, port);
      result = ERR_NOT_SUPPORTED;
      continue;
    }
    why.NoAdapter();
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
      if (!json.empty()) why.OtherFirmware(port, version, productWord);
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
  // A port that could not be opened is named when nothing tells more (the
  // status stays that of the last port).
  if (why.rank > PortSearchReason::kNoAdapter || why.rank == PortSearchReason::kMissing) {
    OpenFailed(why.reason, why.detail);
  } else {
    OpenFailed(tl::reason::NoAdapterOnPorts(ports.size()));
  }
  return result == STATUS_NOERROR ? ERR_NOT_SUPPORTED : result;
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
  const char* busy = nullptr;
  {
    // The manager lock is held only to claim the open: the link and the
    // adapter's answers are waited for without it. While the open runs,
    // other calls find no device (see CRoute) and never touch the hub.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    if (m_bUnloading) return ERR_NOT_SUPPORTED;
    if (m_bOpening || m_pHub != nullptr) {
      busy = m_bOpening ? tl::reason::kDeviceOpening : tl::reason::kDeviceAlreadyOpen;
    } else {
      m_bOpening = true;
      m_ownerPid = ::getpid();
      m_openDeadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenDeadlineMs);
    }
  }
  if (busy != nullptr) {
    // Said outside the manager lock (the log has a lock of its own).
    OpenFailed(busy);
    return ERR_NOT_SUPPORTED;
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
      OpenFailed(tl::reason::NoAdapterAt("the access point", AccessPointAddress(), kAccessPointPort));
    }
  } else {
    PublishHub(new CUSBTin());
    const uint16_t linkPort = port == 0 ? row.defaultPort : port;
    const bool linked = m_pHub->Open(row.kind, text, linkPort, m_openDeadline);
    if (!linked) {
      OpenFailed(std::string(row.kind) == tl::kLinkKindMqtt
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
