// Registry access: every operation opens the key, does one thing and closes
// the key again; nothing is cached. A false result comes with the Windows
// error code as the thread's last error.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <string>

class CRegistry {
 public:
  // The process-wide object (stateless; created once, thread-safely).
  static CRegistry* GetInstance();

  // value = 0, then the DWORD value. A value that does not exist under an
  // existing key reads as success with 0; a missing key is false.
  bool ReadDWORD(HKEY root, const std::string& subKey, const std::string& name, DWORD& value);
  // The text of a value (up to its first zero byte). A missing value under
  // an existing key reads as success with an empty text; a missing key or a
  // value of 4096 bytes or more is false with the text unchanged.
  bool ReadString(HKEY root, const std::string& subKey, const std::string& name, std::string& value);
  // Store into an existing key (a missing key is false; keys are never
  // created by the writers).
  bool WriteDWORD(HKEY root, const std::string& subKey, const std::string& name, DWORD value);
  bool WriteString(HKEY root, const std::string& subKey, const std::string& name, const std::string& value);

  // True only when the DWORD read succeeded and the value is non-zero.
  bool ReadBool(HKEY root, const std::string& subKey, const std::string& name);
  // REG_BINARY data into the caller's buffer; size in: the buffer size,
  // out: the size read. Only a successful query counts.
  bool ReadBinary(HKEY root, const std::string& subKey, const std::string& name, BYTE* data, DWORD& size);
  // 64-bit value (same leniency as ReadDWORD).
  bool ReadQWORD(HKEY root, const std::string& subKey, const std::string& name, uint64_t& value);
  bool WriteBool(HKEY root, const std::string& subKey, const std::string& name, bool value);
  bool WriteBinary(HKEY root, const std::string& subKey, const std::string& name, const BYTE* data, DWORD size);
  bool WriteQWORD(HKEY root, const std::string& subKey, const std::string& name, uint64_t value);

  // Creates (or opens) a key with the store's default protection and closes
  // it at once.
  bool CreateKey(HKEY root, const std::string& subKey);
  // Deletes a key; when that fails (the key has subkeys) the key is deleted
  // with everything below it, and that result decides.
  bool DeleteKey(HKEY root, const std::string& subKey);
  bool DeleteValue(HKEY root, const std::string& subKey, const std::string& name);

  // Creates or opens the subkey newKey below parent, with the store's default
  // protection; prints and logs what it did. False when the parent cannot
  // be opened or the subkey cannot be created; never ends the process.
  bool CreateRegistryKey(HKEY root, const std::string& parent, const std::string& newKey);

  // True when the process runs with administrator (root) rights.
  bool IsUserAdmin();

 private:
  CRegistry() = default;
};
