// The skeleton the device link's channels of whole messages (ISO 15765,
// SAE J1939, ISO 9141) share: the link, the reply path, the received-message
// queue with its read, the last-error texts and the receive side on one
// router channel.
//
// The base constructor listens on the router channel (and flushes the link
// when asked); the derived constructor starts the receive thread last with
// StartReceiving, which hands every routed message to HandleMessage.
// Shutdown, run once (later calls do nothing), in this order: leave the
// router, stop the receive thread (run flag, wake, join), close the reply
// path (ends a wait in progress, refuses later requests), close the queue
// (wakes a waiting read), forget the link; afterwards no call touches the
// link. A read learns that the link is down once nothing is queued
// (CReceivedMessages::WatchLink). A derived destructor calls Shutdown first, so that the receive
// thread is joined before any of the derived members it uses are freed.
//
// Threads: application threads call the J2534 operations at the same time;
// the receive thread runs HandleMessage. The queue, the reply path and the
// last-error texts guard themselves.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/ReasonTexts.h"
#include "device/ChannelReceiver.h"
#include "device/ChannelTable.h"
#include "device/DeviceChannel.h"
#include "device/DeviceLink.h"
#include "device/ReceivedMessages.h"
#include "device/ReplyPath.h"
#include "device/TextQueue.h"
#include "j2534.h"

class CMessageChannel : public CDeviceChannel {
 public:
  bool GetLastError(std::string& text) override { return m_lastErrors.Pop(text); }
  void Shutdown() override {
    std::call_once(m_shutdownOnce, [this] {
      m_receiver.Leave();
      m_receiver.Stop();
      m_replies.Close();
      m_received.Close();
      m_pLink = nullptr;
    });
  }

 protected:
  // The channel's facts come from its row: the router channel it listens on
  // (none when the row does not listen) and the reply-text rule of its
  // reply path. `owner` names the channel in
  // the queue's log lines; `maxReceived` bounds the queue.
  CMessageChannel(const ChannelRow& row, CDeviceLink* link, bool flush, size_t maxReceived,
                  const char* owner)
      : m_pLink(link),
        m_routerChannel(row.routerChannel),
        m_replies(link, row.replyTexts),
        m_received(maxReceived, owner),
        m_receiver(row.listens ? link : nullptr, row.routerChannel, flush) {
    // A reader learns that the adapter is gone once nothing is queued.
    if (link != nullptr) m_received.WatchChannelLink(m_pLink, m_lastErrors);
  }
  ~CMessageChannel() override { Shutdown(); }

  // One message of the channel's router channel, on the receive thread.
  virtual void HandleMessage(const RoutedMessage& m) = 0;
  // Starts the receive thread; `onExit` runs on it when it ends.
  void StartReceiving(std::function<void()> onExit = nullptr) {
    m_receiver.Start([this](const RoutedMessage& m) { HandleMessage(m); }, std::move(onExit));
  }
  // The shared read's checks: null pointers give ERR_NULL_PARAMETER.
  long ReadReceived(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count, DWORD Timeout,
                    CReceivedMessages::WakeRule rule) {
    if (pMsg == nullptr || requested == nullptr || count == nullptr) return ERR_NULL_PARAMETER;
    return m_received.Read(pMsg, *requested, count, Timeout, rule);
  }

  CTextQueue m_lastErrors;
  std::atomic<CDeviceLink*> m_pLink;
  const uint32_t m_routerChannel;  // the row's: its requests' address
  CReplyPath m_replies;
  CReceivedMessages m_received;

 private:
  CChannelReceiver m_receiver;
  std::once_flag m_shutdownOnce;
};
