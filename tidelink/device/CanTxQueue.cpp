// The CAN port's transmit queue (rules in the header).
#include "device/CanTxQueue.h"

#include "common/FileLogMsg.h"
#include "common/ReasonTexts.h"
#include "j2534.h"

#define TXLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

void CCanTxQueue::Start(Process process) {
  m_process = std::move(process);
  m_worker.Start([this] { Run(); }, [this] {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
  });
}

void CCanTxQueue::Stop() { m_worker.Stop(); }

void CCanTxQueue::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return !m_worker.Running() || !m_queue.empty(); });
    if (!m_worker.Running()) break;
    Command cmd = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    m_busySeq = cmd.seq;
    lock.unlock();
    const Processed done = m_process(cmd, m_transmit);
    // Nothing more goes into a link that did not take a send; while a drain
    // waits, the first missed reply drops the rest (the adapter is silent).
    // Before the command's waiter wakes, so that what it queues next (a
    // filter start's undo) is not dropped with them.
    if (done.outcome == Outcome::kLinkRefused) {
      DropAll(tl::reason::kDropLinkRefused);
    } else if (done.outcome == Outcome::kMissedReply && m_draining.load() != 0) {
      DropAll(tl::reason::kDropAdapterSilent);
    }
    Complete(cmd, done.accepted);
    lock.lock();
    m_busy = false;
    m_cv.notify_all();
  }
}

bool CCanTxQueue::Full() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size() >= kMaxQueued;
}

void CCanTxQueue::Push(Command cmd) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    cmd.seq = m_nextSeq++;
    m_queue.push_back(std::move(cmd));
  }
  m_cv.notify_all();
}

void CCanTxQueue::PushWrite(std::vector<Command> commands, const std::shared_ptr<Ticket>& ticket) {
  if (ticket) ticket->pending = static_cast<uint32_t>(commands.size());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Command& cmd : commands) {
      cmd.ticket = ticket;
      cmd.seq = m_nextSeq++;
      m_queue.push_back(std::move(cmd));
    }
  }
  m_cv.notify_all();
}

std::shared_ptr<CCanTxQueue::Ticket> CCanTxQueue::Await(Command cmd, TimePoint deadline,
                                                        bool* withdrawn) {
  *withdrawn = false;
  auto ticket = std::make_shared<Ticket>();
  ticket->pending = 1;
  ticket->deadline = deadline;
  cmd.ticket = ticket;
  cmd.waitForReply = 1;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    seq = cmd.seq = m_nextSeq++;
    m_queue.push_back(std::move(cmd));
  }
  m_cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(ticket->mutex);
    if (ticket->cv.wait_until(lock, deadline, [&] { return ticket->pending == 0; })) {
      return ticket;
    }
  }
  {
    // Still queued at the bound: taken out, nothing of it sent; the rest of
    // the queue stays as it was.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (it->seq != seq) continue;
      m_queue.erase(it);
      *withdrawn = true;
      break;
    }
  }
  if (*withdrawn) {
    m_cv.notify_all();
    std::lock_guard<std::mutex> lock(ticket->mutex);
    ticket->pending = 0;
    ticket->status = ERR_TIMEOUT;
    return ticket;
  }
  // In progress: its reply wait ends by the same deadline (plus one send's
  // bound); a drop or a shutdown completes it too.
  std::unique_lock<std::mutex> lock(ticket->mutex);
  ticket->cv.wait(lock, [&] { return ticket->pending == 0; });
  return ticket;
}

void CCanTxQueue::EndWaits(const char* reason) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_endEpoch;
    m_endReason = reason;
  }
  m_cv.notify_all();
}

long CCanTxQueue::WaitForQueued(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Commands queued before this call have a lower number; the queue keeps
  // them in order, so the front and the one in progress tell.
  const uint64_t mark = m_nextSeq;
  const uint64_t epoch = m_endEpoch;
  const bool done = m_cv.wait_until(lock, deadline, [&] {
    return m_endEpoch != epoch || !m_worker.Running() ||
           ((m_queue.empty() || m_queue.front().seq >= mark) && (!m_busy || m_busySeq >= mark));
  });
  if (m_endEpoch != epoch) {
    // Ended by a Close or Disconnect of the channel: nothing sent.
    const std::string reason = m_endReason;
    lock.unlock();
    m_errors.Push(reason);
    return ERR_FAILED;
  }
  if (done) return STATUS_NOERROR;
  lock.unlock();
  TXLOG("CCanTxQueue::WaitForQueued: earlier commands still queued at the call's time limit");
  m_errors.Push(tl::reason::kQueueAhead);
  return ERR_TIMEOUT;
}

