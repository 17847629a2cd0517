// The call of the ECU-simulation plug-in's DataWriteRead, on a thread of its
// own, so that the channel's request thread and its Shutdown wait for the
// plug-in within a bound and a plug-in that hangs holds up nothing.
//
// The call's buffers, its result and the thread belong to a state object
// that the thread itself keeps alive: when the channel lets go of a call
// that has not returned (Stop, then the destructor's bounded wait), the
// call keeps everything it uses, the plug-in stays loaded (Abandoned()
// tells the owner not to unload it) and the library's own code is pinned
// in memory (never unmapped by an unload), so a plug-in that returns later
// finds all of it. Its answer is then dropped. A plug-in that crashes ends
// the process, as any code of the process does.
//
// Threads: Call from one thread at a time (the request thread); Stop from
// any thread, also during a Call, and more than once; the destructor after
// the last Call has returned (it calls Finish(kLetGoWaitMs) when the owner
// did not).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ecusim/channel/PluginFn.h"

class CPluginCaller {
 public:
  // The longest wait of the destructor for a call still in the plug-in
  // after Stop; past it the call is let go (Abandoned()).
  static constexpr uint32_t kLetGoWaitMs = 500;
  // What Call returns besides the plug-in's own result.
  static constexpr int32_t kStopped = -1000001;  // Stop came first
  static constexpr int32_t kBusy = -1000002;     // an earlier call has not returned

  CPluginCaller(DataWriteReadFn fn, size_t bufferSize);
  ~CPluginCaller();
  CPluginCaller(const CPluginCaller&) = delete;
  CPluginCaller& operator=(const CPluginCaller&) = delete;

  // Calls the plug-in with the request (cut to the buffer) and waits until
  // it returns or Stop comes. The plug-in's result, with its answer bytes
  // in *answer (the whole buffer) when above 0; kStopped, or kBusy (at once,
  // nothing called) while an earlier call is still in the plug-in.
  int32_t Call(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer);
  // Ends the wait of a Call at once and refuses later ones (kStopped).
  // Idempotent.
  void Stop();
  // Stop, then ends the call thread: waits at most waitMs for a call still
  // in the plug-in. True when the thread ended (the plug-in may be
  // unloaded); false when the call was let go (the plug-in must stay
  // loaded; the library's code is pinned). Later calls give the same
  // answer at once.
  bool Finish(uint32_t waitMs);

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
  bool m_finished = false;
  bool m_ended = false;
};
