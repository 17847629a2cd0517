#include "device/ReplyPath.h"

#include <algorithm>
#include <chrono>

#include "common/FileLogMsg.h"
#include "common/ReasonTexts.h"
#include "device/DeviceProtocol.h"

namespace {

#define REPLYLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

// Places kept at once; one per command, so only a channel of more commands
// than this would reach it (the oldest is then dropped and logged).
constexpr size_t kMaxPlaces = 64;

}  // namespace

DeviceReply CReplyPath::ReplyOf(uint32_t tag, uint32_t command, uint32_t argument,
                                const uint8_t* payload, uint32_t length,
                                const tl::ReplyTextRule* rule) {
  DeviceReply reply;
  reply.tag = tag;
  reply.command = command;
  reply.argument = argument;
  if (rule != nullptr) {
    reply.text = tl::ReplyText(*rule, tag, command, payload, std::min<uint32_t>(length, tl::kMaxPayload));
  }
  reply.hasText = !reply.text.empty();
  return reply;
}

DeviceReply CReplyPath::ReplyOf(const RoutedMessage& m, const tl::ReplyTextRule* rule) {
  return ReplyOf(m.tag, m.command, m.argument, m.payload, m.length, rule);
}

bool CReplyPath::OfferMessage(const RoutedMessage& m) {
  if (m.tag != tl::kTagOkay && m.tag != tl::kTagFail) return false;
  return Offer(ReplyOf(m, m_rule));
}

bool DeviceReply::IsDamagedFrame() const {
  return tag == tl::kTagFail && (command == tl::kCrcErrorCommand || text == tl::kCrcErrorText);
}

bool CReplyPath::Ended(const Caller& caller) const {
  return m_closed || (caller.transmit == nullptr && caller.endEpoch != m_endEpoch);
}

void CReplyPath::NoteEnded() {
  if (!m_endReason.empty()) m_sendFailures.Push(m_endReason);
}

bool CReplyPath::EnterTurn(std::unique_lock<std::mutex>& lock, Caller& caller, bool* timedOut) {
  if (timedOut) *timedOut = false;
  caller.endEpoch = m_endEpoch;
  if (m_closed) return false;
  const uint64_t ticket = m_nextTicket++;
  auto ready = [&] { return Ended(caller) || (m_serving == ticket && !m_inTurn); };
  const bool inTime = m_turnCv.wait_until(lock, caller.deadline, ready);
  if (m_closed) return false;
  if (!inTime || Ended(caller)) {
    if (m_serving == ticket && !m_inTurn) {
      // Its turn came as it gave up: handed on to the next.
      m_inTurn = true;
      LeaveTurn(lock);
    } else {
      // Gives the place up: whoever leaves the turn before it skips it.
      m_abandoned.insert(ticket);
    }
    if (timedOut) *timedOut = !inTime;
    return false;
  }
  m_inTurn = true;
  return true;
}

void CReplyPath::LeaveTurn(std::unique_lock<std::mutex>& lock) {
  m_inTurn = false;
  ++m_serving;
  while (!m_abandoned.empty() && m_abandoned.erase(m_serving) != 0) ++m_serving;
  m_turnCv.notify_all();
}

bool CReplyPath::RefusedAtOnce(SendOutcome* why) {
  if (m_pLink == nullptr) {
    why->result = HubSendResult::kLinkDown;
    why->reason = "no link to the adapter";
    return true;
  }
  std::string reason;
  if (m_pLink->Accepting(&reason)) return false;
  // A dead link is down; a live one that refused a send has stalled.
  why->result = m_pLink->IsUp() ? HubSendResult::kStalled : HubSendResult::kLinkDown;
  why->reason = reason;
  return true;
}

void CReplyPath::NoteSendFailure(const SendOutcome& send) {
  if (send.Sent() || send.reason.empty()) return;
  REPLYLOG("CReplyPath:request not sent: %s", send.reason.c_str());
  m_sendFailures.Push(
      tl::reason::LinkRefused(send.result == HubSendResult::kStalled, send.reason));
}

