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
//   armed request or to a request that keeps its place (below).
// - A reply can belong to a request when its command number is the
//   request's (or the given alternative) and its argument is 0 or the
//   request's argument (the adapter echoes it). A damaged-frame FAIL
//   (command 0xFFF0) whose argument names a command can belong to a request
//   of that command; one with argument 0 is about the frame just sent: it
//   belongs to the request sent last (armed, or keeping its place: a write
//   sent without waiting included), and only while no reply has come since
//   that send. Otherwise it is ambiguous: it belongs to nothing, repeats
//   nothing, and its text goes to the failure sink (the channel's next
//   PassThruGetLastError) and the log; it is counted in Unclaimed. So a
//   request that keeps its place, whose frame the adapter may have taken
//   and acted on, is never sent again on a report about a later frame.
// - The wire cannot tell two requests of one command apart (the adapter
//   answers in order, with the command and an argument that can repeat). So
//   a request whose wait ended without its reply, and a request sent without
//   waiting (SendUnwaited), keeps its place until its reply comes or until
//   kKeepPlaceMs have passed since its wait ended (since it was sent, when
//   unwaited); and while a request of a command keeps its place, the next
//   request of that command waits, before it is sent, for that place to
//   end. So a reply never answers a request it was not sent for: a reply
//   that never comes costs one pause of at most kKeepPlaceMs, never a
//   shift. A reply that comes while its request keeps the place is taken by
//   that request (logged; a FAIL goes to the owner's failure sink);
//   one that comes after the bound belongs to nothing and is logged and
//   dropped (counted in Unclaimed).
// - A reply goes to the oldest request it can belong to: one that keeps its
//   place before the armed one (the adapter answers in order).
// - The slot is disarmed before Transact returns, whatever the outcome.
// - Call repeats only the request that got "Data Frame CRC Error", up to
//   kMaxTries sends in all, without giving up the turn. A damaged-frame FAIL
//   for an unwaited request sends that request again the same way (its
//   place kept, up to kMaxTries sends in all); after the last the failure
//   sink gets "Data Frame CRC Error".
// - Every wait has the call's deadline, so a bound holds whatever other
//   threads do: a caller that does not get the turn or the place in time
//   gives up (ERR_TIMEOUT, nothing sent; the reply's requestSent is false),
//   and the callers behind it move up. Call: the turn, the place and the
//   reply of its first try within kKeepPlaceMs + its time-out. CallWithin:
//   all three within its time-out. CallSharing: the turn within its
//   time-out, counted from the caller's own start; then at most
//   kKeepPlaceMs for the place; the send and the reply share what was left
//   of the time-out when the turn came. SendUnwaited: the turn and
//   the place within kKeepPlaceMs + kUnwaitedTurnMs.
// - EndCalls (a Close or Disconnect of the channel) ends at once every call
//   then in the path, wherever it waits (turn, place, reply): kClosed
//   (ERR_FAILED) with the given reason queued for its caller. The calls of
//   the channel's transmit thread (given a Transmit) go on: what was queued
//   goes out in the drain that follows. Later calls are not affected.
// - A transmit-thread call's wait for an earlier request's place ends, as a
//   missed reply (ERR_TIMEOUT, nothing sent), once its Transmit's draining
//   count is not zero; the owner calls Wake after raising it.
// - Close ends every wait (kClosed, with its reason for the caller), makes
//   later calls return kClosed at once and returns only when no caller is
//   inside the turn any more (a send in progress ends by its own bound);
//   after it the path never touches the link (a damaged-frame repeat in
//   progress on the receive thread ends before Close returns). Idempotent.
// - A request goes out only into a link that accepts sends: while the link
//   is not accepting (an earlier send ran out of time and the link has not
//   drained; CDeviceLink::Accepting) Call, CallWithin, Transact and
//   SendUnwaited fail at once, before the turn and the place are waited
//   for, with the link's reason. A send that fails says why by itself: the
//   status comes from its outcome (SendOutcome), never from asking the link
//   again, and its reason is queued on the calling thread, so that it is
//   the call's text for PassThruGetLastError (common/LastError.h).
// - Every reply taken by a request sent once (not a damaged-frame repeat)
//   is a round trip of the link: noted in the link's reply bound
//   (CDeviceLink::Replies, device/ReplyBound.h), which ReplyBoundMs gives.
// - Each send has one deadline: Call's send gives up at the link's bound
//   (CDeviceLink::SendBoundMs: serial 2 ms per encoded byte, at least
//   100 ms; TCP and MQTT 10 s), CallWithin's at the call's own deadline
//   when that comes first; the reply wait comes after the send.
//
// Threads: Call/Transact/SendUnwaited from any thread; Offer from the
// receive thread (it may send a damaged-frame repeat, never waits for the
// turn); Close from the owner's shutdown; SetFailureSink before traffic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "device/DeviceLink.h"
#include "device/ReplyText.h"
#include "device/TextQueue.h"

