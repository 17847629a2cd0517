// The texts PassThruGetLastError reports, and the rule that puts a failed
// call's reason first.
//
// Every text the library keeps for PassThruGetLastError is a `Text`, shared
// by the queue that holds it (a channel's or the device link's, see
// device/TextQueue.h) and by the reasons of the calls it belongs to; its
// queue gives it only when no reason and no other read gave it (`Give`).
//
// Each export runs in a `CallScope` on the caller's thread. A text queued
// on that thread while the call runs is noted as one of the call's texts
// (`Note`; texts a channel's own threads queue are not). When the call
// fails, its reason becomes the thread's failure reason: the texts it noted
// that were not taken off their queue meanwhile, newest first (a text moved
// to another queue is noted there again), or, when there is none, its
// fallback text (`NoteFallback`), else the text of its status
// (`StatusText`). A failure is any result but
// STATUS_NOERROR and ERR_BUFFER_EMPTY: a read that found nothing is a
// poll's normal answer and leaves the last reason in place. `TakeReason`
// gives the reason's texts, one per call, before any queued text: so the
// first PassThruGetLastError after a failed call gives that failure's text,
// also when older texts are queued.
//
// The failure reason is kept per thread (an application's threads each see
// their own last failure); reasons of at most kMaxThreads threads are kept
// (the least recently failed thread's goes first), each with at most
// kMaxReasonTexts texts.
//
// Threads: any; every function is thread-safe. `Reset` (library unload)
// forgets every thread's reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tl {
namespace lasterror {

// PassThruGetLastError copies at most this many characters and a NUL.
constexpr size_t kMaxTextChars = 79;
constexpr size_t kMaxThreads = 64;
constexpr size_t kMaxReasonTexts = 8;

struct Text {
  explicit Text(std::string t) : text(std::move(t)) {}
  const std::string text;
  // True once PassThruGetLastError gave the text (as a reason or from its
  // queue): its queue does not give it again.
  std::atomic<bool> given{false};
  // True once the text was taken off its queue (read, cleared, or moved to
  // another queue): a call ending later does not take it as its reason.
  std::atomic<bool> dequeued{false};
  // Marks the text given; true only for the first caller.
  bool Give() { return !given.exchange(true); }
};
using TextRef = std::shared_ptr<Text>;

// One export call on the calling thread. A scope begun while another is
// active on the thread does nothing (the outer one collects). Not copied.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Ends the call with its result and returns the result unchanged. A
  // failure makes the call's texts the thread's failure reason.
  long End(long result);

 private:
  friend void Note(const TextRef& text);
  friend void NoteFallback(const std::string& text);
  bool m_active = false;
  bool m_ended = false;
  std::vector<TextRef> m_noted;  // oldest first, at most kMaxReasonTexts
  std::string m_fallback;        // instead of the status text; empty: none
};

// Notes a text queued by the call in progress on this thread (nothing when
// no call is in progress here).
void Note(const TextRef& text);

// A text of the call in progress on this thread alone (a refusal it waited
// for, its own reason): noted for it and queued nowhere, so that no other
// thread and no later read gets it. Returns the text (also when no call is
// in progress here).
TextRef NoteOwn(const std::string& text);

// The text a failure of the call in progress on this thread gives when it
// noted no text of its own, instead of its status text (a later call
// replaces an earlier one; nothing when no call is in progress here).
void NoteFallback(const std::string& text);

// The next text of this thread's failure reason; false when none is left.
bool TakeReason(std::string& text);

// Forgets every thread's failure reason.
void Reset();

// Frees the store of reasons; only when the application unloads the library
// (the store outlives the exit handlers, for a call still ending then).
// Nothing of this file may be called afterwards.
void Release();

// The text of a J2534 status (and of the adapter's damaged-frame report
// 0xFFF0); each at most kMaxTextChars characters.
const char* StatusText(long status);

}  // namespace lasterror
}  // namespace tl
