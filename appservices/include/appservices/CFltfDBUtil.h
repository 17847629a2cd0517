// INI and text helpers of the tool programs. A plain (non-polymorphic) class
// so that windows and the HTTP service can derive from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CFltfDBUtil {
 public:
  // The simulator tool uses one process-wide object.
  static CFltfDBUtil* GetInstance();

  // Full path of the running program cut before its last '/' or '\'; "."
  // when the program's path cannot be read.
  std::string GetExeFolder();

  // Writes one value (WritePrivateProfileStringA); failures are not reported.
  void WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& value);

  // The value (cut at 2023 characters); "Error" when the key is absent;
  // "File Not Found" when the file does not exist.
  std::string ReadIniString(const std::string& file, const std::string& section,
                            const std::string& key);

  // Splits text at any of the separator characters into parts numbered
  // from 0; empty parts are skipped.
  void SplitPath(const std::string& text, const std::string& separators,
                 std::map<int, std::string>& parts);

  // Text of hexadecimal byte values separated by '\' (e.g. 41\42\43) to
  // bytes. With fewer than two parts the text itself is used.
  // HexTextToBuffer returns a new[] buffer of text length + 10 bytes that the
  // caller owns (delete[]), NUL-terminated.
  char* HexTextToBuffer(const std::string& text);
  // The same into the caller's buffer of outSize bytes, never past its end:
  // returns the number of bytes written (followed by a NUL), or 0 when the
  // text had fewer than two parts and was copied as it is (cut to fit).
  uint16_t HexTextToString(char* out, size_t outSize, const std::string& text);
  template <size_t N>
  uint16_t HexTextToString(char (&out)[N], const std::string& text) {
    return HexTextToString(out, N, text);
  }
};
