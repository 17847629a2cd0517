// The received-message queue of a protocol channel and its read
// (PassThruReadMsgs), shared by the CAN, ISO 15765, J1939 and ISO 9141
// channels.
//
// The channel's receive thread pushes whole messages (CAN: one frame or
// loopback echo each); application threads read them. Every wait is a
// condition-variable wait on the queue's own lock with its predicate tested
// under that lock, so a message that arrives between a reader's look at the
// queue and its wait always wakes it.
//
// Bounded: at most `limit` messages are kept; a push into a full queue drops
// the oldest message and counts it. Each drop is reported to the queue's
// drop report (outside the lock); the default report logs the first drop of
// a run.
//
// Read rules (wanted W, Timeout T):
// - at least W queued: the W oldest are handed over at once;
// - none queued and T = 0: nothing, count 0, status 0;
// - otherwise the reader waits up to T ms, until W are queued
//   (WakeRule::kAll, kAllCountingQueued) or until the first message arrives
//   during its wait (WakeRule::kFirstArrival), then takes what is queued, at
//   most W;
// - status ERR_TIMEOUT when the wait ran out with nothing queued, and under
//   kAll also when it ran out with fewer than W; else 0.
// *count receives the number of messages handed over.
// kAllCountingQueued (the CAN channel's read) differs in what it reports:
// *count is W plus the messages still queued when all W were handed over
// (else the number handed over), so W = 0 takes nothing and counts what is
// queued; status is ERR_TIMEOUT whenever T is not 0 and fewer than W were
// handed over, also when a Close ended the wait.
//
// A watched link (WatchLink): once nothing is queued and the link is down,
// a read (W above 0) hands over nothing and returns ERR_DEVICE_NOT_CONNECTED,
// the link's reason going to the watch's report; messages queued before
// are handed over first. A waiting reader looks at the link every
// kLinkPollMs, so its wait ends within that of the link going down (it
// then takes what is queued, as when its Timeout ran out).
//
// Close wakes every waiting reader (they return what is queued) and makes
// later reads return at once. Thread-safe; Push from the receive thread,
// Read/Clear from application threads.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "j2534.h"

class CDeviceLink;
class CTextQueue;

class CReceivedMessages {
 public:
  enum class WakeRule { kAll, kFirstArrival, kAllCountingQueued };

  struct Message {
    uint32_t protocolId = 0;
    uint32_t rxStatus = 0;
    uint32_t txFlags = 0;
    uint32_t timestamp = 0;
    uint32_t extraDataIndex = 0;
    std::string data;  // at most PASSTHRU_MSG_DATA_SIZE bytes; DataSize = its size
  };

  // Called for every dropped message with the number dropped in all and
  // whether it starts a run of drops (the previous push dropped nothing).
  // Runs on the pushing thread, outside the queue's lock.
  using DropReport = std::function<void(uint64_t droppedInAll, bool firstOfRun)>;
  // True when the channel's link is down, with its reason in *reason.
  // Called outside the queue's lock, from reading threads.
  using LinkDown = std::function<bool(std::string* reason)>;
  // Gets the reason of a read refused because the link is down.
  using DownReport = std::function<void(const std::string& reason)>;
  // How often a waiting reader looks at a watched link.
  static constexpr uint32_t kLinkPollMs = 20;

  // `owner` names the queue in the default drop report's log line; a given
  // `report` replaces that line.
  explicit CReceivedMessages(size_t limit, const char* owner = "channel",
                             DropReport report = nullptr);
  CReceivedMessages(const CReceivedMessages&) = delete;
  CReceivedMessages& operator=(const CReceivedMessages&) = delete;

  // Appends a message (data cut to PASSTHRU_MSG_DATA_SIZE) and wakes readers.
  void Push(Message message);
  // Appends several messages at once (no reader sees a part of them) and
  // wakes readers.
  void PushAll(std::vector<Message> messages);
  long Read(PASSTHRU_MSG* pMsg, DWORD wanted, DWORD* count, DWORD timeoutMs, WakeRule rule);
  // Has reads learn that the link is down (see above). Called once, before
  // any read.
  void WatchLink(LinkDown down, DownReport report);
  // The watch every channel uses: the link is down when `link` (which the
  // channel's shutdown clears) is null or not up, with the link's reason;
  // that reason, as the link's refusal text, goes to `lastErrors` (the
  // read's PassThruGetLastError text). Both must outlive this queue's reads.
  void WatchChannelLink(const std::atomic<CDeviceLink*>& link, CTextQueue& lastErrors);
  // Removes every queued message.
  void Clear();
  void Close();
  size_t Size();
  uint64_t Dropped();
  size_t Limit() const { return m_limit; }

 private:
  static void Fill(const Message& in, PASSTHRU_MSG& out);
  // Appends one message under the lock; returns whether it dropped the
  // oldest, and whether that drop starts a run.
  bool AppendLocked(Message&& message, bool* firstOfRun);
  void ReportDrops(uint64_t droppedBefore, uint64_t droppedAfter, bool firstOfRun);
  // Asks the watch whether the link is down (lock released meanwhile).
  bool LinkDownUnlocked(std::unique_lock<std::mutex>& lock, std::string* reason);

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Message> m_queue;
  uint64_t m_arrivals = 0;  // messages pushed so far (wake-ups on arrival)
  uint64_t m_dropped = 0;
  bool m_dropping = false;  // a run of drops is in progress (logged once)
  bool m_closed = false;
  size_t m_limit;
  std::string m_owner;
  DropReport m_report;
  LinkDown m_linkDown;
  DownReport m_downReport;
};