CReplyPath::Outcome CReplyPath::TransactInTurn(const DeviceRequest& request, uint32_t timeoutMs,
                                               DeviceReply& reply, uint32_t altCommand,
                                               Caller& caller, CDeviceLink::Deadline sendDeadline,
                                               bool share, bool firstSend) {
  // A link that refused a send takes none until it drained: no wait for an
  // earlier request's place, nothing sent.
  if (RefusedNow(reply)) return kNotSent;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (Ended(caller)) {
    NoteEnded();
    return kClosed;
  }
  // An earlier request of this command that still keeps its place would
  // take this one's reply: wait until its reply came or its bound passed.
  switch (WaitForPlace(lock, request, altCommand, caller)) {
    case kPlaceEnded:
      NoteEnded();
      return kClosed;
    case kPlaceTimedOut:
      // Nothing sent: the earlier request's reply is still awaited.
      return kTimeout;
    case kPlaceFree:
      break;
  }
  // Send and reply share the time from here.
  if (share) {
    sendDeadline = std::min(sendDeadline, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(timeoutMs));
  }
  // Arm before sending, so that a fast reply cannot be missed.
  m_armed = true;
  m_done = false;
  m_command = request.command;
  m_altCommand = altCommand;
  m_argument = request.argument;
  m_armedSend = NoteSend();
  m_armedSentAt = std::chrono::steady_clock::now();
  m_armedFirst = firstSend;
  ++m_sends;
  lock.unlock();
  SendOutcome send = m_pLink->Send(request, sendDeadline);
  NoteSendFailure(send);
  lock.lock();
  Outcome outcome = kTimeout;
  if (!send.Sent()) {
    outcome = kNotSent;
    reply = DeviceReply();
    reply.send = std::move(send);
  } else {
    reply.requestSent = true;
    const auto now = std::chrono::steady_clock::now();
    auto deadline = now + std::chrono::milliseconds(timeoutMs);
    // A call with one deadline for all (CallWithin, or the call's own): the
    // reply wait ends there too (at least 1 ms once sent).
    const TimePoint callEnd = std::min<TimePoint>(sendDeadline, caller.deadline);
    if (callEnd != TimePoint::max()) {
      deadline = std::max(std::min(deadline, callEnd), now + std::chrono::milliseconds(1));
    }
    m_replyCv.wait_until(lock, deadline, [&] { return m_done || Ended(caller); });
    if (m_done) {
      reply = std::move(m_reply);
      reply.requestSent = true;
      outcome = kReply;
    } else if (Ended(caller)) {
      NoteEnded();
      outcome = kClosed;
      // It may still be answered: its place is kept (unless closed).
      if (!m_closed) KeepArmedPlace(request, altCommand, firstSend);
    } else {
      // No reply in time: the request keeps its place for its late reply.
      KeepArmedPlace(request, altCommand, firstSend);
    }
  }
  // Disarmed whatever happened: a late reply finds nothing to answer.
  m_armed = false;
  m_done = false;
  m_reply = DeviceReply();
  return outcome;
}

void CReplyPath::KeepArmedPlace(const DeviceRequest& request, uint32_t altCommand,
                                bool firstSend) {
  Place place;
  place.request = request;
  place.altCommand = altCommand;
  place.sendSeq = m_armedSend;
  place.sentAt = m_armedSentAt;
  place.sends = firstSend ? 1 : 2;
  place.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeepPlaceMs);
  if (m_places.size() >= kMaxPlaces) {
    REPLYLOG("CReplyPath:place of command %X dropped: too many kept",
             static_cast<unsigned>(m_places.front().request.command));
    m_places.pop_front();
  }
  m_places.push_back(std::move(place));
}

CReplyPath::Outcome CReplyPath::Transact(const DeviceRequest& request, uint32_t timeoutMs,
                                         DeviceReply& reply, uint32_t altCommand) {
  if (RefusedNow(reply)) return kNotSent;
  Caller caller;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!EnterTurn(lock, caller)) return kClosed;
  }
  const Outcome outcome = TransactInTurn(request, timeoutMs, reply, altCommand, caller);
  std::unique_lock<std::mutex> lock(m_mutex);
  LeaveTurn(lock);
  return outcome;
}

