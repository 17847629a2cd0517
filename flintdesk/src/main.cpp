// flintdesk: the adapter's device tool.
#include <FL/Fl.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flintdesk/MainWindow.h"
#include "platform/shell.h"
#include "tidelink/version.h"

void RegisterProgramExtensions();

int main(int argc, char** argv) {
  // --help and --version answer on standard output and open no window.
  if (tl::AnswerHelpOrVersion(
          argc, argv, "flintdesk",
          "usage: flintdesk [--help | --version]\n"
          "The adapter's device tool (a window): connect through the registered\n"
          "J2534 library, firmware update, Wi-Fi and MQTT settings, CAN log import.\n")) {
    return 0;
  }
  Fl::scheme("gtk+");
  // Tests run as root inside a namespace: this makes the tool act as an
  // ordinary user (an elevated copy does not inherit it).
  const char* notAdmin = getenv("TIDELINK_TEST_NOT_ADMIN");
  if (notAdmin != nullptr && *notAdmin == '1') plat::SetUserIsAdminForTest(0);
  RegisterProgramExtensions();
  return ToolWindowMain();
}
