// The receive side every channel of the device link shares: its wake event,
// its place on one router channel and its receive thread.
//
// Construction creates the wake event and listens on the router channel
// (when a link is given); Start runs the receive thread, which waits for the
// event, resets it before draining (a message pushed meanwhile sets it
// again) and hands every message it pops to the handler, in order. The
// owner stops it in the order its own Shutdown states:
//   Leave  - leaves the router, so that nothing wakes the thread any more;
//   Stop   - clears the run flag, sets the event and joins the thread.
// Each does its work once; later calls do nothing. The destructor stops the
// thread (if the owner has not) and closes the event; an owner whose
// handler uses its own members stops the thread before they go.
//
// Threads: Start, Leave and Stop are called by the owner (constructor and
// Shutdown), not concurrently with each other; the handler and the exit
// hook run on the receive thread only.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/Worker.h"
#include "device/DeviceLink.h"
#include "device/DeviceProtocol.h"
#include "device/ReplyPath.h"

class CChannelReceiver {
 public:
  using Handler = std::function<void(const RoutedMessage&)>;

  // On the device link (not owned; it outlives the receiver; may be null:
  // then nothing is received). Listens on `channel`; flushes the link when
  // `flush` is true.
  CChannelReceiver(CDeviceLink* link, uint32_t channel, bool flush);
  ~CChannelReceiver();
  CChannelReceiver(const CChannelReceiver&) = delete;
  CChannelReceiver& operator=(const CChannelReceiver&) = delete;

  // Starts the receive thread; `onExit` (optional) runs on it when it ends.
  // Called once.
  void Start(Handler handler, std::function<void()> onExit = nullptr);
  // Leaves the router (once).
  void Leave();
  // Stops the receive thread: run flag, wake, join (once; tl::Worker).
  void Stop();

 private:
  void Run();

  CDeviceLink* const m_pLink;
  const uint32_t m_channel;
  HANDLE m_hEvent = nullptr;
  Handler m_handler;
  std::function<void()> m_onExit;
  tl::Worker m_worker;  // woken by m_hEvent
  std::once_flag m_leaveOnce;
};

// The header of the reply a routed OKAY or FAIL carries (tag, command,
// argument); its text is the channel's to set.
inline DeviceReply ReplyHeader(const RoutedMessage& m) {
  DeviceReply reply;
  reply.tag = m.tag;
  reply.command = m.command;
  reply.argument = m.argument;
  return reply;
}
