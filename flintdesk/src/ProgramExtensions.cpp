// Connects the optional parts of the program (device discovery and
// selection, CAN log import) to the main window's hooks. Compiled into the
// program only; a part whose folder is absent leaves its hooks unset.
#include <FL/Fl.H>

#include "flintdesk/MainWindow.h"
#include "flintdesk/ToolExtensions.h"

#if defined(FLINTDESK_WITH_DISCOVERY) && __has_include("CSSDP_Discover.h") && __has_include("CSSDPFltk.h")
#include "CSSDP_Discover.h"
#include "CSSDPFltk.h"
#define FD_DISCOVERY_HOOKS 1
#endif

#if defined(FLINTDESK_WITH_CANLOG) && __has_include("CanLogImport.h")
#include "CanLogImport.h"
#define FD_CANLOG_HOOKS 1
#endif

void RegisterProgramExtensions() {
  flintdesk::ToolExtensions& ext = flintdesk::Extensions();
  (void)ext;
#ifdef FD_DISCOVERY_HOOKS
  ext.startDiscovery = [] { CSSDP_Discover::GetInstance()->StartDiscovery(); };
  ext.stopDiscovery = [] { CSSDP_Discover::GetInstance()->StopDiscovery(); };
  ext.selectDevice = [](int w, int h, const std::string& title, int mode, std::string* result) {
    CSSDPFltk window(w, h, title.c_str(), mode, result);
    while (window.shown()) Fl::wait();
  };
#endif
#ifdef FD_CANLOG_HOOKS
  ext.convertCanLog = [](CJ2435_ESP32_GUI& window, const std::string& input, bool mf4) {
    window.ConvertCanLog(input, mf4, "");
  };
#endif
}
