// Windows shell facilities used by the tool programs: the administrator
// test, starting a program (with the "runas" verb: elevated) and the special
// folders, provided on Linux.
#pragma once

#include "platform/winapi.h"

typedef void* HWND;
typedef void* HINSTANCE;
typedef LONG HRESULT;
typedef unsigned long ULONG;

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = LONG(0x80004005u);
constexpr HRESULT E_INVALIDARG = LONG(0x80070057u);
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_CANCELLED = 1223;
constexpr int SW_SHOWNORMAL = 1;
constexpr ULONG SEE_MASK_DEFAULT = 0;

// Special folders (CSIDL values) and their Linux equivalents:
//   CSIDL_PERSONAL           $HOME/Documents
//   CSIDL_APPDATA            $XDG_CONFIG_HOME, else $HOME/.config
//   CSIDL_LOCAL_APPDATA      $XDG_DATA_HOME, else $HOME/.local/share
//   CSIDL_COMMON_APPDATA     /var/lib
//   CSIDL_PROGRAM_FILES(X86) /opt
//   CSIDL_COMMON_DOCUMENTS   $TIDELINK_PUBLIC_DOCUMENTS, else /var/lib/tidelink/public
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

// IsUserAnAdmin: true when the effective user is root.
BOOL IsUserAnAdmin();

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;  // blank-separated arguments (no shell is involved)
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;  // always NULL here
};

// Starts lpFile with its parameters. Verb NULL or "open": the program is
// started (detached) and TRUE returned once it runs; FALSE with
// ERROR_FILE_NOT_FOUND when it cannot be run. A detached thread of this
// file reaps the program when it ends (it holds only the pid and runs until
// then), so code that can be unloaded (the pass-thru library) must not
// start a program this way.
// Verb "runas" without administrator rights: the program is run through the
// elevation helper ($TIDELINK_ELEVATOR, else pkexec from PATH), and the call
// returns when the helper ends: FALSE with ERROR_CANCELLED when the user
// dismissed the authentication (exit code 126), FALSE with
// ERROR_ACCESS_DENIED when authorisation failed (127), FALSE with
// ERROR_NOT_SUPPORTED when there is no helper, else TRUE (the elevated
// program has run). With administrator rights "runas" is "open".
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);

// SHGetFolderPathA: the folder of csidl (table above) into path (MAX_PATH
// characters); with CSIDL_FLAG_CREATE the folder is created when missing.
// E_INVALIDARG for other folders, E_FAIL when the path does not fit or
// cannot be created.
HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPSTR path);

// PathFileExistsA: TRUE when the path (file or folder) exists.
BOOL PathFileExistsA(LPCSTR path);

namespace plat {
// Test seam: -1 (default) asks the system; 0 or 1 fixes the answer of
// IsUserAnAdmin.
void SetUserIsAdminForTest(int value);
}  // namespace plat
