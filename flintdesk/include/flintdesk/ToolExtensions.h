// Parts of the device tool that live in optional libraries of the program
// (device discovery and selection, CAN log import). Each library sets its
// hooks before the main window is built; a hook that is not set makes its
// button say so instead of doing nothing.
#pragma once

#include <functional>
#include <string>

class CJ2435_ESP32_GUI;

namespace flintdesk {

struct ToolExtensions {
  // Starts the network discovery (threads that run until the program ends).
  std::function<void()> startDiscovery;
  // Runs the modal device selection window (width, height, title, mode 16
  // serial ports or 32 network devices); the text picked goes into result.
  std::function<void(int w, int h, const std::string& title, int mode, std::string* result)>
      selectDevice;
  // Converts a CAN log (text list, or MF4 when mf4 is set) and reports
  // the result to the user.
  std::function<void(CJ2435_ESP32_GUI& window, const std::string& input, bool mf4)> convertCanLog;
  // Stops what startDiscovery started (called once when the window loop ends).
  std::function<void()> stopDiscovery;
};

// The program's extensions (one per process; window thread only).
ToolExtensions& Extensions();

}  // namespace flintdesk
