// flintdesk: the adapter's device tool.
#include <FL/Fl.H>

#include "flintdesk/MainWindow.h"

void RegisterProgramExtensions();

int main(int argc, char** argv) {
  Fl::scheme("gtk+");
  RegisterProgramExtensions();
  return ToolWindowMain();
}