struct DeviceReply {
  uint32_t tag = 0;       // OKAY or FAIL
  uint32_t command = 0;   // the reply's command number
  uint32_t argument = 0;  // the reply's argument (the request's, when echoed)
  bool hasText = false;   // whether text carries a reply or failure text
  std::string text;
  // The request's send: kSent when it went out; otherwise why not (tag 0).
  SendOutcome send;
  // Whether the request went out (false when its call gave up, or was
  // ended, before it was sent).
  bool requestSent = false;

  // FAIL "Data Frame CRC Error": the adapter received a damaged request.
  bool IsDamagedFrame() const;
};

class CReplyPath {
 public:
  enum Outcome { kReply, kTimeout, kNotSent, kClosed };
  static constexpr uint32_t kNoCommand = 0xFFFFFFFFu;
  static constexpr int kMaxTries = 4;
  // How long a request whose wait ended without its reply (or an unwaited
  // one, from its send) keeps its place: longer than the adapter takes to
  // answer any request after the library stopped waiting for it.
  static constexpr uint32_t kKeepPlaceMs = 3000;
  // SendUnwaited's wait for its turn, beyond an earlier request's place.
  static constexpr uint32_t kUnwaitedTurnMs = 1000;

  // A call of the channel's transmit thread (see the rules above): not ended
  // by EndCalls; its wait for a place ends once *draining is not zero.
  struct Transmit {
    const std::atomic<uint32_t>* draining = nullptr;
  };

  // On the device link (not owned), turning the adapter's answers into
  // replies under `rule` (the channel row's reply-text rule; null: no texts).
  explicit CReplyPath(CDeviceLink* link, const tl::ReplyTextRule* rule = nullptr)
      : m_pLink(link), m_rule(rule) {}

  // The one conversion of an adapter's OKAY or FAIL into a reply: header
  // fields, and the text under the rule (payload cut to 4128 bytes). Every
  // channel uses it; none converts answers itself.
  static DeviceReply ReplyOf(uint32_t tag, uint32_t command, uint32_t argument,
                             const uint8_t* payload, uint32_t length,
                             const tl::ReplyTextRule* rule);
  static DeviceReply ReplyOf(const RoutedMessage& m, const tl::ReplyTextRule* rule);
  // An OKAY or FAIL of the channel's router channel: ReplyOf under this
  // path's rule, then Offer. False for another tag or when no request takes it.
  bool OfferMessage(const RoutedMessage& m);
  // The reply-text rule given at construction.
  const tl::ReplyTextRule* Rule() const { return m_rule; }
  CReplyPath(const CReplyPath&) = delete;
  CReplyPath& operator=(const CReplyPath&) = delete;

  // Sends the request and waits up to timeoutMs for its reply (one try).
  // kNotSent: the link refused the request (nothing armed is left).
  Outcome Transact(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply& reply,
                   uint32_t altCommand = kNoCommand);

  // Transact, repeated on a damaged-frame FAIL, mapped to a status:
  // OKAY 0; FAIL "Data Frame CRC Error" after every try 0xFFF0; other FAIL
  // ERR_FAILED; no reply in time ERR_TIMEOUT; not sent, by its outcome:
  // ERR_DEVICE_NOT_CONNECTED when the link is down or was closed during
  // the send, ERR_FAILED when it stalled or refused the request (the
  // link's reason queued for the caller, see above); closed ERR_FAILED.
  // The reply (when one came) is copied to *reply; when the request was not
  // sent, reply->send tells why.
  long Call(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* reply = nullptr,
            uint32_t altCommand = kNoCommand, const Transmit* transmit = nullptr);

  // Call, whose bound (the turn, the place and the first reply within
  // kKeepPlaceMs + timeoutMs) counts from `since` instead of now: a wait of
  // the caller's before it (a channel's transmit queue) counts in it.
  long CallSince(std::chrono::steady_clock::time_point since, const DeviceRequest& request,
                 uint32_t timeoutMs, DeviceReply* reply = nullptr,
                 uint32_t altCommand = kNoCommand);

  // Call, whose turn, place and first reply end by `deadline` (a transmit
  // thread's command whose caller waits with that bound); its reply wait is
  // timeoutMs from the send, cut at the deadline.
  long CallUntil(std::chrono::steady_clock::time_point deadline, const DeviceRequest& request,
                 uint32_t timeoutMs, DeviceReply* reply = nullptr,
                 const Transmit* transmit = nullptr);