uint64_t CReplyPath::NoteSend() {
  m_lastSend = ++m_sendCount;
  m_repliedSinceSend = false;
  return m_lastSend;
}

void CReplyPath::NoteRoundTrip(TimePoint sentAt) {
  if (m_pLink != nullptr) m_pLink->Replies().Note(std::chrono::steady_clock::now() - sentAt);
}

uint32_t CReplyPath::ReplyBoundMs() const {
  return m_pLink != nullptr ? m_pLink->Replies().BoundMs() : CReplyBound::kFloorMs;
}

bool CReplyPath::CanBelong(const DeviceRequest& request, uint32_t altCommand,
                           const DeviceReply& reply, bool sentLast) {
  if (reply.tag == tl::kTagFail && reply.command == tl::kCrcErrorCommand) {
    // One that names no command is about the frame just sent: only the
    // request sent last, while no reply came since. An earlier request's
    // frame may have been taken and acted on; it is never sent again on a
    // report about a later frame.
    if (reply.argument == 0) return sentLast;
    return reply.argument == request.command;
  }
  const bool commandMatches =
      reply.command == request.command || (altCommand != kNoCommand && reply.command == altCommand);
  return commandMatches && (reply.argument == 0 || reply.argument == request.argument);
}

bool CReplyPath::SharesReplies(const Place& place, const DeviceRequest& request,
                               uint32_t altCommand) {
  const auto names = [](uint32_t command, uint32_t alt, uint32_t c) {
    return c == command || (alt != kNoCommand && c == alt);
  };
  return names(place.request.command, place.altCommand, request.command) ||
         (altCommand != kNoCommand && names(place.request.command, place.altCommand, altCommand));
}

void CReplyPath::DropExpired(std::chrono::steady_clock::time_point now) {
  bool dropped = false;
  for (auto it = m_places.begin(); it != m_places.end();) {
    if (!it->resending && it->until <= now) {
      REPLYLOG("CReplyPath:no reply to command %X (argument %X) within %u ms: its place ends",
               static_cast<unsigned>(it->request.command),
               static_cast<unsigned>(it->request.argument), static_cast<unsigned>(kKeepPlaceMs));
      it = m_places.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) m_placeCv.notify_all();
}

CReplyPath::PlaceWait CReplyPath::WaitForPlace(std::unique_lock<std::mutex>& lock,
                                               const DeviceRequest& request, uint32_t altCommand,
                                               const Caller& caller) {
  for (;;) {
    if (Ended(caller)) return kPlaceEnded;
    const auto now = std::chrono::steady_clock::now();
    DropExpired(now);
    const Place* blocking = nullptr;
    for (const Place& p : m_places) {
      if (SharesReplies(p, request, altCommand)) {
        blocking = &p;
        break;
      }
    }
    if (blocking == nullptr) return kPlaceFree;
    if (now >= caller.deadline) return kPlaceTimedOut;
    // While a drain waits, an earlier request without its reply is a
    // missed reply: the drain ends instead of waiting for its place.
    const Transmit* t = caller.transmit;
    if (t != nullptr && t->draining != nullptr && t->draining->load() != 0) return kPlaceTimedOut;
    // A place being repeated has no bound until its send is done.
    auto until = blocking->resending ? now + std::chrono::milliseconds(kKeepPlaceMs)
                                     : blocking->until;
    if (caller.deadline < until) until = caller.deadline;
    m_placeCv.wait_until(lock, until);
  }
}

bool CReplyPath::RefusedNow(DeviceReply& reply) {
  SendOutcome why;
  if (!RefusedAtOnce(&why)) return false;
  reply = DeviceReply();
  reply.send = std::move(why);
  NoteSendFailure(reply.send);
  return true;
}

bool CReplyPath::RefusedNow(DeviceReply* out, long* status) {
  DeviceReply reply;
  if (!RefusedNow(reply)) return false;
  *status = StatusOf(kNotSent, reply);
  if (out != nullptr) *out = std::move(reply);
  return true;
}

long CReplyPath::SendUnwaited(const DeviceRequest& request, SendOutcome* sendOut,
                              const Transmit* transmit) {
  {
    DeviceReply reply;
    if (RefusedNow(reply)) {
      if (sendOut) *sendOut = reply.send;
      return StatusOf(kNotSent, reply);
    }
  }
  Caller caller;
  caller.transmit = transmit;
  caller.deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kKeepPlaceMs + kUnwaitedTurnMs);
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool timedOut = false;
    if (!EnterTurn(lock, caller, &timedOut)) {
      if (timedOut) return ERR_TIMEOUT;
      NoteEnded();
      return StatusOf(kClosed, DeviceReply());
    }
  }
  long status = STATUS_NOERROR;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    const PlaceWait place = WaitForPlace(lock, request, kNoCommand, caller);
    if (place == kPlaceEnded) {
      NoteEnded();
      status = StatusOf(kClosed, DeviceReply());
    } else if (place == kPlaceTimedOut) {
      status = ERR_TIMEOUT;
    } else {
      // Kept before the send, so that a fast reply finds it.
      Place place;
      place.request = request;
      place.unwaited = true;
      place.sendSeq = NoteSend();
      place.sentAt = std::chrono::steady_clock::now();
      place.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeepPlaceMs);
      if (m_places.size() >= kMaxPlaces) m_places.pop_front();
      m_places.push_back(place);
      ++m_sends;
      lock.unlock();
      SendOutcome send = m_pLink->Send(request);
      NoteSendFailure(send);
      lock.lock();
      if (sendOut) *sendOut = send;
      if (!send.Sent()) {
        for (auto it = m_places.begin(); it != m_places.end(); ++it) {
          if (it->unwaited && it->request.command == request.command) {
            m_places.erase(it);
            break;
          }
        }
        m_placeCv.notify_all();
        DeviceReply notSent;
        notSent.send = std::move(send);
        status = StatusOf(kNotSent, notSent);
      }
    }
    LeaveTurn(lock);
  }
  return status;
}

