/*
 * Process-wide helper object, created lazily through an atomic pointer and a mutex, and freed by
 * ReleaseInstance so that a reloaded library can create it again. INI values come from
 * GetPrivateProfileStringA, with "Error" as the marker for a missing value. ReadIniDecrypt checks
 * for that marker before handing the text to Cipher, and WriteIni passes values through
 * Cipher::Encrypt. The other members stand alone: time texts from GetLocalTime or the C library,
 * the host's first IPv4 address through getaddrinfo, whole-file INI trees through Boost
 * property_tree, and CRC-based identifier texts.
 */
#include "common/Util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <atomic>
#include <mutex>
#include <sstream>

#include "common/Cipher.h"
#include "common/CrcUtil.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

namespace {
// Created on first use and again after a release (the library can be
// unloaded and loaded again in one process).
std::mutex g_utilMutex;
// Release stores and acquire loads pair up, so a thread that sees a non-null pointer also sees the
// fully constructed object.
std::atomic<CUtil*> g_util{nullptr};
}  // namespace

CUtil* CUtil::GetInstance() {
  // Once the object exists, every call returns from this lock-free load. Only the first callers
  // take the mutex, and the second load under it stops two of them from each creating an object.
  CUtil* p = g_util.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_utilMutex);
  p = g_util.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new CUtil();
    g_util.store(p, std::memory_order_release);
  }
  return p;
}

void CUtil::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_utilMutex);
  // Null is swapped in before the delete, so the next GetInstance builds a new object. A repeated
  // release deletes null, which does nothing.
  delete g_util.exchange(nullptr, std::memory_order_acq_rel);
}

// Both ids start as "UnKnown" and are emptied at once, so the getters return empty text until
// something sets them.
CUtil::CUtil() : m_strId1("UnKnown"), m_strId2("UnKnown") {
  m_strId1.clear();
  m_strId2.clear();
}

std::string CUtil::GetExeFolder() {
  std::vector<char> buffer(5120, '\0');
  DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
  if (n == 0) return ".";
  // GetModuleFileNameA returns the full buffer size when it truncates, so n is clamped to leave
  // the terminator out: n = 5120 keeps 5119 characters.
  std::string path(buffer.data(), std::min<size_t>(n, buffer.size() - 1));
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  return path.substr(0, cut);
}

std::string CUtil::ReadIni(const std::string& section, const std::string& key, const std::string& file) {
  char buffer[255] = {0};
  // A missing file, section or key yields the default "Error", which ReadIniDecrypt compares
  // against. The 255-byte buffer limits any value to 254 characters.
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "Error", buffer, sizeof(buffer), file.c_str());
  // Forces termination even if the API filled the whole buffer.
  buffer[sizeof(buffer) - 1] = '\0';
  return buffer;
}

std::string CUtil::ReadIniString(const std::string& file, const std::string& section, const std::string& key) {
  return ReadIni(section, key, file);
}

namespace {

std::string DecryptValue(const std::string& value, const std::string& keyText) {
  std::string d = Cipher::GetInstance()->Decrypt(value, keyText, true);
  // Every zero character is removed, not only trailing ones, so a result made only of zeros
  // becomes empty.
  d.erase(std::remove(d.begin(), d.end(), '\0'), d.end());
  return d;
}

}  // namespace

std::string CUtil::ReadIniDecrypt(const std::string& section, const std::string& key, const std::string& file,
                                  const std::string& keyText, bool decrypt) {
  std::string v = ReadIni(section, key, file);
  // With decryption on, "Error" goes back untouched instead of through Cipher. An empty decryption
  // result is turned into "Error", so callers check for a single failure marker.
  if (!decrypt || v == "Error") return v;
  std::string d = DecryptValue(v, keyText);
  return d.empty() ? "Error" : d;
}

std::string CUtil::ReadIniDecrypt(const std::string& section, const std::string& key, const std::string& file,
                                  const std::string& keyText) {
  // Unlike the five-argument form, an "Error" read is decrypted like any other value, and an empty
  // result stays empty.
  return DecryptValue(ReadIni(section, key, file), keyText);
}

bool CUtil::WriteIni(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& file, const std::string& keyText, bool encrypt) {
  // Encrypts with the same key text and the same true flag that DecryptValue passes to Decrypt.
  std::string v = encrypt ? Cipher::GetInstance()->Encrypt(value, keyText, true) : value;
  return WritePrivateProfileStringA(section.c_str(), key.c_str(), v.c_str(), file.c_str()) != FALSE;
}

