// Failure reasons per thread for PassThruGetLastError.
#include "common/LastError.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace tl {
namespace lasterror {

namespace {

// Collects why an exported call failed and keeps it per thread until PassThruGetLastError asks.
// The first CallScope made on a thread becomes its active scope, and Note, NoteOwn and
// NoteFallback add texts to it while the call runs. End stores the texts, newest first, in a map
// shared by all threads and keyed by thread id, unless the result is success or the empty-buffer
// status. TakeReason then hands out one text per call. Release frees the map, so it comes after
// every other call.
constexpr long kBufferEmpty = 0x10;

// Only the outermost scope of a thread is stored here; a nested scope leaves it alone, so only the
// outermost End records a reason.
thread_local CallScope* t_scope = nullptr;

struct Reason {
  uint64_t stamp = 0;
  std::vector<TextRef> texts;  // newest first
};

// On the heap and never destroyed by the exit handlers: at process exit a
// thread may still be ending an export after they ran. Freed by Release when
// the application unloads the library.
struct Reasons {
  std::mutex mutex;
  std::map<std::thread::id, Reason> byThread;
  uint64_t stamp = 0;
};

// Returns a reference to the pointer so that Release can set it to null.
Reasons*& ReasonsPtr() {
  static Reasons* reasons = new Reasons;
  return reasons;
}

void SetReason(std::vector<TextRef> texts) {
  Reasons& r = *ReasonsPtr();
  std::mutex& g_mutex = r.mutex;
  std::map<std::thread::id, Reason>& g_reasons = r.byThread;
  uint64_t& g_stamp = r.stamp;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::thread::id self = std::this_thread::get_id();
  // A thread that already has an entry just replaces it. A new thread, once kMaxThreads entries
  // exist, evicts the entry with the smallest stamp, which is the one set longest ago.
  if (g_reasons.count(self) == 0 && g_reasons.size() >= kMaxThreads) {
    auto oldest = g_reasons.begin();
    for (auto it = g_reasons.begin(); it != g_reasons.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    g_reasons.erase(oldest);
  }
  Reason& reason = g_reasons[self];
  // The counter only grows, so a larger stamp always means a later failure.
  reason.stamp = ++g_stamp;
  reason.texts = std::move(texts);
}

}  // namespace

CallScope::CallScope() {
  // A nested scope keeps m_active false, so its End and its destructor do nothing.
  if (t_scope != nullptr) return;
  t_scope = this;
  m_active = true;
}

CallScope::~CallScope() {
  if (m_active && t_scope == this) t_scope = nullptr;
}

long CallScope::End(long result) {
  if (!m_active || m_ended) return result;
  m_ended = true;
  // Cleared before the texts are gathered, so a Note made after End finds no scope and is dropped.
  t_scope = nullptr;
  // A read that found nothing (ERR_BUFFER_EMPTY) is the normal answer of
  // a poll, not a fault: it leaves the last failure's reason in place.
  if (result == 0 || result == kBufferEmpty) return result;
  std::vector<TextRef> texts;
  // Walking backwards puts the newest note first, and texts whose dequeued flag is set are left
  // out.
  for (auto it = m_noted.rbegin(); it != m_noted.rend(); ++it) {
    if (!(*it)->dequeued.load()) texts.push_back(*it);
  }
  if (texts.empty()) {
    // With no notes and no fallback, a result of 0x07 is stored as "ERR_FAILED: the operation
    // failed", so a stored list is never empty.
    texts.push_back(std::make_shared<Text>(m_fallback.empty() ? StatusText(result) : m_fallback));
  }
  SetReason(std::move(texts));
  return result;
}

void Note(const TextRef& text) {
  CallScope* scope = t_scope;
  if (scope == nullptr || !text) return;
  // Duplicates are found by pointer, not by text, so two equal strings in separate objects are
  // both kept.
  for (const TextRef& noted : scope->m_noted) {
    if (noted == text) return;
  }
  // Past kMaxReasonTexts the earliest note is dropped.
  if (scope->m_noted.size() >= kMaxReasonTexts) scope->m_noted.erase(scope->m_noted.begin());
  scope->m_noted.push_back(text);
}

TextRef NoteOwn(const std::string& text) {
  TextRef own = std::make_shared<Text>(text);
  Note(own);
  return own;
}

void NoteFallback(const std::string& text) {
  CallScope* scope = t_scope;
  if (scope != nullptr) scope->m_fallback = text;
}

bool TakeReason(std::string& text) {
  Reasons& r = *ReasonsPtr();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::map<std::thread::id, Reason>& g_reasons = r.byThread;
  auto it = g_reasons.find(std::this_thread::get_id());
  if (it == g_reasons.end()) return false;
  // Given even when its queue or another thread's reason gave it already:
  // it is this thread's failure's text. Its queue skips it from now on.
  std::vector<TextRef>& texts = it->second.texts;
  // Safe because End never stores an empty list and the entry is erased once its last text is
  // taken.
  const TextRef next = texts.front();
  texts.erase(texts.begin());
  if (texts.empty()) g_reasons.erase(it);
  next->Give();
  text = next->text;
  return true;
}

void Reset() {
  Reasons& r = *ReasonsPtr();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The stamp counter keeps counting after this.
  r.byThread.clear();
}

void Release() {
  delete ReasonsPtr();
  ReasonsPtr() = nullptr;
}

// Codes that are not listed give "Unknown error".
const char* StatusText(long status) {
  switch (status) {
    case 0x00: return "STATUS_NOERROR: function call successful";
    case 0x01: return "ERR_NOT_SUPPORTED: not supported by this device or channel";
    case 0x02: return "ERR_INVALID_CHANNEL_ID: no channel with this ChannelID";
    case 0x03: return "ERR_INVALID_PROTOCOL_ID: ProtocolID not supported";
    case 0x04: return "ERR_NULL_PARAMETER: a required pointer is NULL";
    case 0x05: return "ERR_INVALID_IOCTL_VALUE: a parameter value is not valid";
    case 0x06: return "ERR_INVALID_FLAGS: Flags or TxFlags not valid";
    case 0x07: return "ERR_FAILED: the operation failed";
    case 0x08: return "ERR_DEVICE_NOT_CONNECTED: no link to the adapter";
    case 0x09: return "ERR_TIMEOUT: not done within the time allowed";
    case 0x0A: return "ERR_INVALID_MSG: message not valid for this call or channel";
    case 0x0B: return "ERR_INVALID_TIME_INTERVAL: time interval out of range";
    case 0x0C: return "ERR_EXCEEDED_LIMIT: no room for another filter or periodic message";
    case 0x0D: return "ERR_INVALID_MSG_ID: no periodic message with this MsgID";
    case 0x0E: return "ERR_DEVICE_IN_USE: the device is already open";
    case 0x0F: return "ERR_INVALID_IOCTL_ID: IoctlID not served by this channel";
    case 0x10: return "ERR_BUFFER_EMPTY: no message to read";
    case 0x11: return "ERR_BUFFER_FULL: the transmit queue is full";
    case 0x12: return "ERR_BUFFER_OVERFLOW: messages were lost";
    case 0x13: return "ERR_PIN_INVALID: pin number not valid";
    case 0x14: return "ERR_CHANNEL_IN_USE: the channel or its port is in use";
    case 0x15: return "ERR_MSG_PROTOCOL_ID: message ProtocolID is not the channel's";
    case 0x16: return "ERR_INVALID_FILTER_ID: no filter with this FilterID";
    case 0x17: return "ERR_NO_FLOW_CONTROL: no flow control filter for this message";
    case 0x18: return "ERR_NOT_UNIQUE: a filter with these messages exists";
    case 0x19: return "ERR_INVALID_BAUDRATE: baud rate not supported";
    case 0x1A: return "ERR_INVALID_DEVICE_ID: no open device with this DeviceID";
    case 0xFFF0: return "Data Frame CRC Error";
    default: return "Unknown error";
  }
}

}  // namespace lasterror
}  // namespace tl