void CReplyPath::SetFailureSink(FailureSink sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failureSink = std::move(sink);
}

size_t CReplyPath::KeptPlaces() {
  std::lock_guard<std::mutex> lock(m_mutex);
  DropExpired(std::chrono::steady_clock::now());
  return m_places.size();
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
      // By the send's own outcome: the link is not asked again.
      switch (reply.send.result) {
        case HubSendResult::kLinkDown:
        case HubSendResult::kInterrupted:
          return ERR_DEVICE_NOT_CONNECTED;
        default:
          return ERR_FAILED;
      }
  }
}

long CReplyPath::Call(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                      uint32_t altCommand, const Transmit* transmit) {
  return CallFrom(std::chrono::steady_clock::now(), request, timeoutMs, out, altCommand, transmit);
}

long CReplyPath::CallSince(std::chrono::steady_clock::time_point since,
                           const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                           uint32_t altCommand) {
  return CallFrom(since, request, timeoutMs, out, altCommand, nullptr);
}

long CReplyPath::CallFrom(TimePoint since, const DeviceRequest& request, uint32_t timeoutMs,
                          DeviceReply* out, uint32_t altCommand, const Transmit* transmit) {
  // The turn, an earlier request's place and the first reply within one
  // bound, whatever other threads wait for.
  return CallBy(since + std::chrono::milliseconds(uint64_t(kKeepPlaceMs) + timeoutMs), request,
                timeoutMs, out, altCommand, transmit);
}

long CReplyPath::CallUntil(TimePoint deadline, const DeviceRequest& request, uint32_t timeoutMs,
                           DeviceReply* out, const Transmit* transmit) {
  return CallBy(deadline, request, timeoutMs, out, kNoCommand, transmit);
}

