// The shared receive side of the device link's channels.
#include "device/ChannelReceiver.h"

#include <memory>
#include <utility>

CChannelReceiver::CChannelReceiver(CDeviceLink* link, uint32_t channel, bool flush)
    : m_pLink(link), m_channel(channel) {
  // Manual-reset and initially clear: it stays set until Run resets it, so one set wakes the
  // thread however many messages arrived.
  m_hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_pLink != nullptr) {
    m_pLink->Listen(m_channel, &m_hEvent);
    if (flush) m_pLink->Flush();
  }
}

CChannelReceiver::~CChannelReceiver() {
  Stop();
  CloseHandle(m_hEvent);
}

void CChannelReceiver::Start(Handler handler, std::function<void()> onExit) {
  m_handler = std::move(handler);
  m_onExit = std::move(onExit);
  // Stop's wake: setting the event lets a thread blocked in the wait see the cleared run flag.
  m_worker.Start([this] { Run(); }, [this] { SetEvent(m_hEvent); });
}

void CChannelReceiver::Leave() {
  std::call_once(m_leaveOnce, [this] {
    if (m_pLink != nullptr) m_pLink->Unlisten(m_channel, &m_hEvent);
  });
}

void CChannelReceiver::Stop() { m_worker.Stop(); }

void CChannelReceiver::Run() {
  std::unique_ptr<RoutedMessage> routed(new RoutedMessage);
  while (m_worker.Running()) {
    WaitForSingleObject(m_hEvent, INFINITE);
    // Reset before draining: a message pushed meanwhile sets it again.
    ResetEvent(m_hEvent);
    // A wake from Stop ends the loop here without draining.
    if (!m_worker.Running()) break;
    if (m_pLink == nullptr) continue;
    // Checked per message, so Stop also ends a drain midway.
    while (m_worker.Running() && m_pLink->Pop(m_channel, routed.get(), &m_hEvent)) {
      m_handler(*routed);
    }
  }
  // Runs even with a null link.
  if (m_onExit) m_onExit();
}
