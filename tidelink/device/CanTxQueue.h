// The CAN port's transmit queue: the commands the CAN channel sends from its
// transmit thread, in call order, and the one place that says when what a
// call accepted may be dropped.
//
// Rules:
// - Order. Every command gets a number in call order when queued (Push,
//   PushWrite, Await). The transmit thread takes them one by one, oldest
//   first, and hands each to the channel's Process. A call sent from the
//   caller's thread first waits (WaitForQueued) until every command queued
//   before it was processed or dropped, so the adapter gets the port's
//   commands in call order.
// - Tickets. A write with a Timeout and a call that waits for its own
//   queued command (Await: filter starts and stops) wait on a ticket: the
//   commands of it not yet processed, the messages the adapter accepted,
//   the status of the last one, and why they were not all sent.
// - What may drop accepted commands, and nothing else: Drain's cap or a
//   missed reply while a drain waits (Close and Disconnect drain; see
//   Drain), DropSends (CLEAR_TX_BUFFER), a send the link did not take (a
//   stalled or dead link: nothing more goes into it) and DropAll at
//   shutdown. Each drop is counted, logged and reported: "N queued messages
//   not sent: <why>" for PassThruGetLastError when it dropped messages, and
//   each waiting ticket learns its commands were dropped and why.
// - A missed reply is a command the adapter did not answer within its wait,
//   which is never shorter than the link's learned reply bound
//   (device/ReplyBound.h): a late reply within that bound is a reply, not
//   silence.
// - Await's bound: a call waiting for its own command never drops anything.
//   When its deadline passes while the command is still queued, the command
//   is withdrawn (nothing of it sent; the queue otherwise as it was);
//   while the command is in progress, its own reply wait ends by the same
//   deadline (CReplyPath::CallUntil) plus the link's bound of one send.
// - Drain (Close, Disconnect): waits until the queue is empty; while it
//   waits, the first missed reply drops what is left, and at kMaxDrainMs
//   what is left is dropped; then it waits for the command in progress,
//   at most kKeepPlaceAndCommandMs. EndWaits first ends every
//   WaitForQueued in progress, so no call holds the turn a drain needs.
//
// Threads: any application thread calls Push, PushWrite, Await,
// WaitForQueued, DropSends; Close and Disconnect call EndWaits and Drain;
// the transmit thread runs Process; Start and Stop from the owner. Stop
// joins the transmit thread (a command in progress ends by its own bound);
// after it, DropAll reports what is left. Not copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LastError.h"
#include "common/Worker.h"
#include "device/ReceivedMessages.h"
#include "device/ReplyPath.h"
#include "device/TextQueue.h"

class CCanTxQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What a write with a Timeout, or a call awaiting its own command, waits for.
  struct Ticket {
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t pending = 0;  // commands not yet processed by the transmit thread
    uint32_t sent = 0;     // messages the adapter accepted (OKAY)
    long status = 0;       // result of the last processed command
    // The caller's bound: a command of it waits for its reply up to then.
    TimePoint deadline{};
    // Why its messages were not all sent, when a text says so.
    tl::lasterror::TextRef reason;
    // Why its commands were dropped (a drop's reason), when they were.
    std::string droppedWhy;
    // Set when its caller stopped waiting (a write's Timeout passed).
    bool abandoned = false;
  };

  // One queued command.
  struct Command {
    uint32_t timeoutMs = 0;  // its own reply wait (at least the link's reply bound)
    uint8_t waitForReply = 0;
    uint32_t command = 0;
    uint32_t argument = 0;
    uint32_t channel = 0;    // kept for the record; requests go to the row's router channel
    uint32_t param2 = 0;
    uint32_t param1 = 0;     // TxFlags for 0x1003, FilterID for 0x2010
    std::string payload;
    // Send commands: application messages carried, their loopback echoes
    // (queued only once the adapter accepted them) and the waiting write.
    uint32_t messages = 0;
    std::vector<CReceivedMessages::Message> echoes;
    std::shared_ptr<Ticket> ticket;
    uint64_t seq = 0;  // its place in call order
  };

  // What became of one processed command.
  enum class Outcome { kAnswered, kMissedReply, kLinkRefused };
  struct Processed {
    bool accepted = false;  // the adapter answered OKAY
    Outcome outcome = Outcome::kAnswered;
  };
  using Process = std::function<Processed(Command&, const CReplyPath::Transmit&)>;

  // The longest a drain goes on sending before the rest is dropped.
  static constexpr uint32_t kMaxDrainMs = 5000;
  // The longest a drain waits for the command in progress afterwards.
  static constexpr uint32_t kKeepPlaceAndCommandMs = CReplyPath::kKeepPlaceMs + 1000;
  // Commands queued at most; a write beyond is refused (ERR_BUFFER_FULL).
  static constexpr size_t kMaxQueued = 8192;

  // Drop reports go to `errors`; drains wake and close `replies`.
  CCanTxQueue(CTextQueue& errors, CReplyPath& replies) : m_errors(errors), m_replies(replies) {}
  ~CCanTxQueue() { Stop(); }
  CCanTxQueue(const CCanTxQueue&) = delete;
  CCanTxQueue& operator=(const CCanTxQueue&) = delete;

  void Start(Process process);
  // Joins the transmit thread; idempotent.
  void Stop();

  bool Full();
  void Push(Command cmd);
  // The commands of one write, each under its ticket (none: Timeout 0).
  void PushWrite(std::vector<Command> commands, const std::shared_ptr<Ticket>& ticket);
  // Queues cmd and waits until it was processed, or withdraws it at
  // `deadline` while still queued (*withdrawn set, ERR_TIMEOUT). Returns the
  // ticket holding its outcome.
  std::shared_ptr<Ticket> Await(Command cmd, TimePoint deadline, bool* withdrawn);
  // Waits until every command queued before the call was processed or
  // dropped: STATUS_NOERROR; ERR_TIMEOUT at deadline; ERR_FAILED when
  // EndWaits ended it (its reason queued). Nothing is dropped.
  long WaitForQueued(TimePoint deadline);
  void EndWaits(const char* reason);
  // Bounded drain (see the rules); with closeReplies (a shutdown) a drain
  // past its cap closes the reply path before it waits for the command in
  // progress. Returns the messages dropped meanwhile.
  uint64_t Drain(bool closeReplies);
  // Drops every queued command (see the rules).
  void DropAll(const char* why);
  // Drops the send commands not yet taken (CLEAR_TX_BUFFER); the others stay
  // in order.
  void DropSends();
  // The newest drop report (for a Disconnect that dropped messages).
  tl::lasterror::TextRef DropReport();

 private:
  void Run();
  void Takes(std::deque<Command>& dropped, const char* why);
  static void Complete(Command& cmd, bool accepted);
  void Report(std::deque<Command>& dropped, const char* why);

  CTextQueue& m_errors;
  CReplyPath& m_replies;
  Process m_process;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Command> m_queue;
  bool m_busy = false;         // the transmit thread works on a command it took
  uint64_t m_nextSeq = 0;
  uint64_t m_busySeq = 0;
  uint64_t m_endEpoch = 0;     // EndWaits so far
  std::string m_endReason;
  // Drains waiting: while any waits, a missed reply drops the rest.
  // Changed under m_mutex; read by the transmit thread's reply-path calls.
  std::atomic<uint32_t> m_draining{0};
  const CReplyPath::Transmit m_transmit{&m_draining};
  std::atomic<uint64_t> m_dropped{0};
  tl::lasterror::TextRef m_dropReport;
  // Last: joined before any member it uses goes.
  tl::Worker m_worker;
};
