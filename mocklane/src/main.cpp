// mocklane: the ECU simulator configuration tool.
#include <FL/Fl.H>

#include "mocklane/CcpKeyLib.h"
#include "mocklane/SimWindow.h"

int main() {
  Fl::scheme("gtk+");
  // The CCP seed-key library is loaded and called once, before the window.
  if (g_pCcpKeyLib == nullptr) g_pCcpKeyLib = new CCcpKeyLib();
  return SimulatorWindowMain();
}
