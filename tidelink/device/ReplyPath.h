// The one reply path of the device layer: send a request to the adapter and
// wait for its answer.
//
// Each channel object (and the device link for the adapter channel 0xF001)
// owns one CReplyPath. Every request that waits for the adapter goes
// through Call or Transact: take the channel's turn, arm the one reply
// slot, send, disarm on a failed send, wait, disarm, map the reply to a
// J2534 status. The channel's receive thread hands every OKAY and FAIL of
// its router channel to Offer.
//
// Rules:
// - One request waits per channel at a time. Callers queue for the turn in
//   arrival order (a transmit thread and application threads alike), so a
//   reply - a damaged-frame FAIL in particular - can only belong to the one
//   armed request.
// - A reply ends the wait only when it can belong to the armed request: its
//   command number is the request's (or the given alternative), and its
//   argument is 0 or the request's argument (the adapter echoes it). A
//   damaged-frame FAIL (command 0xFFF0) matches when its argument is 0 or
//   the request's command number. Everything else is dropped and counted.
// - The slot is disarmed before Transact returns, whatever the outcome: a
//   reply that comes after a time-out finds nothing armed and is dropped.
// - Call repeats only the request that got "Data Frame CRC Error", up to
//   kMaxTries sends in all, without giving up the turn.
// - CallWithin bounds the whole call, the wait for the turn included: a
//   caller that does not get the turn in time gives its place up (ERR_TIMEOUT,
//   nothing sent), and the callers behind it move up.
// - Close ends the current wait (kClosed), makes later calls return kClosed
//   at once and returns only when no caller is inside the turn any more;
//   after it the path never touches the link. Idempotent.
//
// Threads: Call/Transact from any thread; Offer from the receive thread;
// Close from the owner's shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "device/DeviceLink.h"

struct DeviceReply {
  uint32_t tag = 0;       // OKAY or FAIL
  uint32_t command = 0;   // the reply's command number
  uint32_t argument = 0;  // the reply's argument (the request's, when echoed)
  bool hasText = false;   // whether text carries a reply or failure text
  std::string text;

  // FAIL "Data Frame CRC Error": the adapter received a damaged request.
  bool IsDamagedFrame() const;
};

class CReplyPath {
 public:
  enum Outcome { kReply, kTimeout, kNotSent, kClosed };
  static constexpr uint32_t kNoCommand = 0xFFFFFFFFu;
  static constexpr int kMaxTries = 4;

  explicit CReplyPath(CDeviceLink* link) : m_pLink(link) {}
  CReplyPath(const CReplyPath&) = delete;
  CReplyPath& operator=(const CReplyPath&) = delete;

  // Sends the request and waits up to timeoutMs for its reply (one try).
  // kNotSent: the link refused the request (nothing armed is left).
  Outcome Transact(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply& reply,
                   uint32_t altCommand = kNoCommand);

  // Transact, repeated on a damaged-frame FAIL, mapped to a status:
  // OKAY 0; FAIL "Data Frame CRC Error" after every try 0xFFF0; other FAIL
  // ERR_FAILED; no reply in time ERR_TIMEOUT; not sent:
  // ERR_DEVICE_NOT_CONNECTED when the link is down, else ERR_FAILED; closed
  // ERR_FAILED (the link is not asked).
  // The reply (when one came) is copied to *reply.
  long Call(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* reply = nullptr,
            uint32_t altCommand = kNoCommand);

  // Call, but timeoutMs bounds the wait for the turn and the reply together:
  // ERR_TIMEOUT (nothing sent) when the turn did not come in time.
  long CallWithin(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* reply = nullptr,
                  uint32_t altCommand = kNoCommand);

  // The status of one outcome, as Call maps it.
  long StatusOf(Outcome outcome, const DeviceReply& reply);

  // Hands a reply to the armed request it answers; false (and counted)
  // when it cannot belong to it or nothing is armed.
  bool Offer(const DeviceReply& reply);

  void Close();
  bool IsClosed();
  // Replies that no armed request could take.
  uint64_t Unclaimed();
  // Sends made (tries included), for tests and benchmarks.
  uint64_t Sends();

 private:
  Outcome TransactInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply& reply,
                         uint32_t altCommand);
  // False when closed or (with a deadline) when the turn did not come in
  // time; *timedOut tells which.
  bool EnterTurn(std::unique_lock<std::mutex>& lock,
                 const std::chrono::steady_clock::time_point* deadline = nullptr,
                 bool* timedOut = nullptr);
  long CallInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                  uint32_t altCommand);
  void LeaveTurn(std::unique_lock<std::mutex>& lock);

  CDeviceLink* m_pLink;

  std::mutex m_mutex;
  std::condition_variable m_turnCv;   // turn handed on, or closed
  std::condition_variable m_replyCv;  // reply arrived, or closed
  uint64_t m_nextTicket = 0;          // next ticket to hand out
  uint64_t m_serving = 0;             // ticket whose holder has the turn
  bool m_inTurn = false;              // a caller is inside its turn
  std::set<uint64_t> m_abandoned;     // tickets whose holders gave up waiting

  bool m_armed = false;
  bool m_done = false;
  uint32_t m_command = 0;
  uint32_t m_altCommand = kNoCommand;
  uint32_t m_argument = 0;
  DeviceReply m_reply;

  bool m_closed = false;
  uint64_t m_unclaimed = 0;
  uint64_t m_sends = 0;
};
