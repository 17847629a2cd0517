/*
 * Polls the emulated serial line's speed on the emulator's event loop and treats each switch to
 * 1200 baud as a boot touch. OnStart begins a Look chain that reposts itself, and OnStop ends it
 * through running_. Each touch increments a counter, switches the model to its VciBoot persona and
 * wakes threads blocked in WaitTouched. mu_ guards running_, lastBaud_ and touches_.
 */
#include "emulator/adapter_boottouch.h"

#include <chrono>

namespace tlemu {

namespace {
constexpr uint32_t kTouchBaud = 1200;
}

BootTouchWatcher::BootTouchWatcher(std::shared_ptr<AdapterModel> model, uint32_t pollMs)
    : model_(std::move(model)), pollMs_(pollMs == 0 ? 1 : pollMs) {}

void BootTouchWatcher::OnStart(Emulator& emu) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_) return;
    running_ = true;
  }
  Look(emu);
}

void BootTouchWatcher::OnStop(Emulator& emu) {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
}

void BootTouchWatcher::Look(Emulator& emu) {
  uint32_t baud = 0;
  const bool have = emu.PtyLineSpeed(&baud);
  bool touched = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_) return;
    if (have) {
      // This is edge-triggered: holding 1200 counts once, and only leaving and then returning
      // counts again.
      if (baud == kTouchBaud && lastBaud_ != kTouchBaud) {
        ++touches_;
        touched = true;
      }
      lastBaud_ = baud;
    }
  }
  if (touched) {
    if (model_) model_->SetPersona(Persona::VciBoot);
    cv_.notify_all();
  }
  emu.Post(pollMs_, [this](Emulator& e) { Look(e); });
}

int BootTouchWatcher::Touches() const {
  std::lock_guard<std::mutex> lk(mu_);
  return touches_;
}

uint32_t BootTouchWatcher::LastBaud() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastBaud_;
}

bool BootTouchWatcher::WaitTouched(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return touches_ >= n; });
}

}  // namespace tlemu
