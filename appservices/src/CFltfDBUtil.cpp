/*
 * Reads and writes INI values through the Windows profile API, finds the executable's folder, and
 * turns backslash-separated hexadecimal text into bytes. ReadIniString reports a missing file or
 * key with the marker texts "File Not Found" and "Error" rather than an empty string. For the hex
 * conversion, SplitPath numbers the non-empty parts and HexByte turns each part into one byte.
 * Text with fewer than two parts is copied unchanged.
 */
#include "appservices/CFltfDBUtil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/winapi.h"

namespace {

// Low byte of the leading hexadecimal digits of "0" + part (as "%X" reads it).
uint8_t HexByte(const std::string& part) {
  // Digits are read until the first character that is not hexadecimal, and only the low byte is
  // kept. For example, "4a" gives 0x4A, "1FF" gives 0xFF, and "zz" gives 0.
  uint32_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | uint32_t(digit);
  }
  return uint8_t(value & 0xFF);
}

}  // namespace

CFltfDBUtil* CFltfDBUtil::GetInstance() {
  static CFltfDBUtil instance;
  return &instance;
}

std::string CFltfDBUtil::GetExeFolder() {
  // A buffer of 5120 characters is used. If the call fails, the current folder "." is returned; if
  // the path has no separator, it is returned whole.
  std::vector<char> path(5120, '\0');
  DWORD n = GetModuleFileNameA(nullptr, path.data(), DWORD(path.size()));
  if (n == 0) return ".";
  std::string full(path.data(), n);
  size_t cut = full.find_last_of("/\\");
  return cut == std::string::npos ? full : full.substr(0, cut);
}

void CFltfDBUtil::WriteIniString(const std::string& file, const std::string& section,
                                 const std::string& key, const std::string& value) {
  WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file.c_str());
}

std::string CFltfDBUtil::ReadIniString(const std::string& file, const std::string& section,
                                       const std::string& key) {
  struct stat st;
  // A file that cannot be stat'ed gives "File Not Found" before the profile API is asked.
  if (::stat(plat::NativePath(file).c_str(), &st) != 0) return "File Not Found";
  char buffer[2024] = {0};
  // A missing key gives the default "Error". Values longer than the 2024-byte buffer are cut off
  // by the API.
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "Error", buffer, sizeof(buffer),
                           file.c_str());
  return buffer;
}

void CFltfDBUtil::SplitPath(const std::string& text, const std::string& separators,
                            std::map<int, std::string>& parts) {
  int index = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find_first_of(separators, pos);
    if (next == std::string::npos) next = text.size();
    if (next > pos) parts[index++] = text.substr(pos, next - pos);
    pos = next + 1;
  }
}

char* CFltfDBUtil::HexTextToBuffer(const std::string& text) {
  // The buffer comes from new[], so the caller owns it and must free it with delete[].
  const size_t size = text.size() + 10;
  char* buffer = new char[size];
  std::memset(buffer, 0, size);
  std::map<int, std::string> parts;
  SplitPath(text, "\\", parts);
  // Fewer than two parts means the text is not hex-encoded, so it is copied unchanged.
  if (parts.size() < 2) {
    std::memcpy(buffer, text.data(), text.size());
    return buffer;
  }
  // Each part takes at least one character and one separator, so the parts
  // always fit in text length + 10 bytes.
  size_t i = 0;
  // For example, the text \41\42 gives the parts "41" and "42", which become the bytes 0x41 and
  // 0x42 followed by a terminator.
  for (const auto& part : parts) buffer[i++] = char(HexByte(part.second));
  buffer[i] = '\0';
  return buffer;
}

uint16_t CFltfDBUtil::HexTextToString(char* out, size_t outSize, const std::string& text) {
  // Returns the number of bytes converted; a plain-text copy returns 0.
  if (out == nullptr || outSize == 0) return 0;
  std::map<int, std::string> parts;
  SplitPath(text, "\\", parts);
  if (parts.size() < 2) {
    size_t n = std::min(text.size(), outSize - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 0;
  }
  size_t count = 0;
  for (const auto& part : parts) {
    // Room is always kept for the terminator, and the count stops at 0xFFFF so it fits the
    // uint16_t result.
    if (count + 1 >= outSize || count >= 0xFFFF) break;
    out[count++] = char(HexByte(part.second));
  }
  out[count] = '\0';
  return uint16_t(count);
}
