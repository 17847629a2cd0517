#include "device/ReplyPath.h"

#include <algorithm>
#include <chrono>

#include "device/DeviceProtocol.h"

bool DeviceReply::IsDamagedFrame() const {
  return tag == tl::kTagFail && (command == tl::kCrcErrorCommand || text == tl::kCrcErrorText);
}

bool CReplyPath::EnterTurn(std::unique_lock<std::mutex>& lock,
                           const std::chrono::steady_clock::time_point* deadline,
                           bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (m_closed) return false;
  const uint64_t ticket = m_nextTicket++;
  auto ready = [&] { return m_closed || (m_serving == ticket && !m_inTurn); };
  if (deadline == nullptr) {
    m_turnCv.wait(lock, ready);
  } else if (!m_turnCv.wait_until(lock, *deadline, ready)) {
    // Gives the place up: whoever leaves the turn before it skips it.
    m_abandoned.insert(ticket);
    if (timedOut) *timedOut = true;
    return false;
  }
  if (m_closed) return false;
  m_inTurn = true;
  return true;
}

void CReplyPath::LeaveTurn(std::unique_lock<std::mutex>& lock) {
  m_inTurn = false;
  ++m_serving;
  while (!m_abandoned.empty() && m_abandoned.erase(m_serving) != 0) ++m_serving;
  m_turnCv.notify_all();
}

CReplyPath::Outcome CReplyPath::TransactInTurn(const DeviceRequest& request, uint32_t timeoutMs,
                                               DeviceReply& reply, uint32_t altCommand) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_closed) return kClosed;
  // Arm before sending, so that a fast reply cannot be missed.
  m_armed = true;
  m_done = false;
  m_command = request.command;
  m_altCommand = altCommand;
  m_argument = request.argument;
  ++m_sends;
  lock.unlock();
  const bool sent = m_pLink != nullptr && m_pLink->Send(request);
  lock.lock();
  Outcome outcome = kTimeout;
  if (!sent) {
    outcome = kNotSent;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_replyCv.wait_until(lock, deadline, [&] { return m_done || m_closed; });
    if (m_done) {
      reply = std::move(m_reply);
      outcome = kReply;
    } else if (m_closed) {
      outcome = kClosed;
    }
  }
  // Disarmed whatever happened: a late reply finds nothing to answer.
  m_armed = false;
  m_done = false;
  m_reply = DeviceReply();
  return outcome;
}

CReplyPath::Outcome CReplyPath::Transact(const DeviceRequest& request, uint32_t timeoutMs,
                                         DeviceReply& reply, uint32_t altCommand) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!EnterTurn(lock)) return kClosed;
  }
  const Outcome outcome = TransactInTurn(request, timeoutMs, reply, altCommand);
  std::unique_lock<std::mutex> lock(m_mutex);
  LeaveTurn(lock);
  return outcome;
}

long CReplyPath::StatusOf(Outcome outcome, const DeviceReply& reply) {
  switch (outcome) {
    case kReply:
      if (reply.tag == tl::kTagOkay) return STATUS_NOERROR;
      return reply.IsDamagedFrame() ? tl::kStatusCrcError : ERR_FAILED;
    case kTimeout:
      return ERR_TIMEOUT;
    case kClosed:
      // The owner shut down; the link may be gone already.
      return ERR_FAILED;
    case kNotSent:
    default:
      return (m_pLink != nullptr && m_pLink->IsUp()) ? ERR_FAILED : ERR_DEVICE_NOT_CONNECTED;
  }
}

long CReplyPath::Call(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                      uint32_t altCommand) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!EnterTurn(lock)) return StatusOf(kClosed, DeviceReply());
  }
  return CallInTurn(request, timeoutMs, out, altCommand);
}

long CReplyPath::CallWithin(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                            uint32_t altCommand) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool timedOut = false;
    if (!EnterTurn(lock, &deadline, &timedOut)) {
      return timedOut ? ERR_TIMEOUT : StatusOf(kClosed, DeviceReply());
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // The reply gets what is left of the time (at least 1 ms once sent).
  return CallInTurn(request, static_cast<uint32_t>(std::max<long long>(left, 1)), out, altCommand);
}

long CReplyPath::CallInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                            uint32_t altCommand) {
  DeviceReply reply;
  Outcome outcome = kClosed;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    reply = DeviceReply();
    outcome = TransactInTurn(request, timeoutMs, reply, altCommand);
    // Only the request that got the damaged-frame report goes out again.
    if (outcome != kReply || !reply.IsDamagedFrame()) break;
  }
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    LeaveTurn(lock);
  }
  if (out != nullptr && outcome == kReply) *out = reply;
  return StatusOf(outcome, reply);
}

bool CReplyPath::Offer(const DeviceReply& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  bool belongs = false;
  if (m_armed && !m_done) {
    if (reply.tag == tl::kTagFail && reply.command == tl::kCrcErrorCommand) {
      belongs = reply.argument == 0 || reply.argument == m_command;
    } else {
      const bool commandMatches =
          reply.command == m_command || (m_altCommand != kNoCommand && reply.command == m_altCommand);
      belongs = commandMatches && (reply.argument == 0 || reply.argument == m_argument);
    }
  }
  if (!belongs) {
    ++m_unclaimed;
    return false;
  }
  m_done = true;
  m_reply = reply;
  m_replyCv.notify_all();
  return true;
}

void CReplyPath::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_closed = true;
  m_replyCv.notify_all();
  m_turnCv.notify_all();
  m_turnCv.wait(lock, [&] { return !m_inTurn; });
}

bool CReplyPath::IsClosed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

uint64_t CReplyPath::Unclaimed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_unclaimed;
}

uint64_t CReplyPath::Sends() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sends;
}