long CReplyPath::CallBy(TimePoint deadline, const DeviceRequest& request, uint32_t timeoutMs,
                        DeviceReply* out, uint32_t altCommand, const Transmit* transmit) {
  long refusedStatus = 0;
  if (RefusedNow(out, &refusedStatus)) return refusedStatus;
  Caller caller;
  caller.transmit = transmit;
  caller.deadline = deadline;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool timedOut = false;
    if (!EnterTurn(lock, caller, &timedOut)) {
      if (timedOut) return ERR_TIMEOUT;
      NoteEnded();
      return StatusOf(kClosed, DeviceReply());
    }
  }
  return CallInTurn(request, timeoutMs, out, altCommand, caller);
}

long CReplyPath::CallSharing(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                             TimePoint since) {
  const auto start = since;
  long refusedStatus = 0;
  if (RefusedNow(out, &refusedStatus)) return refusedStatus;
  Caller caller;
  caller.deadline = start + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool timedOut = false;
    if (!EnterTurn(lock, caller, &timedOut)) {
      if (timedOut) return ERR_TIMEOUT;
      NoteEnded();
      return StatusOf(kClosed, DeviceReply());
    }
  }
  // The wait for the turn counted; the place may still take up to
  // kKeepPlaceMs; the send and the reply share what is left.
  const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             caller.deadline - std::chrono::steady_clock::now())
                             .count();
  if (left <= 0) {
    // The Timeout passed in the wait for the turn: nothing sent.
    std::unique_lock<std::mutex> lock(m_mutex);
    LeaveTurn(lock);
    return ERR_TIMEOUT;
  }
  caller.deadline = TimePoint::max();
  return CallInTurn(request, static_cast<uint32_t>(left), out, kNoCommand, caller,
                    CDeviceLink::Deadline::max(), true);
}

long CReplyPath::CallWithin(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                            uint32_t altCommand) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  long refusedStatus = 0;
  if (RefusedNow(out, &refusedStatus)) return refusedStatus;
  Caller caller;
  caller.deadline = deadline;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool timedOut = false;
    if (!EnterTurn(lock, caller, &timedOut)) {
      if (timedOut) return ERR_TIMEOUT;
      NoteEnded();
      return StatusOf(kClosed, DeviceReply());
    }
    // The place of an earlier request of this command is waited for within
    // the same time; nothing else can take it while this caller has the turn.
    const PlaceWait place = WaitForPlace(lock, request, altCommand, caller);
    if (place != kPlaceFree) {
      LeaveTurn(lock);
      if (place == kPlaceTimedOut) return ERR_TIMEOUT;
      NoteEnded();
      return StatusOf(kClosed, DeviceReply());
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // The send gives up at the call's deadline; the reply gets what is left
  // of the time once sent (at least 1 ms).
  return CallInTurn(request, static_cast<uint32_t>(std::max<long long>(left, 1)), out, altCommand,
                    caller, deadline);
}

long CReplyPath::CallInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                            uint32_t altCommand, Caller& caller,
                            CDeviceLink::Deadline sendDeadline, bool share) {
  DeviceReply reply;
  Outcome outcome = kClosed;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    reply = DeviceReply();
    outcome = TransactInTurn(request, timeoutMs, reply, altCommand, caller, sendDeadline, share,
                             tries == 0);
    // A repeat has its own reply time-out.
    caller.deadline = TimePoint::max();
    // Only the request that got the damaged-frame report goes out again.
    if (outcome != kReply || !reply.IsDamagedFrame()) break;
  }
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    LeaveTurn(lock);
  }
  if (out != nullptr && (outcome == kReply || outcome == kNotSent || reply.requestSent)) *out = reply;
  return StatusOf(outcome, reply);
}

bool CReplyPath::Resend(std::unique_lock<std::mutex>& lock, std::deque<Place>::iterator it) {
  // The adapter never acted on it: sent again, keeping its place.
  it->resending = true;
  ++it->sends;
  it->sendSeq = NoteSend();
  ++m_sends;
  ++m_resending;
  const DeviceRequest again = it->request;
  lock.unlock();
  const bool sent = m_pLink != nullptr && m_pLink->Send(again).Sent();
  lock.lock();
  --m_resending;
  for (auto p = m_places.begin(); p != m_places.end(); ++p) {
    if (!p->resending || p->request.command != again.command) continue;
    p->resending = false;
    p->until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeepPlaceMs);
    if (!sent) m_places.erase(p);
    break;
  }
  m_placeCv.notify_all();
  m_turnCv.notify_all();  // Close waits for repeats to end
  FailureSink sink = m_failureSink;
  lock.unlock();
  if (!sent && sink) sink(tl::kCrcErrorText, again, true);
  return true;
}

