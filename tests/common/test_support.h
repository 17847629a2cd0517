// Helpers of the common-services tests: text shapes and a registry store
// file written by hand (the temporary folder and file helpers are shared).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "../support/TestSupport.h"

namespace testsupport {

// True when text has the shape of pattern: '#' stands for one decimal
// digit, every other character for itself.
inline bool MatchesShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#') {
      if (text[i] < '0' || text[i] > '9') return false;
    } else if (text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// regedit's escaping of a text value.
inline std::string RegEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The library's key as regedit writes it.
constexpr const char* kLibraryKeyLine =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534]";

// Writes a .reg store (CR LF lines, as regedit writes them) with mode 0644
// and points TIDELINK_REGISTRY at it. body: the lines after the header.
inline void WriteRegistry(const std::string& path, const std::string& body) {
  std::string content = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) content += line + "\r\n";
  WriteFile(path, content, 0644);
  setenv("TIDELINK_REGISTRY", path.c_str(), 1);
}

}  // namespace testsupport
