// A recording double of the device link's way to the adapter
// (CDeviceLink), to put under a channel object and drive it in-process.
//
// Sends are recorded (copies of the requests, in order). A test answers
// them either from a script (OnSend runs on the sender's thread, before
// Send returns, so a reply can even come before the sender waits) or later
// with Inject, which queues an adapter message for a router channel and
// wakes its consumers as the transport hub would; WaitForHandled waits
// until a channel's consumer has handled them. SetUp(false) makes the
// link dead: sends fail (kLinkDown) and IsUp reports false. FailSends
// makes sends fail with a given result while the link reports itself up;
// Stall(reason) makes it a stalled link: not accepting, sends fail with
// kStalled and the reason, until Stall("") ends it.
//
// Written for tests only; it builds messages with its own code, not with
// the library's framing.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/router/ChannelRouter.h"
#include "device/DeviceLink.h"

namespace testsupport {

constexpr uint32_t kTagOkay = 0x59414B4F;  // "OKAY"
constexpr uint32_t kTagFail = 0x4641494C;  // "FAIL" ("LIAF" on the wire)
constexpr uint32_t kTagWrte = 0x45545257;  // "WRTE"

class CRecordingDeviceLink : public CDeviceLink {
 public:
  // Its router serves the library's router channels, or the given set.
  CRecordingDeviceLink() = default;
  explicit CRecordingDeviceLink(std::vector<CChannelRouter::ServedChannel> served)
      : m_router(CChannelRouter::kDefaultQueueLimit, std::move(served)) {}

  // Called for every accepted send, with the request's index (0-based).
  std::function<void(size_t index, const DeviceRequest& request)> OnSend;

  SendOutcome Send(const DeviceRequest& request, Deadline deadline = Deadline::max()) override {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      SendOutcome failed;
      if (!m_up) {
        failed.result = HubSendResult::kLinkDown;
        failed.reason = "recording link down";
      } else if (!m_stall.empty()) {
        failed.result = HubSendResult::kStalled;
        failed.reason = m_stall;
      } else if (m_failSends) {
        failed.result = m_failWith;
        failed.reason = "recording link failed the send";
      }
      if (!failed.Sent()) {
        ++m_refused;
        return failed;
      }
      m_sent.push_back(request);
      index = m_sent.size() - 1;
    }
    m_cv.notify_all();
    if (OnSend) OnSend(index, request);
    return SendOutcome();
  }
  bool IsUp() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_up;
  }
  bool Accepting(std::string* reason = nullptr) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_up) {
      if (reason) *reason = "recording link down";
      return false;
    }
    if (!m_stall.empty()) {
      if (reason) *reason = m_stall;
      return false;
    }
    return true;
  }
  bool Listen(uint32_t channel, HANDLE* event) override { return m_router.Register(channel, event); }
  void Serve(const std::vector<uint32_t>& channels) override {
    for (uint32_t channel : channels) m_router.Serve(channel);
  }
  void Unlisten(uint32_t channel, HANDLE* event) override { m_router.Unregister(channel, event); }
  bool Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer) override {
    const bool took = m_router.Pop(channel, out, consumer);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Taking& t = m_taking[channel];
      if (took) {
        ++t.taken;
      } else {
        t.takenAtEmpty = t.taken;
      }
    }
    m_cv.notify_all();
    return took;
  }

  // ---- test side
  void SetUp(bool up) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_up = up;
  }
  // Sends fail while the link still reports itself up and accepting (a
  // failed write), with this result.
  void FailSends(bool fail, HubSendResult with = HubSendResult::kRefused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failSends = fail;
    m_failWith = with;
  }
  // A stalled link (reason not empty): not accepting, sends fail with
  // kStalled and the reason; "" ends the stall.
  void Stall(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stall = reason;
  }
  std::vector<DeviceRequest> Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent.size();
  }
  size_t CountSent(uint32_t command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const DeviceRequest& r : m_sent) n += r.command == command ? 1 : 0;
    return n;
  }
  size_t Refused() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
  }
  // Waits until at least n requests were sent; false on time-out.
  bool WaitForSent(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_sent.size() >= n; });
  }

  // Waits until the one consumer of the router channel has handled every
  // message injected for it so far: it took them all and then found the
  // queue empty (a receive thread handles a message before it pops the
  // next). False on time-out.
  bool WaitForHandled(uint32_t channel, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      const Taking& t = m_taking[channel];
      return t.taken >= t.injected && t.takenAtEmpty >= t.injected;
    });
  }

  // Consumers listening on the router channel.
  size_t Listeners(uint32_t channel) { return m_router.ConsumerCount(channel); }

  // Queues an adapter message for the router channel and wakes its
  // consumers.
  void Inject(uint32_t channel, uint32_t tag, uint32_t command, uint32_t argument,
              const std::string& payload = std::string(), uint32_t param1 = 0) {
    std::unique_ptr<RoutedMessage> m(new RoutedMessage());
    std::memset(m.get(), 0, sizeof(RoutedMessage));
    m->tag = tag;
    m->command = command;
    m->argument = argument;
    m->address = 0xF0020000u | channel;
    m->param1 = param1;
    const size_t n = payload.size() < sizeof(m->payload) ? payload.size() : sizeof(m->payload);
    std::memcpy(m->payload, payload.data(), n);
    m->length = static_cast<uint32_t>(n);
    m->count = m->length;
    m->check = ~tag;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_taking[channel].injected;
    }
    m_router.Push(channel, m.get());
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<DeviceRequest> m_sent;
  bool m_up = true;
  bool m_failSends = false;
  HubSendResult m_failWith = HubSendResult::kRefused;
  std::string m_stall;
  size_t m_refused = 0;
  // Per router channel: messages injected, taken, and taken when a pop last
  // found the queue empty.
  struct Taking {
    uint64_t injected = 0, taken = 0, takenAtEmpty = 0;
  };
  std::map<uint32_t, Taking> m_taking;
  CChannelRouter m_router;
};

}  // namespace testsupport
