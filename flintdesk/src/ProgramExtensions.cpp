// Connects device discovery and selection and the CAN log import to the main
// window's hooks. Compiled into the program only, so the window library can
// be tested without them.
#include <FL/Fl.H>

#include "flintdesk/MainWindow.h"
#include "flintdesk/ToolExtensions.h"

#include "CSSDP_Discover.h"
#include "CSSDPFltk.h"
#include "CanLogImport.h"

void RegisterProgramExtensions() {
  flintdesk::ToolExtensions& ext = flintdesk::Extensions();
  ext.startDiscovery = [] { CSSDP_Discover::GetInstance()->StartDiscovery(); };
  ext.stopDiscovery = [] { CSSDP_Discover::GetInstance()->StopDiscovery(); };
  ext.selectDevice = [](int w, int h, const std::string& title, int mode, std::string* result) {
    CSSDPFltk window(w, h, title.c_str(), mode, result);
    while (window.shown()) Fl::wait();
  };
  ext.convertCanLog = [](CJ2435_ESP32_GUI& window, const std::string& input, bool mf4) {
    window.ConvertCanLog(input, mf4, "");
  };
}
