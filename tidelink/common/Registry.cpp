/*
 * Reads, writes, creates and deletes registry keys and values through the Reg*A calls, opening the
 * key for each value operation and closing it before returning. The functions answer true or
 * false, and a failed Reg* call leaves its result code as the thread's last error through
 * SetLastError. The number and string readers preset the type they expect and check it after a
 * failed query, so a missing value under an existing key reads as zero or empty instead of
 * failing. CRegistry is reached through one function-local static instance.
 */
#include "common/Registry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/FileLogMsg.h"

namespace {

// Opens a key; on failure the error becomes the thread's last error.
bool OpenKey(HKEY root, const std::string& subKey, REGSAM sam, HKEY& key) {
  LONG rc = RegOpenKeyExA(root, subKey.c_str(), 0, sam, &key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(DWORD(rc));
    return false;
  }
  return true;
}

// Turns a Reg* result into the bool these functions return, keeping a failure's code for
// GetLastError.
bool Done(LONG rc) {
  if (rc != ERROR_SUCCESS) {
    SetLastError(DWORD(rc));
    return false;
  }
  return true;
}

bool SetValue(HKEY root, const std::string& subKey, const std::string& name, DWORD type, const BYTE* data,
              DWORD size) {
  HKEY key = nullptr;
  if (!OpenKey(root, subKey, KEY_WRITE, key)) return false;
  LONG rc = RegSetValueExA(key, name.c_str(), 0, type, data, size);
  // The key is closed before the result is judged, so a failed set leaves no key open.
  RegCloseKey(key);
  return Done(rc);
}

// Opens the key for reading and queries one value (type and cb in and out),
// its result in rc. False when the key does not open.
bool QueryValue(HKEY root, const std::string& subKey, const std::string& name, DWORD& type, BYTE* data,
                DWORD& cb, LONG& rc) {
  HKEY key = nullptr;
  if (!OpenKey(root, subKey, KEY_READ, key)) return false;
  rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, data, &cb);
  RegCloseKey(key);
  return true;
}

// Reads a fixed-size value with the expected type preset: success when the
// query succeeded or the type still reads as expected afterwards (a value
// that does not exist under an existing key leaves the type untouched).
bool ReadFixed(HKEY root, const std::string& subKey, const std::string& name, DWORD expected, BYTE* data,
               DWORD size) {
  DWORD type = expected;
  DWORD cb = size;
  LONG rc = ERROR_SUCCESS;
  if (!QueryValue(root, subKey, name, type, data, cb, rc)) return false;
  if (rc == ERROR_SUCCESS) return true;
  // The code stays the thread's last error even when the result below is true.
  SetLastError(DWORD(rc));
  // ERROR_MORE_DATA means the value is larger than the buffer, as an 8-byte value read as
  // REG_DWORD, and always fails.
  return rc != ERROR_MORE_DATA && type == expected;
}

// A 4-byte (REG_DWORD) or 8-byte (REG_QWORD) number; 0 when it cannot be read.
template <typename T>
bool ReadNumber(HKEY root, const std::string& subKey, const std::string& name, DWORD type, T& value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a registry number has 4 or 8 bytes");
  // Value and buffer start at zero, so a read that counts as success without data yields 0; memcpy
  // copies the bytes into the number in host order.
  value = 0;
  BYTE data[sizeof(T)] = {0};
  if (!ReadFixed(root, subKey, name, type, data, sizeof(data))) return false;
  memcpy(&value, data, sizeof(value));
  return true;
}

}  // namespace

CRegistry* CRegistry::GetInstance() {
  // Created on first use; C++ runs this initialization once even when threads race to it.
  static CRegistry instance;
  return &instance;
}

bool CRegistry::ReadDWORD(HKEY root, const std::string& subKey, const std::string& name, DWORD& value) {
  return ReadNumber(root, subKey, name, REG_DWORD, value);
}

bool CRegistry::ReadQWORD(HKEY root, const std::string& subKey, const std::string& name, uint64_t& value) {
  return ReadNumber(root, subKey, name, REG_QWORD, value);
}

bool CRegistry::ReadBool(HKEY root, const std::string& subKey, const std::string& name) {
  DWORD value = 0;
  // False both when the value cannot be read and when it reads as 0.
  return ReadDWORD(root, subKey, name, value) && value != 0;
}

bool CRegistry::ReadString(HKEY root, const std::string& subKey, const std::string& name, std::string& value) {
  // One byte more than offered, so that the text always ends in a zero.
  std::vector<BYTE> buffer(4096 + 1, 0);
  // REG_DWORD is only a marker. A failed query that leaves it untouched gives an empty string and
  // true, while a failure that changed the type, or ERROR_MORE_DATA for a value above 4096 bytes,
  // gives false.
  DWORD type = REG_DWORD;
  DWORD cb = 4096;
  LONG rc = ERROR_SUCCESS;
  if (!QueryValue(root, subKey, name, type, buffer.data(), cb, rc)) return false;
  if (rc != ERROR_SUCCESS) {
    SetLastError(DWORD(rc));
    if (rc == ERROR_MORE_DATA || type != REG_DWORD) return false;
  }
  // The text ends at the first zero byte, so a value with an embedded zero gives only its first
  // part.
  value.assign(reinterpret_cast<const char*>(buffer.data()));
  return true;
}

