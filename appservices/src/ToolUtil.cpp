#include "appservices/ToolUtil.h"

#include <cstdio>
#include <cstdlib>

#include "common/Util.h"
#include "platform/shell.h"
#include "platform/winapi.h"

namespace toolutil {

std::string MakeIdText(const std::string& text) { return CUtil::MakeIdText(text); }

}  // namespace toolutil

bool RunAsAdmin() {
  BOOL admin = FALSE;
  try {
    admin = IsUserAnAdmin();
  } catch (...) {
    char message[256];
    std::snprintf(message, sizeof(message), "Error code returned was 0x%08lx",
                  static_cast<unsigned long>(GetLastError()));
    std::printf("Failed to determine if application was running with admin rights\n");
    std::printf("%s\n", message);
    admin = FALSE;
  }
  if (admin) return true;

  char path[MAX_PATH] = {0};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH - 1) return false;  // no path, or one that was cut

  SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof(info);
  info.lpVerb = "runas";
  info.lpFile = path;
  info.hwnd = nullptr;
  info.nShow = SW_SHOWNORMAL;
  info.fMask = SEE_MASK_DEFAULT;
  if (ShellExecuteExA(&info)) {
    // The elevated copy has taken over.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (GetLastError() == DWORD(ERROR_CANCELLED)) {
    std::printf("End user did not allow elevation\n");
    std::fflush(stdout);
  }
  // Any failure to elevate is reported as such: the program is not running
  // with administrator rights.
  return false;
}
