// The received-message queue of a protocol channel and its read
// (PassThruReadMsgs), shared by the channels whose messages carry more than
// one CAN frame's bytes (ISO 15765, J1939, ISO 9141).
//
// The channel's receive thread pushes whole messages; application threads
// read them. Every wait is a condition-variable wait on the queue's own
// lock with its predicate tested under that lock, so a message that arrives
// between a reader's look at the queue and its wait always wakes it.
//
// Bounded: at most `limit` messages are kept; a push into a full queue drops
// the oldest message, counts it and logs the first drop of a run.
//
// Read rules (wanted W, Timeout T):
// - at least W queued: the W oldest are handed over at once;
// - none queued and T = 0: nothing, count 0, status 0;
// - otherwise the reader waits up to T ms, until W are queued
//   (WakeRule::kAll) or until the first message arrives during its wait
//   (WakeRule::kFirstArrival), then takes what is queued, at most W;
// - status ERR_TIMEOUT when the wait ran out with nothing queued, and under
//   kAll also when it ran out with fewer than W; else 0.
// *count receives the number of messages handed over.
//
// Close wakes every waiting reader (they return what is queued) and makes
// later reads return at once. Thread-safe; Push from the receive thread,
// Read/Clear from application threads.
#pragma once

#include <platform/winapi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "j2534.h"

class CReceivedMessages {
 public:
  enum class WakeRule { kAll, kFirstArrival };

  struct Message {
    uint32_t protocolId = 0;
    uint32_t rxStatus = 0;
    uint32_t txFlags = 0;
    uint32_t timestamp = 0;
    uint32_t extraDataIndex = 0;
    std::string data;  // at most PASSTHRU_MSG_DATA_SIZE bytes; DataSize = its size
  };

  explicit CReceivedMessages(size_t limit, const char* owner = "channel");
  CReceivedMessages(const CReceivedMessages&) = delete;
  CReceivedMessages& operator=(const CReceivedMessages&) = delete;

  // Appends a message (data cut to PASSTHRU_MSG_DATA_SIZE) and wakes readers.
  void Push(Message message);
  long Read(PASSTHRU_MSG* pMsg, DWORD wanted, DWORD* count, DWORD timeoutMs, WakeRule rule);
  // Removes every queued message.
  void Clear();
  void Close();
  size_t Size();
  uint64_t Dropped();
  size_t Limit() const { return m_limit; }

 private:
  static void Fill(const Message& in, PASSTHRU_MSG& out);

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Message> m_queue;
  uint64_t m_arrivals = 0;  // messages pushed so far (wake-ups on arrival)
  uint64_t m_dropped = 0;
  bool m_dropping = false;  // a run of drops is in progress (logged once)
  bool m_closed = false;
  size_t m_limit;
  std::string m_owner;
};
