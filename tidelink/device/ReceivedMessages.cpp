// Received-message queue and read of the CAN, ISO 15765, J1939 and ISO 9141
// channels.
#include "device/ReceivedMessages.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "common/FileLogMsg.h"
#include "common/ReasonTexts.h"
#include "device/DeviceLink.h"
#include "device/TextQueue.h"

// A limit of 0 becomes 1, so a push always keeps the newest message. Without a given report, the
// default logs only a run's first drop: limit 2 and pushes A, B, C, D drop A and B but log once.
CReceivedMessages::CReceivedMessages(size_t limit, const char* owner, DropReport report)
    : m_limit(limit == 0 ? 1 : limit), m_owner(owner), m_report(std::move(report)) {
  if (!m_report) {
    m_report = [this](uint64_t, bool firstOfRun) {
      if (!firstOfRun) return;
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_WARNING,
                                      "%s: received-message queue full (%u), oldest messages dropped",
                                      m_owner.c_str(), static_cast<unsigned>(m_limit));
    };
  }
}

bool CReceivedMessages::AppendLocked(Message&& message, bool* firstOfRun) {
  // Cutting the data here keeps Fill's copy within PASSTHRU_MSG::Data.
  if (message.data.size() > PASSTHRU_MSG_DATA_SIZE) message.data.resize(PASSTHRU_MSG_DATA_SIZE);
  bool dropped = false;
  // *firstOfRun is written only on a drop, so callers start it false. A push that finds room
  // clears m_dropping, so the next drop starts a new run.
  if (m_queue.size() >= m_limit) {
    m_queue.pop_front();
    ++m_dropped;
    *firstOfRun = !m_dropping;
    m_dropping = true;
    dropped = true;
  } else {
    m_dropping = false;
  }
  m_queue.push_back(std::move(message));
  ++m_arrivals;
  return dropped;
}

void CReceivedMessages::ReportDrops(uint64_t droppedBefore, uint64_t droppedAfter,
                                    bool firstOfRun) {
  // Each dropped message gets its own call with the running total; only the lowest number can
  // carry firstOfRun, e.g. before 4, after 6 gives calls 5 (firstOfRun as given) and 6 (false).
  for (uint64_t n = droppedBefore + 1; n <= droppedAfter; ++n) {
    m_report(n, firstOfRun && n == droppedBefore + 1);
  }
}

void CReceivedMessages::Push(Message message) {
  uint64_t before, after;
  bool firstOfRun = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Totals are taken under the lock and reported only after it is released and readers are
    // woken, so a slow report never holds up a reader.
    before = m_dropped;
    AppendLocked(std::move(message), &firstOfRun);
    after = m_dropped;
  }
  m_cond.notify_all();
  ReportDrops(before, after, firstOfRun);
}

void CReceivedMessages::PushAll(std::vector<Message> messages) {
  if (messages.empty()) return;
  uint64_t before, after;
  bool firstOfRun = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    before = m_dropped;
    // Once full, every later message of the batch drops one too: the drops
    // are one run, and only the first can start it.
    bool first = false;
    for (Message& message : messages) {
      // `first` is overwritten by every drop; only the batch's first drop (m_dropped == before +
      // 1) decides firstOfRun.
      if (AppendLocked(std::move(message), &first) && m_dropped == before + 1) firstOfRun = first;
    }
    after = m_dropped;
  }
  m_cond.notify_all();
  ReportDrops(before, after, firstOfRun);
}

void CReceivedMessages::WatchLink(LinkDown down, DownReport report) {
  m_linkDown = std::move(down);
  m_downReport = std::move(report);
}

bool CReceivedMessages::LinkDownUnlocked(std::unique_lock<std::mutex>& lock,
                                         std::string* reason) {
  // The watch runs without the queue's lock, so the queue can change meanwhile; callers look at it
  // again afterwards.
  lock.unlock();
  const bool down = m_linkDown(reason);
  lock.lock();
  return down;
}