bool CRegistry::ReadBinary(HKEY root, const std::string& subKey, const std::string& name, BYTE* data,
                           DWORD& size) {
  DWORD type = REG_BINARY;
  DWORD cb = size;
  LONG rc = ERROR_SUCCESS;
  // size goes in as the buffer's capacity and comes back as the bytes read only on success; the
  // REG_BINARY preset is not checked afterwards.
  if (!QueryValue(root, subKey, name, type, data, cb, rc) || !Done(rc)) return false;
  size = cb;
  return true;
}

bool CRegistry::WriteDWORD(HKEY root, const std::string& subKey, const std::string& name, DWORD value) {
  BYTE data[4];
  // The number is stored in host byte order.
  memcpy(data, &value, sizeof(value));
  return SetValue(root, subKey, name, REG_DWORD, data, sizeof(data));
}

bool CRegistry::WriteBool(HKEY root, const std::string& subKey, const std::string& name, bool value) {
  return WriteDWORD(root, subKey, name, value ? 1 : 0);
}

bool CRegistry::WriteQWORD(HKEY root, const std::string& subKey, const std::string& name, uint64_t value) {
  BYTE data[8];
  memcpy(data, &value, sizeof(value));
  return SetValue(root, subKey, name, REG_QWORD, data, sizeof(data));
}

bool CRegistry::WriteString(HKEY root, const std::string& subKey, const std::string& name,
                            const std::string& value) {
  // The size is the text's length without a terminating zero.
  return SetValue(root, subKey, name, REG_SZ, reinterpret_cast<const BYTE*>(value.data()), DWORD(value.size()));
}

bool CRegistry::WriteBinary(HKEY root, const std::string& subKey, const std::string& name, const BYTE* data,
                            DWORD size) {
  return SetValue(root, subKey, name, REG_BINARY, data, size);
}

bool CRegistry::CreateKey(HKEY root, const std::string& subKey) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // This succeeds both for a new key and for an existing one, and the handle is closed at once.
  LONG rc = RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                            &disposition);
  if (!Done(rc)) return false;
  RegCloseKey(key);
  return true;
}

bool CRegistry::DeleteKey(HKEY root, const std::string& subKey) {
  if (RegDeleteKeyA(root, subKey.c_str()) == ERROR_SUCCESS) return true;
  // When the plain delete fails, RegDeleteTreeA is tried on the same path; only that second result
  // decides and sets the last error.
  return Done(RegDeleteTreeA(root, subKey.c_str()));
}

bool CRegistry::DeleteValue(HKEY root, const std::string& subKey, const std::string& name) {
  HKEY key = nullptr;
  if (!OpenKey(root, subKey, KEY_SET_VALUE, key)) return false;
  LONG rc = RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
  return Done(rc);
}

bool CRegistry::CreateRegistryKey(HKEY root, const std::string& parent, const std::string& newKey) {
  CFileLogMsg* log = CFileLogMsg::GetInstance();
  log->Log(CFileLogMsg::LEVEL_INFO, "CRegistry::CreateRegistryKey:Enter(%s,%s)", parent.c_str(), newKey.c_str());
  // The store needs no privilege beyond access to its file.
  HKEY parentKey = nullptr;
  // The parent is opened only to check that it exists and allows subkeys; the new key is created
  // from root by its full path, not through parentKey.
  if (!OpenKey(root, parent, KEY_CREATE_SUB_KEY, parentKey)) return false;
  printf("Accessed HKEY_CURRENT_USER\\%s\n", parent.c_str());
  log->Log(CFileLogMsg::LEVEL_INFO, "CRegistry::CreateRegistryKey:Accessed HKEY_CURRENT_USER\\%s\n", parent.c_str());
  HKEY key = nullptr;
  DWORD disposition = 0;
  // An empty parent puts the key right under root; otherwise parent Software\A and newKey B give
  // Software\A\B.
  const std::string path = parent.empty() ? newKey : parent + "\\" + newKey;
  LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition);
  if (rc != ERROR_SUCCESS) {
    // The parent's handle is closed here as well as after success.
    RegCloseKey(parentKey);
    SetLastError(DWORD(rc));
    return false;
  }
  printf("Created/opened new subkey.\n");
  // REG_OPENED_EXISTING_KEY tells an existing key from a new one; both count as success.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    printf("%s already exists, is now opened.\n", newKey.c_str());
    log->Log(CFileLogMsg::LEVEL_INFO, "CRegistry::CreateRegistryKey: %s already exists, is now opened.\n",
             newKey.c_str());
  } else {
    printf("%s created, is now opened.\n", newKey.c_str());
    log->Log(CFileLogMsg::LEVEL_INFO, "CRegistry::CreateRegistryKey: %s created, is now opened.\n", newKey.c_str());
  }
  RegCloseKey(key);
  RegCloseKey(parentKey);
  return true;
}

// Admin here means an effective user ID of 0, the superuser.
bool CRegistry::IsUserAdmin() { return geteuid() == 0; }
