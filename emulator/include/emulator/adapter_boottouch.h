// The adapter's USB boot-mode switch: an ESP32-S3 whose USB serial port is
// opened at 1200 baud restarts into its boot loader. Added to an emulator
// beside the AdapterModel, the watcher looks at the pty's line settings
// every pollMs milliseconds (on the emulator's I/O thread); when the host
// has set 1200 baud it switches the model to the boot persona ("VCI Boot
// ...") and counts the touch. A touch is counted once until the rate
// changes again.
//
//   auto touch = std::make_shared<tlemu::BootTouchWatcher>(model);
//   emu.AddExtension(touch);
//   ... touch->WaitTouched(1, 10000);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"

namespace tlemu {

class BootTouchWatcher : public Extension {
 public:
  explicit BootTouchWatcher(std::shared_ptr<AdapterModel> model, uint32_t pollMs = 20);

  bool OnRequest(Emulator& emu, const Request& req) override { return false; }
  void OnStart(Emulator& emu) override;
  void OnStop(Emulator& emu) override;

  // Touches seen so far, and a wait for at least n of them.
  int Touches() const;
  bool WaitTouched(int n, int timeoutMs) const;
  // The line rate seen at the last look (0 before the first).
  uint32_t LastBaud() const;

 private:
  void Look(Emulator& emu);

  std::shared_ptr<AdapterModel> model_;
  uint32_t pollMs_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool running_ = false;
  uint32_t lastBaud_ = 0;
  int touches_ = 0;
};

}  // namespace tlemu
