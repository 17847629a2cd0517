// The small set of Windows facilities the host software was written against,
// provided on Linux with the Windows semantics the code relies on.
//
// Everything here is a contract that the library, the tools and the tests
// depend on; keep behaviour faithful to Windows where this file says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------- basic types
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef int BOOL;
typedef uint32_t UINT;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Windows error codes used by the code base.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;
constexpr LONG ERROR_KEY_DELETED = 1018;  // the key of an open handle was deleted
constexpr LONG ERROR_TIMEOUT = 1460;

// Per-thread last error, as GetLastError/SetLastError.
DWORD GetLastError();
void SetLastError(DWORD code);

// ---------------------------------------------------------------- registry
// The registry is a text file in regedit's ".reg" format:
//   Windows Registry Editor Version 5.00
//   [HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04\VRX_USB_J2534]
//   "Name"="text"            (regedit escapes \\ and \")
//   "Enablelog"=dword:00000001
//   "Blob"=hex:01,02,ff       (REG_BINARY)
//   "Big"=hex(b):...          (REG_QWORD, 8 little-endian bytes)
// Its path is $TIDELINK_REGISTRY, else /etc/tidelink/registry.reg.
// Key paths and value names compare case-insensitively, and
// SOFTWARE\WOW6432Node\X names the same key as SOFTWARE\X.
// A store that group or others may write is refused (treated as absent,
// with a log line on standard error), because it names libraries that get
// loaded. Writes go through the one file writer (platform/checked_file_writer.h:
// a temporary file renamed over the store; a link only to a file of the
// caller), under an exclusive lock on "<store>.lock".
typedef struct tidelink_hkey* HKEY;
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

typedef DWORD REGSAM;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key. A missing key gives ERROR_FILE_NOT_FOUND (2).
// Each open (and create) reads the store file afresh; the handle keeps that
// content as a snapshot, so queries and enumerations through it see the store
// as of the open (plus the handle's own writes). Calls on a predefined root
// key (HKEY_LOCAL_MACHINE, ...) read the file each time. A key exists when the
// file names it or a key below it.
LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCloseKey(HKEY key);
// Windows semantics: a missing value gives 2 and leaves *type untouched;
// data larger than *cbData gives ERROR_MORE_DATA (234) with *cbData set to
// the size needed (and *type set); data == NULL asks only for type and size.
// REG_SZ data is returned with its terminating NUL, which counts in the size:
// a text of n characters needs n + 1 bytes.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
// Stores a value (written through to the file at once). The handle needs
// KEY_SET_VALUE; REG_SZ data ends at its first NUL or after cbData bytes.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Creates the key (and missing parents) or opens it. Only the registry tool
// and tests create keys; the deliverables only open them.
LONG RegCreateKeyExA(HKEY root, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options,
                     REGSAM sam, void* security, HKEY* result, DWORD* disposition);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKeyA(HKEY root, LPCSTR subKey);
// Deletes a key and everything below it (SHDeleteKeyA).
LONG RegDeleteTreeA(HKEY root, LPCSTR subKey);
// Enumerates the direct subkeys in a stable order (case-insensitive name
// order). *cchName in: buffer size in characters; out: name length without
// NUL. ERROR_NO_MORE_ITEMS past the end, ERROR_MORE_DATA for a short buffer.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* cchName, DWORD* reserved, LPSTR cls,
                   DWORD* cchClass, void* lastWriteTime);
// Enumerates the values in their stored order.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* cchValueName, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* cbData);

namespace plat {
// Path of the registry store in use ($TIDELINK_REGISTRY or the default).
std::string RegistryStorePath();
// A text as a quoted ".reg" string holds it: each '\\' and '"' preceded by
// a '\\'.
std::string RegEscape(const std::string& text);
}  // namespace plat

// ---------------------------------------------------------------- INI files
// GetPrivateProfileStringA semantics: section and key names compare
// case-insensitively; a line is split at its first '='; blanks around names
// and values are trimmed; one pair of surrounding quotes ("..." or '...') is
// removed; lines starting with ';' are comments. A missing file, section or
// key gives the default. The value is cut to size - 1 characters and NUL
// terminated; the result is the number of characters copied.
// Enumeration forms (section or key NULL) are not provided.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR returned,
                               DWORD size, LPCSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR fileName);
// WritePrivateProfileStringA semantics: creates the file (not its folder) and
// the section when missing, replaces the key's line or appends it at the end
// of the section, keeps every other line and comment. value == NULL deletes
// the key; key == NULL deletes the section. Written through the one file
// writer (platform/checked_file_writer.h) under an exclusive lock on "<file>.lock". FALSE on failure, with
// the reason as the last error.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);

// ---------------------------------------------------------------- module path
// GetModuleFileNameA(NULL, ...): the path of the running program
// (/proc/self/exe). When $TIDELINK_HOST_DIR is set, the result is that folder
// followed by "/" and the program's file name, so the folder of the result is
// the override. Returns the number of characters copied (cut to size - 1),
// 0 on failure. Modules other than NULL are not supported (returns 0).
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

namespace plat {
// The host program's folder: $TIDELINK_HOST_DIR, else the folder of
// /proc/self/exe. Passthru.ini, ECU_DLL/ and ECU_Sim_DID.xml live there.
std::string HostProgramFolder();
// Joins two path pieces with '/'; '\' separators in either piece become '/',
// and doubled separators collapse to one.
std::string JoinPath(const std::string& a, const std::string& b);
// Turns every '\' into '/'.
std::string NativePath(const std::string& path);
}  // namespace plat

// ---------------------------------------------------------------- time
DWORD GetTickCount();          // milliseconds of a steady clock, wraps at 2^32
uint64_t GetTickCount64();
void Sleep(DWORD milliseconds);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);

// ---------------------------------------------------------------- events and waits
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Events: manual-reset (stays set until ResetEvent) or auto-reset (one
// released waiter clears it). Timed waits use a steady clock. The name and
// security arguments are ignored. A handle is released with CloseHandle.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
// Waits for any (waitAll FALSE) of up to 64 events; returns WAIT_OBJECT_0 + i
// for the lowest signalled index. waitAll TRUE is not supported (WAIT_FAILED).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* events, BOOL waitAll, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Critical sections: recursive for the owning thread, as on Windows.
struct CRITICAL_SECTION {
  void* impl;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);

// ---------------------------------------------------------------- dynamic loading
// dlopen(RTLD_NOW | RTLD_LOCAL). A name ending in ".dll" that cannot be loaded
// is tried again with ".so" in its place. Names may use '\' separators.
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
namespace plat {
// The loader's reason of this thread's last failed LoadLibraryA (dlerror's
// text, of both names tried); "" after a load that succeeded.
std::string LastLoadFailure();
}  // namespace plat

// ---------------------------------------------------------------- debugger output
// Silent by default. $TIDELINK_DEBUG_OUTPUT=stderr writes each text to
// standard error; tests may install a sink of their own.
void OutputDebugStringA(LPCSTR text);
namespace plat {
typedef void (*DebugOutputSink)(const char* text);
void SetDebugOutputSink(DebugOutputSink sink);  // nullptr restores the default
}  // namespace plat

// ---------------------------------------------------------------- identifiers
namespace plat {
// A new random UUID as 36 lower-case characters (Boost uuid).
std::string NewUuidText();
}  // namespace plat
