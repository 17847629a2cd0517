// The device link's way to the adapter, as the channels see it.
//
// Every channel object (CAN, ISO 15765, J1939, ISO 9141, ECU simulation,
// the adapter channel itself) reaches the adapter only through this
// interface: it sends requests, listens on its router channel and pops the
// adapter's messages for it. In the library the one implementation is
// CHubDeviceLink (over the transport hub); tests put a recording double
// under a channel instead and drive it in-process.
//
// Contract of each call (every implementation keeps it):
// - Send: builds one WRTE request from the record and writes it to the
//   adapter, giving up at deadline or at the link's own bound, whichever
//   comes first (SendBoundMs: serial 2 ms per encoded byte, at least 100 ms;
//   TCP and MQTT 10 s; the wait for the link's locks and for other threads'
//   sends counts in it, so it holds with any number of senders). Its
//   outcome says what became of it: kSent when the link took it whole;
//   kRefused for a payload above 4128 bytes (nothing sent); kLinkDown when
//   there is no link or the link failed it (IsUp() then reports false, or
//   does soon); kInterrupted when a close ended the write; kStalled when
//   the link takes no bytes (this send ran out of time, or an earlier one
//   did and the link has not drained since). A failure carries the link's
//   reason when it has one. Never waits for a reply. Safe from any thread;
//   requests of one thread keep their order.
// - IsUp: false once the link is known dead (no link, hang-up, I/O error,
//   socket closed, MQTT connection lost). Cheap; any thread.
// - Accepting: false (with the reason) while a send could not go out now:
//   no link, or the link refused a send for lack of room and has not
//   drained since. Never waits on a send; any thread.
// - WakeBlocked: ends at once every send that waits for the link to take
//   bytes (kStalled; the link is then not accepting until it drains). The
//   device link calls it first in Close and Disconnect. Any thread, any
//   number of times.
// - SendBoundMs: the longest one send of this payload length may take on
//   the link (see Send); 0 when there is no link.
// - Listen / Unlisten: adds or removes the caller's event-handle variable
//   as a consumer of a router channel (5, 6, 0xF001; 0xF002 listens on 5).
//   Every consumer gets its own copy of each message and its own wake-up
//   (the event is set after the message is queued). Unlisten removes only
//   that registration and its queued messages; call it before the event
//   variable goes away. Application or owner threads.
// - Pop: takes the consumer's oldest message into out; false when none is
//   queued (out unchanged). Called by the consumer's receive thread.
// - Flush: discards input the link holds but has not decoded yet.
// - Serve: has the router serve these router channels from now on (the
//   device link passes the ones its channel rows name, before it creates a
//   channel); channels served already stay as they are. Any thread; may be
//   called any number of times.
// - Replies: the link's learned reply bound (device/ReplyBound.h), fed by
//   every reply path on the link (the open's handshake and every reply
//   since) and read by whoever decides that the adapter missed a reply.
//   Any thread.
//
// Lifetime: the link outlives every channel created on it; the device link
// shuts its channels down (threads joined, listeners removed) before the
// link goes.
#pragma once

#include <platform/winapi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/ReplyBound.h"
#include "transport/hub/USBTin.h"
#include "transport/wire/MicroADB.h"

// One request to the adapter: the fields of a WRTE device message that a
// sender sets. A request with hasParam64 carries the sign-extended 32-bit
// value in param64 and no param1/param2.
struct DeviceRequest {
  uint32_t command = 0;
  uint32_t argument = 0;
  uint32_t address = 0;  // the router channel the request is for
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  bool hasParam64 = false;
  int32_t param64 = 0;
  std::string payload;
  // Sent as one whole record (the ISO 15765 write): param1, param2 and the
  // 64-bit value64 all go out, and the command is also the argument.
  bool wholeRecord = false;
  uint64_t value64 = 0;
};

// What became of one send: the hub's result and, for a failure that has
// one, the link's reason. The one form every layer above the hub uses.
struct SendOutcome {
  HubSendResult result = HubSendResult::kSent;
  std::string reason;
  bool Sent() const { return result == HubSendResult::kSent; }
};

class CDeviceLink {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~CDeviceLink() = default;

  virtual SendOutcome Send(const DeviceRequest& request, Deadline deadline = Deadline::max()) = 0;
  virtual bool IsUp() = 0;
  virtual bool Accepting(std::string* reason = nullptr) { return IsUp(); }
  virtual void WakeBlocked() {}
  virtual unsigned SendBoundMs(uint32_t payloadLength) { return 0; }
  virtual bool Listen(uint32_t channel, HANDLE* event) = 0;
  virtual void Unlisten(uint32_t channel, HANDLE* event) = 0;
  virtual bool Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer) = 0;
  virtual void Flush() {}
  virtual void Serve(const std::vector<uint32_t>& channels) {}
  CReplyBound& Replies() { return m_replies; }

 private:
  CReplyBound m_replies;
};

class CUSBTin;

// The device link's way to the adapter over the transport hub (device type
// 0xF0020000). The hub is not owned and must outlive this object.
class CHubDeviceLink : public CDeviceLink {
 public:
  explicit CHubDeviceLink(CUSBTin* hub) : m_pHub(hub) {}

  SendOutcome Send(const DeviceRequest& request, Deadline deadline = Deadline::max()) override;
  bool IsUp() override;
  bool Accepting(std::string* reason = nullptr) override;
  void WakeBlocked() override;
  unsigned SendBoundMs(uint32_t payloadLength) override;
  bool Listen(uint32_t channel, HANDLE* event) override;
  void Unlisten(uint32_t channel, HANDLE* event) override;
  bool Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer) override;
  void Flush() override;
  void Serve(const std::vector<uint32_t>& channels) override;

  CUSBTin* Hub() const { return m_pHub; }

 private:
  CUSBTin* m_pHub;
};