void CUtil::SplitText(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    // "a,,b" split on "," gives "a", "", "b". "a," gives "a" and "", because the text after the
    // last delimiter is always pushed.
    size_t pos = text.find_first_of(delimiters, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool CUtil::DirExists(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  // Any stat failure, not only a missing path, reads as false.
  if (stat(plat::NativePath(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

namespace {

// The local time in a format that takes year, month, day, hour, minute,
// second and milliseconds, in this order.
std::string LocalTimeText(const char* format) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char text[64];
  // Both formats in use consume all seven fields in order. snprintf cuts anything longer than 63
  // characters.
  snprintf(text, sizeof(text), format, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
           st.wMilliseconds);
  return text;
}

}  // namespace

std::string CUtil::GetTimeStampText() { return LocalTimeText("%04d%02d%02d_%02d-%02d-%02d-%03d"); }

std::string CUtil::GetDateText() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char text[32];
  snprintf(text, sizeof(text), "%04d%02d%02d", st.wYear, st.wMonth, st.wDay);
  return text;
}

std::string CUtil::GetCTimeText() {
  time_t now = time(nullptr);
  struct tm local;
  char text[80] = {0};
  // A failed conversion gives an empty text. %X is the locale's time representation.
  if (localtime_r(&now, &local) == nullptr) return std::string();
  strftime(text, sizeof(text), "%Y-%m-%d.%X", &local);
  return text;
}

std::string CUtil::GetDateTimeText() { return LocalTimeText("%d-%02d-%02d %02d:%02d:%02d.%03d"); }

bool CUtil::GetLocalIPv4(uint8_t address[4]) {
  if (address == nullptr) return false;
  char host[1024] = {0};
  // Passing one byte less than the buffer keeps the last byte zero even if the name is cut without
  // a terminator.
  if (gethostname(host, sizeof(host) - 1) != 0) return false;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  struct addrinfo* result = nullptr;
  // The hints restrict results to AF_INET, so the sockaddr_in cast matches. Only the first result
  // is used.
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
  memcpy(address, &in->sin_addr.s_addr, 4);  // network order: first octet first
  freeaddrinfo(result);
  return true;
}

bool CUtil::GetLocalIPv4(std::string& text) {
  uint8_t a[4];
  if (!GetLocalIPv4(a)) return false;
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  text = buffer;
  return true;
}

// The 32-bit tick count wraps after about 49.7 days.
DWORD CUtil::GetTickCountMs() { return GetTickCount(); }

void CUtil::ReverseText(std::string& text) { std::reverse(text.begin(), text.end()); }

bool CUtil::WriteIniTree(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& value) {
  try {
    boost::property_tree::ptree tree;
    // '.' is the explicit separator, so section "a" and key "b" become [a] b=value. A dot inside
    // either name adds path levels, which write_ini rejects by throwing, and that reads as false.
    tree.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), value);
    // The file is replaced by this one-entry tree.
    boost::property_tree::ini_parser::write_ini(file, tree);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
// The largest INI file read as a tree (the INI functions' own bound).
constexpr size_t kMaxIniTreeSize = 16u << 20;
}  // namespace

bool CUtil::ReadIniTree(const std::string& file, boost::property_tree::ptree& tree) {
  // Read through the one reader (opened without blocking, a regular file
  // only), then parsed.
  std::string content, why;
  // Any non-zero status from the reader fails before parsing. The reason text is discarded.
  if (plat::ReadFileBytes(file, &content, kMaxIniTreeSize, &why) != 0) {
    return false;
  }
  try {
    std::istringstream in(content);
    // Parsing runs on the in-memory copy, so read_ini never opens the file itself. Malformed INI
    // text throws and gives false.
    boost::property_tree::ini_parser::read_ini(in, tree);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string CUtil::MakeIdText(const std::string& text) {
  // The tools copied the text into a 255-byte buffer: at most 254 characters count.
  std::string source = text.substr(0, 254);
  // An empty text gets a new UUID, so the id then differs on every call.
  if (source.empty()) source = plat::NewUuidText();
  char id[16];
  // %08X pads the CRC to eight uppercase hex digits, which fit in the 16-byte buffer with the NUL.
  std::snprintf(id, sizeof(id), "%08X", CrcUtil::GetInstance()->Crc32(source.data(), source.size()));
  return id;
}

// The tools' identifier text is "UnKnown" and never set otherwise; the
// library's constructor empties the shared field, which reads as that text.
std::string CUtil::GetIdString() {
  const std::string id = GetIdText1();
  return id.empty() ? std::string("UnKnown") : id;
}
