#include "flintdesk/FirmwareState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/Registry.h"
#include "platform/serial.h"
#include "platform/winapi.h"

namespace fdstate {

const char kSection[] = "FIRMWARE_STATE";
const char kKey[] = "Parts";

namespace {

// Room for kMaxRecords records of the longest adapter text, escaped.
constexpr size_t kValueRoom = 64 * 1024;

// Control characters as blanks, cut at a UTF-8 character boundary.
std::string Bounded(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  if (out.size() > kMaxAdapterBytes) {
    size_t cut = kMaxAdapterBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool Plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("._:()/+-", c) != nullptr;
}

std::string Encode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (Plain(c)) {
      out += c;
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!Plain(text[i])) return false;
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool Number(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string AdapterIdentity(const std::string& deviceInfo) {
  if (deviceInfo.empty()) return "(no device information)";
  std::string identity;
  try {
    boost::property_tree::ptree root;
    std::istringstream in(deviceInfo);
    boost::property_tree::read_json(in, root);
    for (const auto& member : root) {
      if (member.first == "seed" || member.first.empty()) continue;
      if (!identity.empty()) identity += "; ";
      identity += member.first + ": " + member.second.data();
    }
  } catch (const std::exception&) {
    identity.clear();
  }
  return Bounded(identity.empty() ? deviceInfo : identity);
}

std::string Format(const std::vector<PartImage>& parts) {
  std::string value;
  for (const PartImage& p : parts) {
    if (!value.empty()) value += ';';
    value += std::to_string(p.bytes) + "," + std::to_string(p.total) + "," + Encode(p.adapter);
    if (!p.unit.empty()) value += "," + Encode(p.unit);
  }
  return value;
}

std::vector<PartImage> Parse(const std::string& value) {
  std::vector<PartImage> parts;
  size_t start = 0;
  while (start < value.size() && parts.size() < kMaxRecords) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string record = value.substr(start, end - start);
    start = end + 1;
    const size_t a = record.find(',');
    const size_t b = a == std::string::npos ? a : record.find(',', a + 1);
    if (b == std::string::npos) continue;
    const size_t c = record.find(',', b + 1);
    PartImage p;
    if (!Number(record.substr(0, a), &p.bytes) || !Number(record.substr(a + 1, b - a - 1), &p.total) ||
        !Decode(record.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1), &p.adapter) ||
        p.adapter.empty()) {
      continue;
    }
    if (c != std::string::npos && (!Decode(record.substr(c + 1), &p.unit) || p.unit.empty())) continue;
    parts.push_back(p);
  }
  return parts;
}

bool MayBe(const PartImage& part, const AdapterKey& key) {
  return part.adapter == key.adapter && (part.unit.empty() || key.unit.empty() || part.unit == key.unit);
}

bool IsExactly(const PartImage& part, const AdapterKey& key) {
  return part.adapter == key.adapter && !part.unit.empty() && part.unit == key.unit;
}

FirmwareStateStore::FirmwareStateStore(std::string iniPath, std::string userPath)
    : m_path(std::move(iniPath)), m_userPath(std::move(userPath)) {}

std::vector<PartImage> FirmwareStateStore::Read(const std::string& path) {
  if (path.empty()) return {};
  std::string buffer(kValueRoom, '\0');
  const DWORD n = GetPrivateProfileStringA(kSection, kKey, "", &buffer[0], DWORD(buffer.size()), path.c_str());
  buffer.resize(n);
  return Parse(buffer);
}

std::vector<PartImage> FirmwareStateStore::Records() const {
  std::vector<PartImage> parts = Read(m_path);
  for (const PartImage& extra : Read(m_userPath)) {
    bool merged = false;
    for (PartImage& p : parts) {
      if (p.adapter == extra.adapter && p.unit == extra.unit) {
        // What the adapter may hold: the larger count is still an upper bound.
        if (extra.bytes > p.bytes) p = extra;
        merged = true;
      }
    }
    if (!merged) parts.push_back(extra);
  }
  return parts;
}

bool FirmwareStateStore::Find(const std::string& adapter, PartImage* out, const std::string& unit) const {
  for (const PartImage& p : Records()) {
    if (p.adapter == adapter && p.unit == unit) {
      if (out != nullptr) *out = p;
      return true;
    }
  }
  return false;
}

std::vector<PartImage> FirmwareStateStore::Matching(const AdapterKey& key) const {
  std::vector<PartImage> found;
  for (const PartImage& p : Records()) {
    if (MayBe(p, key)) found.push_back(p);
  }
  return found;
}

bool FirmwareStateStore::Write(const std::string& path, const std::vector<PartImage>& parts) {
  if (parts.empty()) return WritePrivateProfileStringA(kSection, kKey, nullptr, path.c_str()) != FALSE;
  return WritePrivateProfileStringA(kSection, kKey, Format(parts).c_str(), path.c_str()) != FALSE;
}

bool FirmwareStateStore::PutIn(const std::string& path, const PartImage& part) {
  std::vector<PartImage> parts = Read(path);
  bool replaced = false;
  for (PartImage& p : parts) {
    if (p.adapter == part.adapter && p.unit == part.unit) {
      p = part;
      replaced = true;
    }
  }
  if (!replaced) {
    if (parts.size() >= kMaxRecords) return false;
    parts.push_back(part);
  }
  return Write(path, parts);
}

bool FirmwareStateStore::Put(const PartImage& part) {
  if (PutIn(m_path, part)) return true;
  // The user's folders are made only when they are needed.
  return !m_userPath.empty() && UserStatePath(true) == m_userPath && PutIn(m_userPath, part);
}

bool FirmwareStateStore::RemoveFrom(const std::string& path, const std::string& adapter, const std::string& unit) {
  if (path.empty()) return true;
  std::vector<PartImage> parts = Read(path);
  std::vector<PartImage> kept;
  for (const PartImage& p : parts) {
    if (p.adapter != adapter || p.unit != unit) kept.push_back(p);
  }
  if (kept.size() == parts.size()) return true;
  return Write(path, kept);
}

bool FirmwareStateStore::Remove(const std::string& adapter, const std::string& unit) {
  const bool own = RemoveFrom(m_path, adapter, unit);
  const bool user = RemoveFrom(m_userPath, adapter, unit);
  return own && user;
}

std::string FirmwareStateStore::Places() const {
  return m_userPath.empty() ? m_path : m_path + " nor in " + m_userPath;
}

std::string UserStatePath(bool make) {
  std::string base;
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  std::vector<std::string> below;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (home != nullptr && home[0] == '/') {
    base = home;
    below = {".local", "state"};
  } else {
    return "";
  }
  below.push_back("flintdesk");
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "";
  struct stat st {};
  // An elevated copy keeps its records beside the program: a file it made
  // here would be the user's no longer.
  bool own = fstat(dir, &st) == 0 && st.st_uid == geteuid();
  std::string path = base;
  for (const std::string& name : below) {
    path += "/" + name;
    if (!own) break;
    if (dir < 0) continue;  // below a folder not made yet
    if (make && mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) own = false;
    const int next = own ? openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    close(dir);
    dir = next;
    if (next < 0) {
      // Not made yet (and not to be made now): the path it will have.
      own = own && !make && errno == ENOENT;
      continue;
    }
    own = fstat(dir, &st) == 0 && st.st_uid == geteuid();
  }
  if (dir >= 0) close(dir);
  return own ? path + "/FirmwareState.ini" : std::string();
}

namespace {

std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[kMaxAdapterBytes + 1];
  const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (n <= 0) return "";
  std::string text(buffer, size_t(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

const char kUsbKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

}  // namespace

std::string UsbSerialOfPort(const std::string& sysRoot, const std::string& portPath) {
  // A port that is gone keeps its name (the sysfs entry is gone then too).
  std::string device = RealPath(portPath);
  if (device.empty()) device = portPath;
  if (device.compare(0, 5, "/dev/") != 0 || device.find("/..") != std::string::npos) return "";
  // sysfs names a device below /dev with '!' for each '/' ("pts!3").
  std::string name = device.substr(5);
  for (char& c : name) c = c == '/' ? '!' : c;
  const std::string root = RealPath(sysRoot);
  if (root.empty()) return "";
  std::string at = RealPath(sysRoot + "/class/tty/" + name + "/device");
  // Up to the USB device, which carries idVendor, idProduct and serial.
  while (at.size() > root.size() && at.compare(0, root.size() + 1, root + "/") == 0) {
    if (!ReadSmallFile(at + "/idVendor").empty() && !ReadSmallFile(at + "/idProduct").empty()) {
      const std::string serial = Bounded(ReadSmallFile(at + "/serial"));
      return serial.find_first_not_of(' ') == std::string::npos ? std::string() : serial;
    }
    at = at.substr(0, at.rfind('/'));
    if (!IsDirectory(at)) break;
  }
  return "";
}

std::string UnitIdentity(const std::string& deviceName) {
  if (deviceName == "VRX_USB_J2534" || deviceName == "VRX_USB_J2534_UDS_SIM") {
    // The library opens the first candidate that answers: with several the
    // tool cannot tell which one it is.
    const std::vector<std::string> ports = plat::serial::FindUsbPorts("303A", "1001");
    if (ports.size() != 1) return "";
    const char* root = getenv("TIDELINK_SYSFS_ROOT");
    const std::string serial = UsbSerialOfPort(root != nullptr && *root != '\0' ? root : "/sys", ports[0]);
    return serial.empty() ? "" : "USB serial " + serial;
  }
  if (deviceName == "VRX_WIFI_MQTT_J2534") {
    std::string stored;
    if (!CRegistry::GetInstance()->ReadString(HKEY_LOCAL_MACHINE, kUsbKey, "MQTT", stored)) return "";
    const size_t semicolon = stored.find(';');
    if (semicolon == std::string::npos) return "";
    const std::string id = Bounded(stored.substr(semicolon + 1));
    return id.empty() ? "" : "MQTT device " + id;
  }
  if (deviceName == "VRX_WIFIAP_J2534") {
    DWORD address = 0;
    if (!CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, kUsbKey, "SSDP", address) || address == 0) {
      return "";
    }
    char text[32];
    snprintf(text, sizeof(text), "address %u.%u.%u.%u", unsigned(address >> 24) & 0xFF,
             unsigned(address >> 16) & 0xFF, unsigned(address >> 8) & 0xFF, unsigned(address) & 0xFF);
    return text;
  }
  return "";
}

std::string DescribePart(const PartImage& part) {
  return "\"" + part.adapter + "\"" + (part.unit.empty() ? std::string() : " (" + part.unit + ")") +
         " holds up to " + std::to_string(part.bytes) + " of " +
         std::to_string(part.total) + " bytes";
}

}  // namespace fdstate