void CCanTxQueue::Complete(Command& cmd, bool accepted) {
  if (!cmd.ticket) return;
  {
    std::lock_guard<std::mutex> lock(cmd.ticket->mutex);
    if (accepted) cmd.ticket->sent += cmd.messages;
    if (cmd.ticket->pending > 0) --cmd.ticket->pending;
  }
  cmd.ticket->cv.notify_all();
}

void CCanTxQueue::Takes(std::deque<Command>& dropped, const char* why) {
  for (Command& cmd : m_queue) dropped.push_back(std::move(cmd));
  m_queue.clear();
  Report(dropped, why);
}

void CCanTxQueue::Report(std::deque<Command>& dropped, const char* why) {
  if (dropped.empty()) return;
  uint64_t messages = 0;
  for (const Command& cmd : dropped) messages += cmd.messages;
  const uint64_t total = (m_dropped += messages);
  tl::lasterror::TextRef report;
  if (messages != 0) {
    // Only messages are counted; a dropped command of a waiting call (a
    // filter) tells its own caller below.
    const std::string text = tl::reason::QueueDropped(messages, why);
    TXLOG("CCanTxQueue: %u commands dropped, %s, %llu messages dropped in all",
          static_cast<unsigned>(dropped.size()), text.c_str(),
          static_cast<unsigned long long>(total));
    report = m_dropReport = m_errors.Push(text);
  } else {
    TXLOG("CCanTxQueue: %u commands dropped: %s", static_cast<unsigned>(dropped.size()), why);
  }
  for (Command& cmd : dropped) {
    if (!cmd.ticket) continue;
    std::lock_guard<std::mutex> lock(cmd.ticket->mutex);
    cmd.ticket->status = ERR_FAILED;
    cmd.ticket->droppedWhy = why;
    if (report) cmd.ticket->reason = report;
  }
}

void CCanTxQueue::DropAll(const char* why) {
  std::deque<Command> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Takes(dropped, why);
  }
  // Outside the queue's lock: the waiting calls wake.
  for (Command& cmd : dropped) Complete(cmd, false);
  m_cv.notify_all();
}

void CCanTxQueue::DropSends() {
  std::deque<Command> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Command> kept;
    for (Command& cmd : m_queue) {
      const bool send = cmd.messages != 0;
      (send ? dropped : kept).push_back(std::move(cmd));
    }
    m_queue.swap(kept);
    for (Command& cmd : dropped) {
      if (!cmd.ticket) continue;
      std::lock_guard<std::mutex> ticketLock(cmd.ticket->mutex);
      cmd.ticket->status = ERR_FAILED;
      cmd.ticket->droppedWhy = "CLEAR_TX_BUFFER";
    }
  }
  // A call waiting for these learns that they are gone.
  m_cv.notify_all();
  for (Command& cmd : dropped) Complete(cmd, false);
}

uint64_t CCanTxQueue::Drain(bool closeReplies) {
  const uint64_t before = m_dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_draining;
  }
  // A command waiting for an earlier one's place learns that a drain began.
  m_replies.Wake();
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxDrainMs);
  const bool drained = m_cv.wait_until(
      lock, deadline, [&] { return (m_queue.empty() && !m_busy) || !m_worker.Running(); });
  if (!drained) {
    lock.unlock();
    DropAll(tl::reason::kDropDrainTooLong);
    // A shutdown ends the command in progress instead of waiting for it.
    if (closeReplies) m_replies.Close();
    lock.lock();
  }
  // The command in progress: bounded by its own send and its reply wait
  // (its turn and place count in them), and by this wait's own limit.
  m_cv.wait_until(lock,
                  std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(kKeepPlaceAndCommandMs),
                  [&] { return !m_busy || !m_worker.Running(); });
  --m_draining;
  return m_dropped - before;
}

tl::lasterror::TextRef CCanTxQueue::DropReport() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropReport;
}
