/*
 * A waiter takes a ticket with Arm, sends its request, then blocks in Wait on that ticket while
 * the receive thread calls Offer; one mutex and condition variable guard the slot list and the
 * closed flag, and Wait or Disarm removes the slot.
 */
#include "device/ReplyMatcher.h"

#include <chrono>

#include "device/DeviceProtocol.h"

uint64_t CReplyMatcher::Arm(uint32_t command, uint32_t altCommand) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Tickets start at 1, so 0 can mean closed.
  if (m_closed) return 0;
  const uint64_t ticket = m_nextTicket++;
  m_slots.push_back(Slot{ticket, command, altCommand, false, DeviceReply{}});
  return ticket;
}

bool CReplyMatcher::Offer(const DeviceReply& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Slots are searched in arm order, so a damaged-frame FAIL goes to the first slot not yet
  // answered.
  const bool damagedFrame = reply.tag == tl::kTagFail && reply.command == tl::kCrcErrorCommand;
  for (Slot& slot : m_slots) {
    if (slot.done) continue;
    if (damagedFrame || slot.command == reply.command ||
        (slot.altCommand != kNoCommand && slot.altCommand == reply.command)) {
      slot.done = true;
      slot.reply = reply;
      m_cv.notify_all();
      return true;
    }
  }
  return false;
}

CReplyMatcher::Outcome CReplyMatcher::Wait(uint64_t ticket, uint32_t timeoutMs, DeviceReply& out) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_slots.begin();
  for (; it != m_slots.end(); ++it) {
    if (it->ticket == ticket) break;
  }
  // An unknown ticket, such as 0 or one already waited for or disarmed, reads as kClosed.
  if (it == m_slots.end()) return kClosed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  m_cv.wait_until(lock, deadline, [&] { return it->done || m_closed; });
  Outcome outcome = kTimeout;
  // A reply that came before Close still wins over it.
  if (it->done) {
    out = std::move(it->reply);
    outcome = kReply;
  } else if (m_closed) {
    outcome = kClosed;
  }
  m_slots.erase(it);
  return outcome;
}

void CReplyMatcher::Disarm(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
    if (it->ticket == ticket) {
      m_slots.erase(it);
      return;
    }
  }
}

void CReplyMatcher::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_cv.notify_all();
}

bool CReplyMatcher::IsClosed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}
