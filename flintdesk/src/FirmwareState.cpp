#include "flintdesk/FirmwareState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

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
    PartImage p;
    if (!Number(record.substr(0, a), &p.bytes) || !Number(record.substr(a + 1, b - a - 1), &p.total) ||
        !Decode(record.substr(b + 1), &p.adapter) || p.adapter.empty()) {
      continue;
    }
    parts.push_back(p);
  }
  return parts;
}

FirmwareStateStore::FirmwareStateStore(std::string iniPath) : m_path(std::move(iniPath)) {}

std::vector<PartImage> FirmwareStateStore::Records() const {
  std::string buffer(kValueRoom, '\0');
  const DWORD n = GetPrivateProfileStringA(kSection, kKey, "", &buffer[0], DWORD(buffer.size()), m_path.c_str());
  buffer.resize(n);
  return Parse(buffer);
}

bool FirmwareStateStore::Find(const std::string& adapter, PartImage* out) const {
  for (const PartImage& p : Records()) {
    if (p.adapter == adapter) {
      if (out != nullptr) *out = p;
      return true;
    }
  }
  return false;
}

bool FirmwareStateStore::Write(const std::vector<PartImage>& parts) {
  if (parts.empty()) return WritePrivateProfileStringA(kSection, kKey, nullptr, m_path.c_str()) != FALSE;
  return WritePrivateProfileStringA(kSection, kKey, Format(parts).c_str(), m_path.c_str()) != FALSE;
}

bool FirmwareStateStore::Put(const PartImage& part) {
  std::vector<PartImage> parts = Records();
  bool replaced = false;
  for (PartImage& p : parts) {
    if (p.adapter == part.adapter) {
      p = part;
      replaced = true;
    }
  }
  if (!replaced) {
    if (parts.size() >= kMaxRecords) return false;
    parts.push_back(part);
  }
  return Write(parts);
}

bool FirmwareStateStore::Remove(const std::string& adapter) {
  std::vector<PartImage> parts = Records();
  std::vector<PartImage> kept;
  for (const PartImage& p : parts) {
    if (p.adapter != adapter) kept.push_back(p);
  }
  if (kept.size() == parts.size()) return true;
  return Write(kept);
}

std::string DescribePart(const PartImage& part) {
  return "\"" + part.adapter + "\" holds up to " + std::to_string(part.bytes) + " of " +
         std::to_string(part.total) + " bytes";
}

}  // namespace fdstate
