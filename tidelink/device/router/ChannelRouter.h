// Switchboard between the transport hub's frame thread and the objects that
// consume the adapter's messages per channel.
//
// Every message from the adapter carries the device type 0xF002 in the
// upper half of its address and the channel in the lower half. The hub
// pushes each one here by channel; each registered consumer of that channel
// gets its own copy in its own queue and its own wake-up (the event whose
// handle variable it registered). Channel 5 typically has several consumers
// (the CAN channel, the J1939 channel, the ECU-simulation responder); 6 and
// 0xF001 have one each. Channel 0xF002 registers as a consumer of channel 5;
// messages addressed to 0xF002, to 3 or to any other channel are dropped.
// The set of served channels is data: by default tl::kRouterChannels
// (transport/wire/WireFacts.h), or the set given at construction, and it
// grows by Serve: the device link serves the router channels its channel
// rows name before it creates a channel.
//
// A consumer is identified by the address of its event-handle variable.
// Register adds it (once), Unregister removes only that registration;
// registering a null pointer does nothing. Pop with a consumer takes from
// that consumer's queue; without one, from the queue of the channel's first
// registrant.
//
// Queues are bounded (65536 messages per consumer by default): a push into a
// full queue drops that queue's oldest message; drops are counted per
// consumer (DropCount) and logged. A queued message holds only its header
// fields and its payload's bytes, so memory follows the bytes received.
#pragma once

#include <platform/winapi.h>

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <mutex>

#include "common/SafeFifo.h"
#include "transport/wire/MicroADB.h"

class CChannelRouter {
 public:
  static constexpr size_t kDefaultQueueLimit = 65536;

  // A served router channel; a registration under alsoAs (when not 0)
  // counts as one for number.
  struct ServedChannel {
    uint32_t number;
    uint32_t alsoAs;
  };
  // The channels of tl::kRouterChannels, in their order.
  static std::vector<ServedChannel> DefaultChannels();

  explicit CChannelRouter(size_t queueLimit = kDefaultQueueLimit,
                          std::vector<ServedChannel> served = DefaultChannels());
  ~CChannelRouter();

  CChannelRouter(const CChannelRouter&) = delete;
  CChannelRouter& operator=(const CChannelRouter&) = delete;

  // Serves channel `number` from now on (nothing when it is served
  // already, also when it is another channel's alsoAs number, or is 0).
  // Any thread; may be called any number of times.
  void Serve(uint32_t number);
  bool Serves(uint32_t number);

  // Adds the consumer for a served channel (5 also for 0xF002, 6, 0xF001
  // by default); a registration on another channel is ignored, counted
  // (UnservedRegistrations) and logged, and stops a debug build (NDEBUG not
  // defined, or a sanitizer build): a consumer nobody will ever wake is a
  // fault of the code that registered it. Always true.
  bool Register(uint32_t channel, HANDLE* event);
  // Whether this build stops at a registration nobody serves.
  static bool StopsOnUnservedRegistration();
  // Removes this consumer's registration and its queued messages. True
  // when it was registered.
  bool Unregister(uint32_t channel, HANDLE* event);
  // Queues a copy for every consumer of the channel and sets their events.
  // A message on a channel that is not served is dropped, counted
  // (UnservedMessages) and logged. False only for a null message.
  bool Push(uint32_t channel, const RoutedMessage* message);
  // Takes the oldest message of the consumer's queue into out. False when
  // out is null, the channel is not served, the consumer is unknown or its
  // queue is empty (out unchanged).
  bool Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer = nullptr);

  // Messages waiting for the consumer (the first registrant when null).
  size_t QueuedCount(uint32_t channel, HANDLE* consumer = nullptr);
  // Messages dropped from the consumer's queue because it was full (all
  // consumers of the channel together when null).
  uint64_t DropCount(uint32_t channel, HANDLE* consumer = nullptr);
  size_t ConsumerCount(uint32_t channel);
  size_t QueueLimit() const { return m_queueLimit; }
  // Registrations and messages on channels the router does not serve.
  uint64_t UnservedRegistrations();
  uint64_t UnservedMessages();

 private:
  // A queued message keeps only the bytes it carries: the header fields
  // (the record up to its payload) followed by the payload's bytes, shared
  // by the consumers of the channel. A short frame costs about 150 bytes
  // plus 16 per consumer, not the 4 KiB of a whole DeviceMessage each.
  static constexpr size_t kHeaderBytes = offsetof(DeviceMessage, payload);
  struct QueuedMessage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  struct Consumer {
    HANDLE* event;
    std::unique_ptr<CSafeFifo<QueuedMessage>> queue;
    uint64_t drops;
  };
  struct Channel {
    uint32_t number;
    uint32_t alsoAs;
    std::vector<Consumer> consumers;
  };

  // The served channel for a number (also by its alsoAs number when
  // registering: 5 for 0xF002), or null.
  Channel* Find(uint32_t channel, bool registering);
  Consumer* FindConsumer(Channel& ch, HANDLE* event);
  // Counts one registration or message on an unserved channel and logs the
  // first and every thousandth (lock held).
  static void CountUnserved(const char* what, uint32_t channel, uint64_t* count);

  std::recursive_mutex m_mutex;
  // Grows by Serve only, at its end (a deque: pointers into it stay valid).
  std::deque<Channel> m_channels;
  size_t m_queueLimit;
  uint64_t m_unservedRegistrations = 0;
  uint64_t m_unservedMessages = 0;
};
