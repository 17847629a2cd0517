// Utility singleton: program folder, INI values (optionally encrypted),
// text splitting, time texts and a few host services.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

class CUtil {
 public:
  // The process-wide object, created on first use (thread-safely).
  static CUtil* GetInstance();
  // Frees the process-wide object; only for the library's unload, when no
  // thread of the library runs any more. The next GetInstance creates a new
  // one (the library may be loaded again in the same process).
  static void ReleaseInstance();

  // Folder of the running program (inside the library: the host program's
  // folder): its path cut before the last '/' or '\'; a path without either
  // is returned whole; "." when the path cannot be read.
  std::string GetExeFolder();

  // INI value (cut to 254 characters); "Error" for a missing file, section
  // or key. Nothing is written back.
  std::string ReadIni(const std::string& section, const std::string& key, const std::string& file);
  std::string ReadIniString(const std::string& file, const std::string& section, const std::string& key);
  // With decrypt set: "Error" stays "Error"; otherwise the value decrypted
  // with Cipher under the key text in its derived form, zero characters
  // removed, an empty result reading as "Error". With decrypt clear the
  // value as read.
  std::string ReadIniDecrypt(const std::string& section, const std::string& key, const std::string& file,
                             const std::string& keyText, bool decrypt);
  // Always decrypts; an empty result stays empty.
  std::string ReadIniDecrypt(const std::string& section, const std::string& key, const std::string& file,
                             const std::string& keyText);
  // Writes the value (with encrypt set: its Cipher text under the derived
  // key). False when the file could not be written.
  bool WriteIni(const std::string& section, const std::string& key, const std::string& value,
                const std::string& file, const std::string& keyText, bool encrypt);

  // Appends the pieces of text between any of the delimiter characters to
  // out (not cleared). Adjacent delimiters give empty pieces; an empty text
  // gives one empty piece.
  void SplitText(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);

  // False for a null or missing path; else true when it is a directory.
  bool DirExists(const char* path);

  // "%04d%02d%02d_%02d-%02d-%02d-%03d" of the local time.
  std::string GetTimeStampText();
  // "%04d%02d%02d" of the local date.
  std::string GetDateText();
  // The local time through the C library as "%Y-%m-%d.%X".
  std::string GetCTimeText();
  // "%d-%02d-%02d %02d:%02d:%02d.%03d" of the local time.
  std::string GetDateTimeText();

  // IPv4 address of the computer (host name resolved, first address).
  bool GetLocalIPv4(uint8_t address[4]);
  bool GetLocalIPv4(std::string& text);

  // Milliseconds of the system's tick count.
  DWORD GetTickCountMs();
  // Reverses the text in place.
  void ReverseText(std::string& text);

  // Writes a new INI file holding only section.key = value (the whole file
  // is replaced). False on an error.
  bool WriteIniTree(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);
  // Reads an INI file into tree. False on an error.
  bool ReadIniTree(const std::string& file, boost::property_tree::ptree& tree);

  // The two identifier texts ("UnKnown", emptied by the constructor).
  std::string GetIdText1() const { return m_strId1; }
  std::string GetIdText2() const { return m_strId2; }

  // Tool programs' additions: "%08X" of CrcUtil::Crc32 over the text (at
  // most 254 characters are used); an empty text is replaced by a new random
  // UUID text first. Uses no state of the singleton; any thread.
  static std::string MakeIdText(const std::string& text);
  // Copy of the first identifier text; "UnKnown" while it is empty.
  std::string GetIdString();

 private:
  CUtil();

  std::string m_strId1;
  std::string m_strId2;
};
