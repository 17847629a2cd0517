// Helpers shared by the test folders: a private temporary folder, whole-file
// reads and writes, and the tests' own reference CRC-32. Written with plain
// POSIX and standard calls, independent of the code under test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it at
// the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tl_test_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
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

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Writes the file, then gives it the mode.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  chmod(path.c_str(), mode);
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// $TIDELINK_SOURCE_DIR, or "." when it is not set.
inline std::string SourceDir() {
  const char* s = getenv("TIDELINK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// Reference CRC-32 (reflected, polynomial 0xEDB88320) without the final
// inversion, bit by bit.
inline uint32_t RefCrc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

}  // namespace testsupport
