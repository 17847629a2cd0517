// The plug-in call on its own thread (rules in PluginCall.h).
#include "ecusim/channel/PluginCall.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/FileLogMsg.h"

struct CPluginCaller::State {
  std::mutex mutex;
  std::condition_variable cond;
  DataWriteReadFn fn = nullptr;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  int32_t length = 0;
  int32_t result = 0;
  uint64_t asked = 0;   // calls handed to the thread
  uint64_t done = 0;    // calls returned from the plug-in
  bool stopping = false;
  bool quit = false;
  bool ended = false;   // the thread left its loop
};

namespace {

// Keeps the library's own code mapped for ever: a call let go returns into
// it, possibly after the library was unloaded.
void PinOwnCode() {
  Dl_info info {};
  if (::dladdr(reinterpret_cast<void*>(&PinOwnCode), &info) != 0 && info.dli_fname != nullptr) {
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

CPluginCaller::CPluginCaller(DataWriteReadFn fn, size_t bufferSize) : m_state(std::make_shared<State>()) {
  m_state->fn = fn;
  m_state->in.assign(bufferSize, 0);
  m_state->out.assign(bufferSize, 0);
  // The thread holds the state: Finish joins it when it ends within its
  // bound, else lets it go (detached) with everything it uses.
  std::shared_ptr<State> state = m_state;
  m_thread = std::thread([state] {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->cond.wait(lock, [&] { return state->quit || state->asked != state->done; });
      if (state->asked == state->done) break;  // quit, nothing asked
      const int32_t length = state->length;
      lock.unlock();
      const int32_t result = state->fn(length, state->in.data(), state->out.data());
      lock.lock();
      state->result = result;
      state->done = state->asked;
      state->cond.notify_all();
      if (state->quit) break;
    }
    state->ended = true;
    state->cond.notify_all();
  });
}

CPluginCaller::~CPluginCaller() { Finish(kLetGoWaitMs); }

int32_t CPluginCaller::Call(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
  State& s = *m_state;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopping) return kStopped;
  if (s.asked != s.done) return kBusy;
  std::fill(s.in.begin(), s.in.end(), 0);
  std::fill(s.out.begin(), s.out.end(), 0);
  const size_t n = std::min(request.size(), s.in.size());
  std::memcpy(s.in.data(), request.data(), n);
  s.length = static_cast<int32_t>(request.size());
  const uint64_t mine = ++s.asked;
  s.cond.notify_all();
  s.cond.wait(lock, [&] { return s.done == mine || s.stopping; });
  if (s.done != mine) return kStopped;
  if (s.result > 0) *answer = s.out;
  return s.result;
}

void CPluginCaller::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->cond.notify_all();
}

bool CPluginCaller::Finish(uint32_t waitMs) {
  if (m_finished) return m_ended;
  m_finished = true;
  State& s = *m_state;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopping = true;
  s.quit = true;
  s.cond.notify_all();
  m_ended = s.cond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return s.ended; });
  lock.unlock();
  if (m_ended) {
    m_thread.join();
  } else {
    m_thread.detach();
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "CISO15765Process::Shutdown:the plug-in's DataWriteRead has not returned "
                                    "within %u ms; its call is let go and the plug-in stays loaded",
                                    static_cast<unsigned>(waitMs));
    PinOwnCode();
  }
  return m_ended;
}
