// Received-message queue and read of the ISO 15765, J1939 and ISO 9141
// channels.
#include "device/ReceivedMessages.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/FileLogMsg.h"

CReceivedMessages::CReceivedMessages(size_t limit, const char* owner)
    : m_limit(limit == 0 ? 1 : limit), m_owner(owner) {}

void CReceivedMessages::Push(Message message) {
  if (message.data.size() > PASSTHRU_MSG_DATA_SIZE) message.data.resize(PASSTHRU_MSG_DATA_SIZE);
  bool logDrop = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.size() >= m_limit) {
      m_queue.pop_front();
      ++m_dropped;
      logDrop = !m_dropping;
      m_dropping = true;
    } else {
      m_dropping = false;
    }
    m_queue.push_back(std::move(message));
    ++m_arrivals;
  }
  m_cond.notify_all();
  if (logDrop) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_WARNING,
                                    "%s: received-message queue full (%u), oldest messages dropped",
                                    m_owner.c_str(), static_cast<unsigned>(m_limit));
  }
}

long CReceivedMessages::Read(PASSTHRU_MSG* pMsg, DWORD wanted, DWORD* count, DWORD timeoutMs,
                             WakeRule rule) {
  if (pMsg == nullptr || count == nullptr) return ERR_NULL_PARAMETER;
  *count = 0;
  if (wanted == 0) return STATUS_NOERROR;
  std::unique_lock<std::mutex> lock(m_mutex);
  long status = STATUS_NOERROR;
  if (m_queue.size() < wanted && timeoutMs != 0 && !m_closed) {
    const uint64_t arrivalsAtStart = m_arrivals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool woken = m_cond.wait_until(lock, deadline, [&] {
      if (m_closed || m_queue.size() >= wanted) return true;
      return rule == WakeRule::kFirstArrival && m_arrivals != arrivalsAtStart && !m_queue.empty();
    });
    if (!woken && (m_queue.empty() || rule == WakeRule::kAll)) status = ERR_TIMEOUT;
  }
  const size_t moved = std::min<size_t>(wanted, m_queue.size());
  std::vector<Message> taken;
  taken.reserve(moved);
  for (size_t i = 0; i < moved; ++i) {
    taken.push_back(std::move(m_queue.front()));
    m_queue.pop_front();
  }
  lock.unlock();
  for (size_t i = 0; i < moved; ++i) Fill(taken[i], pMsg[i]);
  *count = static_cast<DWORD>(moved);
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
  m_dropping = false;
}

void CReceivedMessages::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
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
