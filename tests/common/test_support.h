// Small helpers of the common-services tests: a private temporary folder
// and a registry store file written by hand.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// A fresh folder below $TMPDIR (or /tmp), removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tl_common_XXXXXX";
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s", pattern.c_str());
    const char* made = mkdtemp(buffer);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = made ? made : "/nonexistent";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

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
