// OutputDebugStringA: silent unless $TIDELINK_DEBUG_OUTPUT=stderr or a sink
// is installed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/winapi.h"

namespace {
// The installed sink, or nullptr when none is. The acquire load in OutputDebugStringA pairs with
// the release store in SetDebugOutputSink, so a sink set on one thread is seen whole on another.
std::atomic<plat::DebugOutputSink> g_sink{nullptr};

bool StderrWanted() {
  // The environment is read once, on the first call. A later change to the variable has no effect.
  static const bool wanted = [] {
    const char* v = std::getenv("TIDELINK_DEBUG_OUTPUT");
    return v != nullptr && std::strcmp(v, "stderr") == 0;
  }();
  return wanted;
}
}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  // An installed sink takes all text. Stderr then gets nothing, even when the variable asks for
  // it.
  if (plat::DebugOutputSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(text);
    return;
  }
  if (StderrWanted()) std::fputs(text, stderr);
}

namespace plat {
void SetDebugOutputSink(DebugOutputSink sink) { g_sink.store(sink, std::memory_order_release); }
}  // namespace plat