bool CReplyPath::DropUnclaimed(std::unique_lock<std::mutex>& lock, const DeviceReply& reply) {
  ++m_unclaimed;
  FailureSink sink = m_failureSink;
  lock.unlock();
  if (reply.IsDamagedFrame()) {
    // No request it can be about: nothing is sent again, and the report is
    // kept for the channel's next PassThruGetLastError.
    REPLYLOG("CReplyPath:damaged-frame report (argument %X) names no request sent last and "
             "unanswered: nothing sent again",
             static_cast<unsigned>(reply.argument));
    if (sink) sink(reply.hasText ? reply.text : std::string(tl::kCrcErrorText), DeviceRequest(), true);
    return false;
  }
  REPLYLOG("CReplyPath:reply %s of command %X (argument %X) answers no request: dropped",
           reply.tag == tl::kTagOkay ? "OKAY" : "FAIL", static_cast<unsigned>(reply.command),
           static_cast<unsigned>(reply.argument));
  return false;
}

bool CReplyPath::Offer(const DeviceReply& reply) {
  std::unique_lock<std::mutex> lock(m_mutex);
  DropExpired(std::chrono::steady_clock::now());
  // The oldest request it can belong to: a kept place comes before the
  // armed request (the adapter answers in order).
  for (auto it = m_places.begin(); it != m_places.end(); ++it) {
    if (it->resending || !CanBelong(it->request, it->altCommand, reply, SentLast(it->sendSeq))) {
      continue;
    }
    m_repliedSinceSend = true;
    if (it->unwaited && reply.IsDamagedFrame() && it->sends < kMaxTries && !m_closed) {
      return Resend(lock, it);
    }
    const Place place = *it;
    m_places.erase(it);
    m_placeCv.notify_all();
    if (place.sends == 1) NoteRoundTrip(place.sentAt);
    FailureSink sink = m_failureSink;
    lock.unlock();
    if (reply.tag == tl::kTagFail && sink) {
      sink(reply.hasText ? reply.text : std::string(tl::kCrcErrorText), place.request,
           place.unwaited);
    }
    if (!place.unwaited) {
      REPLYLOG("CReplyPath:late reply to command %X (argument %X) taken by its own request: %s",
               static_cast<unsigned>(place.request.command),
               static_cast<unsigned>(place.request.argument),
               reply.tag == tl::kTagOkay ? "OKAY" : reply.text.c_str());
    }
    return true;
  }
  if (m_armed && !m_done) {
    DeviceRequest armed;
    armed.command = m_command;
    armed.argument = m_argument;
    if (CanBelong(armed, m_altCommand, reply, SentLast(m_armedSend))) {
      m_repliedSinceSend = true;
      if (m_armedFirst) NoteRoundTrip(m_armedSentAt);
      m_done = true;
      m_reply = reply;
      m_replyCv.notify_all();
      return true;
    }
  }
  m_repliedSinceSend = true;
  return DropUnclaimed(lock, reply);
}

void CReplyPath::EndCalls(const std::string& reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_endEpoch;
  m_endReason = reason;
  m_replyCv.notify_all();
  m_turnCv.notify_all();
  m_placeCv.notify_all();
}

void CReplyPath::Wake() {
  { std::lock_guard<std::mutex> lock(m_mutex); }
  m_placeCv.notify_all();
}

void CReplyPath::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_closed) m_endReason = tl::reason::kCallEndedClosing;
  m_closed = true;
  m_replyCv.notify_all();
  m_turnCv.notify_all();
  m_placeCv.notify_all();
  m_turnCv.wait(lock, [&] { return !m_inTurn && m_resending == 0; });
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
