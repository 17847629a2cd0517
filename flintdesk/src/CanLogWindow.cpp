// The device tool's main window: its CAN log conversion (the two import
// buttons end here), over the CAN log import library.
#include "CanLogImport.h"
#include "Mf4Logger.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MainWindow.h"

void CJ2435_ESP32_GUI::ConvertCanLog(const std::string& input, bool mf4, const std::string& output) {
  if (mf4 && m_pMf4Logger != nullptr) {
    guihook::ShowAlert("An MF4 conversion is already running.");
    return;
  }
  CCanLogImport import;
  const CanLogResult r =
      import.Convert(input, mf4 ? CCanLogImport::Mode::Mf4 : CCanLogImport::Mode::Text, output, &m_pMf4Logger);
  // "Data Extraction done!" only when the output was written completely.
  guihook::ShowAlert(r.ok ? std::string(CCanLogImport::kDoneText) : CCanLogImport::FailureText(r));
}