long CReceivedMessages::Read(PASSTHRU_MSG* pMsg, DWORD wanted, DWORD* count, DWORD timeoutMs,
                             WakeRule rule) {
  if (pMsg == nullptr || count == nullptr) return ERR_NULL_PARAMETER;
  *count = 0;
  const bool countsQueued = rule == WakeRule::kAllCountingQueued;
  if (wanted == 0 && !countsQueued) return STATUS_NOERROR;
  std::unique_lock<std::mutex> lock(m_mutex);
  long status = STATUS_NOERROR;
  bool linkDown = false;
  std::string downReason;
  if (m_queue.size() < wanted && timeoutMs != 0 && !m_closed) {
    // kFirstArrival counts arrivals from here, so a message already queued does not end the wait,
    // only one pushed during it.
    const uint64_t arrivalsAtStart = m_arrivals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto ready = [&] {
      if (m_closed || m_queue.size() >= wanted) return true;
      return rule == WakeRule::kFirstArrival && m_arrivals != arrivalsAtStart && !m_queue.empty();
    };
    bool woken = false;
    for (;;) {
      // A watched link is looked at every kLinkPollMs: nothing arrives once
      // it is down, so the wait ends then.
      auto until = deadline;
      // E.g. Timeout 100 on a watched link: waits of at most 20 ms, each followed by a look at the
      // link.
      if (m_linkDown) {
        until = std::min(deadline, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(kLinkPollMs));
      }
      woken = m_cond.wait_until(lock, until, ready);
      if (woken || std::chrono::steady_clock::now() >= deadline || !m_linkDown) break;
      linkDown = LinkDownUnlocked(lock, &downReason);
      if (linkDown) {
        // ready() is tested again because a push may have come while the lock was released.
        woken = ready();
        break;
      }
    }
    // Under kFirstArrival a wait that ran out with older messages queued still returns 0 and hands
    // them over.
    if (!woken && (m_queue.empty() || rule != WakeRule::kFirstArrival)) status = ERR_TIMEOUT;
  }
  // The CAN read reports every shortfall of a read that may wait, a Close
  // included.
  if (countsQueued && m_queue.size() < wanted && timeoutMs != 0) status = ERR_TIMEOUT;
  // Nothing to hand over and the link is gone: nothing will come either.
  if (wanted != 0 && m_queue.empty() && !m_closed && m_linkDown) {
    // Reuses the wait's answer if it already saw the link down; the queue is looked at again since
    // the watch ran unlocked.
    if (!linkDown) linkDown = LinkDownUnlocked(lock, &downReason);
    if (linkDown && m_queue.empty()) {
      lock.unlock();
      if (m_downReport) m_downReport(downReason);
      return ERR_DEVICE_NOT_CONNECTED;
    }
  }
  // At most W are moved out under the lock; copying them into pMsg, which must hold W entries,
  // happens after unlocking.
  const size_t moved = std::min<size_t>(wanted, m_queue.size());
  std::vector<Message> taken;
  taken.reserve(moved);
  for (size_t i = 0; i < moved; ++i) {
    taken.push_back(std::move(m_queue.front()));
    m_queue.pop_front();
  }
  const size_t remaining = m_queue.size();
  lock.unlock();
  for (size_t i = 0; i < moved; ++i) Fill(taken[i], pMsg[i]);
  *count = static_cast<DWORD>(countsQueued && moved == wanted ? wanted + remaining : moved);
  return status;
}

void CReceivedMessages::Fill(const Message& in, PASSTHRU_MSG& out) {
  out.ProtocolID = in.protocolId;
  out.RxStatus = in.rxStatus;
  out.TxFlags = in.txFlags;
  out.Timestamp = in.timestamp;
  out.DataSize = static_cast<unsigned long>(in.data.size());
  out.ExtraDataIndex = in.extraDataIndex;
  std::memcpy(out.Data, in.data.data(), in.data.size());
  std::memset(out.Data + in.data.size(), 0, sizeof(out.Data) - in.data.size());
}

void CReceivedMessages::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.clear();
  // m_dropped and m_arrivals are kept; only the run of drops ends.
  m_dropping = false;
}

void CReceivedMessages::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_closed is never reset, so every later Read skips its wait.
    m_closed = true;
  }
  m_cond.notify_all();
}

size_t CReceivedMessages::Size() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

uint64_t CReceivedMessages::Dropped() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

void CReceivedMessages::WatchChannelLink(const std::atomic<CDeviceLink*>& link,
                                         CTextQueue& lastErrors) {
  WatchLink(
      [&link](std::string* reason) {
        // The pointer is read on every call; null, as after the channel's Shutdown, counts as down
        // without asking any link.
        CDeviceLink* current = link;
        if (current == nullptr || current->IsUp()) return false;
        current->Accepting(reason);
        return true;
      },
      [&lastErrors](const std::string& reason) {
        lastErrors.Push(tl::reason::LinkRefused(false, reason));
      });
}
