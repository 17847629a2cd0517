// flintdesk: the adapter's device tool.
#include <FL/Fl.H>

#include <cstdlib>

#include "flintdesk/MainWindow.h"
#include "platform/shell.h"

void RegisterProgramExtensions();

int main(int argc, char** argv) {
  Fl::scheme("gtk+");
  // Tests run as root inside a namespace: this makes the tool act as an
  // ordinary user (an elevated copy does not inherit it).
  const char* notAdmin = getenv("TIDELINK_TEST_NOT_ADMIN");
  if (notAdmin != nullptr && *notAdmin == '1') plat::SetUserIsAdminForTest(0);
  RegisterProgramExtensions();
  return ToolWindowMain();
}