  // The link's learned reply bound now (ms; CReplyBound::kFloorMs when there
  // is no link).
  uint32_t ReplyBoundMs() const;

  // Call, but timeoutMs bounds the wait for the turn and the reply together:
  // ERR_TIMEOUT (nothing sent) when the turn did not come in time.
  // The send gives up at the same deadline.
  long CallWithin(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* reply = nullptr,
                  uint32_t altCommand = kNoCommand);

  // A write with a Timeout: the one rule of its bound. The Timeout counts
  // from `since` (the caller's own call: its wait before this one counts);
  // the wait for the turn spends it (ERR_TIMEOUT, nothing sent, when the
  // turn did not come with time left); then it may wait up to kKeepPlaceMs
  // for an earlier request's place (the one pause the README allows on top
  // of a Timeout); its send and its reply wait share what was left of the
  // Timeout when the turn came. So it returns within since + timeoutMs +
  // kKeepPlaceMs, however many threads write. reply->requestSent tells
  // whether it went out.
  long CallSharing(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* reply,
                   std::chrono::steady_clock::time_point since);

  // The status of one outcome, as Call maps it (a kNotSent by reply.send).
  static long StatusOf(Outcome outcome, const DeviceReply& reply);

  // Sends a request that nobody waits for (a write with Timeout 0): takes
  // the turn, waits for the place of an earlier request of its command,
  // sends, and leaves the request keeping its place for its reply. Status:
  // 0 sent; ERR_DEVICE_NOT_CONNECTED / ERR_FAILED not sent (as Call; *send,
  // when given, tells why); ERR_FAILED closed.
  // ERR_TIMEOUT: the turn or the place did not come in time (not sent).
  long SendUnwaited(const DeviceRequest& request, SendOutcome* send = nullptr,
                    const Transmit* transmit = nullptr);

  // Hands a reply to the oldest request it can belong to: one that keeps
  // its place, else the armed one. False (counted and logged) when it
  // belongs to none.
  bool Offer(const DeviceReply& reply);

  // A FAIL taken by a request that kept its place: its text, the request,
  // and whether nobody ever waited for it ("Data Frame CRC Error" when an
  // unwaited request's repeats ran out). A damaged-frame report that belongs
  // to no request comes here too, with an empty request and unwaited set.
  // Called on the receive thread.
  using FailureSink =
      std::function<void(const std::string& text, const DeviceRequest& request, bool unwaited)>;
  void SetFailureSink(FailureSink sink);
  // Requests keeping their place now (expired places not counted).
  size_t KeptPlaces();

  // Ends every call now in the path but the transmit thread's (see above),
  // with `reason` for each caller.
  void EndCalls(const std::string& reason);
  // Wakes the transmit thread's wait for a place (its draining count rose).
  void Wake();

