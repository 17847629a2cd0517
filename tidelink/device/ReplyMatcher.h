// Pairs the adapter's OKAY and FAIL replies with the request that waits for
// them.
//
// A waiter arms a slot with the command number of its request before it
// sends, then waits on that slot alone. The receive thread offers every reply
// of the channel: it goes to the oldest armed slot whose command number it
// carries (a FAIL with the damaged-frame command 0xFFF0 goes to the oldest
// armed slot of the channel). A reply that no armed slot wants is dropped, so
// a stale reply can never end a later wait and a late reply is discarded once
// its waiter gave up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

struct DeviceReply {
  uint32_t tag = 0;      // OKAY or FAIL
  uint32_t command = 0;  // the reply's command number
  bool hasText = false;  // whether text carries a reply or failure text
  std::string text;
};

class CReplyMatcher {
 public:
  enum Outcome { kReply, kTimeout, kClosed };
  static constexpr uint32_t kNoCommand = 0xFFFFFFFFu;

  CReplyMatcher() = default;
  CReplyMatcher(const CReplyMatcher&) = delete;
  CReplyMatcher& operator=(const CReplyMatcher&) = delete;

  // Arms a slot for replies to `command` (or to `altCommand` when given) and
  // returns its ticket; 0 when the matcher is closed.
  uint64_t Arm(uint32_t command, uint32_t altCommand = kNoCommand);
  // Hands a reply to the waiter it answers; false when nobody wants it.
  bool Offer(const DeviceReply& reply);
  // Waits up to timeoutMs for the ticket's reply and releases the slot.
  Outcome Wait(uint64_t ticket, uint32_t timeoutMs, DeviceReply& out);
  // Releases a slot without waiting (the request was never sent).
  void Disarm(uint64_t ticket);
  // Ends every wait (kClosed) and refuses new slots; used when the owner
  // shuts down.
  void Close();
  bool IsClosed();

 private:
  struct Slot {
    uint64_t ticket;
    uint32_t command;
    uint32_t altCommand;
    bool done;
    DeviceReply reply;
  };

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::list<Slot> m_slots;
  uint64_t m_nextTicket = 1;
  bool m_closed = false;
};
