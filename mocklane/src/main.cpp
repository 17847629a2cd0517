// mocklane: the ECU simulator configuration tool.
#include <FL/Fl.H>

#include <cstdio>
#include <cstring>

#include "mocklane/CcpKeyLib.h"
#include "mocklane/SimWindow.h"
#include "tidelink/version.h"

int main(int argc, char** argv) {
  // --help and --version answer on standard output and open no window.
  if (tl::AnswerHelpOrVersion(
          argc, argv, "mocklane",
          "usage: mocklane [--help | --version]\n"
          "The ECU simulator configuration tool (a window): the simulated ECU's\n"
          "table, loaded from and saved to JSON and uploaded to the adapter.\n")) {
    return 0;
  }
  Fl::scheme("gtk+");
  // The CCP seed-key library is loaded and called once, before the window.
  if (g_pCcpKeyLib == nullptr) g_pCcpKeyLib = new CCcpKeyLib();
  return SimulatorWindowMain();
}