  void Close();
  bool IsClosed();
  // Replies that no armed request could take.
  uint64_t Unclaimed();
  // Sends made (tries included), for tests and benchmarks.
  uint64_t Sends();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One call's standing: the EndCalls count when it came, its transmit
  // options, its deadline for the turn, the place and its first reply.
  struct Caller {
    uint64_t endEpoch = 0;
    const Transmit* transmit = nullptr;
    TimePoint deadline = TimePoint::max();
  };
  // Whether the call was ended (EndCalls or Close; lock held).
  bool Ended(const Caller& caller) const;
  // The reason of an ended call, queued for its caller (lock held).
  void NoteEnded();
  Outcome TransactInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply& reply,
                         uint32_t altCommand, Caller& caller,
                         CDeviceLink::Deadline sendDeadline = CDeviceLink::Deadline::max(),
                         bool share = false, bool firstSend = true);
  // Numbers the send about to go out as the last one (lock held).
  uint64_t NoteSend();
  // Notes a round trip in the link's reply bound.
  void NoteRoundTrip(TimePoint sentAt);
  // The report that belongs to no request (lock held; unlocks): logged,
  // counted, and a damaged-frame text handed to the failure sink.
  bool DropUnclaimed(std::unique_lock<std::mutex>& lock, const DeviceReply& reply);

  // True (with *why) when the link takes no send now: nothing is to be
  // waited for or sent. Outside the lock.
  bool RefusedAtOnce(SendOutcome* why);
  // Queues the reason of a send that failed for the caller (see above).
  void NoteSendFailure(const SendOutcome& send);
  // False when closed or ended, or when the turn did not come by the
  // caller's deadline; *timedOut tells which. Sets caller.endEpoch.
  bool EnterTurn(std::unique_lock<std::mutex>& lock, Caller& caller, bool* timedOut = nullptr);
  long CallFrom(TimePoint since, const DeviceRequest& request, uint32_t timeoutMs,
                DeviceReply* out, uint32_t altCommand, const Transmit* transmit);
  long CallBy(TimePoint deadline, const DeviceRequest& request, uint32_t timeoutMs,
              DeviceReply* out, uint32_t altCommand, const Transmit* transmit);
  long CallInTurn(const DeviceRequest& request, uint32_t timeoutMs, DeviceReply* out,
                  uint32_t altCommand, Caller& caller,
                  CDeviceLink::Deadline sendDeadline = CDeviceLink::Deadline::max(),
                  bool share = false);
  // True when the link takes no send now (RefusedAtOnce): reply holds the
  // refusal, whose reason is queued for the caller. The second form gives
  // the call's status and copies the reply to *out (when not null).
  bool RefusedNow(DeviceReply& reply);
  bool RefusedNow(DeviceReply* out, long* status);
  void LeaveTurn(std::unique_lock<std::mutex>& lock);

  // A request sent whose reply has not come and nobody waits for.
  struct Place {
    DeviceRequest request;
    uint32_t altCommand = kNoCommand;
    bool unwaited = false;
    int sends = 1;
    bool resending = false;  // a damaged-frame repeat is on its way out
    std::chrono::steady_clock::time_point until;
    uint64_t sendSeq = 0;    // its latest send's number
    TimePoint sentAt{};      // its first send (a round trip's start)
  };
  // The armed request, whose wait ended without its reply, keeps its place
  // (lock held; the oldest place goes, logged, beyond kMaxPlaces).
  void KeepArmedPlace(const DeviceRequest& request, uint32_t altCommand, bool firstSend);
  // Sends an unwaited place's request again on a damaged-frame report,
  // keeping its place (lock held; unlocks).
  bool Resend(std::unique_lock<std::mutex>& lock, std::deque<Place>::iterator it);
  // `sentLast`: whether the request is the one sent last with no reply
  // since (the only one a report without a command can belong to).
  static bool CanBelong(const DeviceRequest& request, uint32_t altCommand,
                        const DeviceReply& reply, bool sentLast);
  // Whether the send numbered `seq` is the last one and unanswered (lock held).
  bool SentLast(uint64_t seq) const { return seq == m_lastSend && !m_repliedSinceSend; }
  // Whether replies of the two requests could be taken for each other.
  static bool SharesReplies(const Place& place, const DeviceRequest& request, uint32_t altCommand);
  // Waits (lock held) until no request of this command keeps its place:
  // kPlaceFree; kPlaceEnded when the call was ended or the path closed;
  // kPlaceTimedOut when the caller's deadline passed (or its drain began)
  // first.
  enum PlaceWait { kPlaceFree, kPlaceTimedOut, kPlaceEnded };
  PlaceWait WaitForPlace(std::unique_lock<std::mutex>& lock, const DeviceRequest& request,
                         uint32_t altCommand, const Caller& caller);
  // Drops places whose bound passed (lock held).
  void DropExpired(std::chrono::steady_clock::time_point now);

  CDeviceLink* m_pLink;
  const tl::ReplyTextRule* const m_rule;
  // Reasons of failed sends, queued on the caller's thread so that each
  // becomes its call's reason (kept few: nobody reads them from here).
  CTextQueue m_sendFailures{8};

  std::mutex m_mutex;
  std::deque<Place> m_places;           // oldest first; at most one per command
  std::condition_variable m_placeCv;    // a place ended, or closed
  int m_resending = 0;                  // damaged-frame repeats being sent
  FailureSink m_failureSink;
  std::condition_variable m_turnCv;   // turn handed on, or closed
  std::condition_variable m_replyCv;  // reply arrived, or closed
  uint64_t m_nextTicket = 0;          // next ticket to hand out
  uint64_t m_serving = 0;             // ticket whose holder has the turn
  bool m_inTurn = false;              // a caller is inside its turn
  std::set<uint64_t> m_abandoned;     // tickets whose holders gave up waiting

  // Sends numbered in order: the last one, and whether any reply came since.
  uint64_t m_sendCount = 0;
  uint64_t m_lastSend = 0;
  bool m_repliedSinceSend = true;
  // The armed request's send number, send time and whether it is a first send.
  uint64_t m_armedSend = 0;
  TimePoint m_armedSentAt{};
  bool m_armedFirst = false;

  bool m_armed = false;
  bool m_done = false;
  uint32_t m_command = 0;
  uint32_t m_altCommand = kNoCommand;
  uint32_t m_argument = 0;
  DeviceReply m_reply;

  bool m_closed = false;
  uint64_t m_endEpoch = 0;    // EndCalls so far
  std::string m_endReason;    // the reason of the last EndCalls (or Close)
  uint64_t m_unclaimed = 0;
  uint64_t m_sends = 0;
};
