/*
 * Keeps served channels in a deque, each with a vector of consumers that each own a bounded fifo,
 * all guarded by one recursive mutex that every public method takes. Push stores a message's
 * header and payload once in a shared byte vector, queues a reference for each consumer and then
 * sets that consumer's event; Pop rebuilds a whole record from those bytes. Registration and
 * removal also find channels by their alsoAs number, while Push, Pop and the counters match only
 * the served number.
 */
#include "device/router/ChannelRouter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/FileLogMsg.h"

namespace {
// A full queue is logged at its first drop and then once per this many.
constexpr uint64_t kDropLogEvery = 1000;

// Debug builds stop at a registration nobody serves; the switch is the one
// the lock-rank check uses (common/LockRank.h): NDEBUG not defined, or a
// sanitizer build.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStopOnUnservedRegistration = true;
#else
constexpr bool kStopOnUnservedRegistration = false;
#endif
}  // namespace

std::vector<CChannelRouter::ServedChannel> CChannelRouter::DefaultChannels() {
  std::vector<ServedChannel> served;
  for (const tl::RouterChannelFact& fact : tl::kRouterChannels)
    served.push_back(ServedChannel{fact.number, fact.alsoAs});
  return served;
}

CChannelRouter::CChannelRouter(size_t queueLimit, std::vector<ServedChannel> served)
    : m_queueLimit(queueLimit ? queueLimit : 1) {
  for (const ServedChannel& s : served) {
    Channel ch;
    ch.number = s.number;
    ch.alsoAs = s.alsoAs;
    m_channels.push_back(std::move(ch));
  }
}

CChannelRouter::~CChannelRouter() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Whatever is still queued is discarded, the last served channel first
  // (by default 6, then 5, then 0xF001).
  for (auto it = m_channels.rbegin(); it != m_channels.rend(); ++it) it->consumers.clear();
}

bool CChannelRouter::StopsOnUnservedRegistration() { return kStopOnUnservedRegistration; }

void CChannelRouter::Serve(uint32_t number) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Find with registering set also matches alsoAs, so a number already used as another channel's
  // alsoAs is not added as a channel of its own.
  if (number == 0 || Find(number, true)) return;
  Channel ch;
  ch.number = number;
  ch.alsoAs = 0;
  m_channels.push_back(std::move(ch));
}

bool CChannelRouter::Serves(uint32_t number) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return Find(number, true) != nullptr;
}

// Exact numbers win over alsoAs; the alsoAs pass runs only when registering and never for 0, since
// an alsoAs of 0 means none. With the defaults, Find(0xF002, true) gives channel 5 and
// Find(0xF002, false) gives null.
CChannelRouter::Channel* CChannelRouter::Find(uint32_t channel, bool registering) {
  for (Channel& ch : m_channels)
    if (ch.number == channel) return &ch;
  if (!registering || channel == 0) return nullptr;
  for (Channel& ch : m_channels)
    if (ch.alsoAs == channel) return &ch;
  return nullptr;
}

// A null event picks the first registrant, which Pop and QueuedCount rely on when called without a
// consumer.
CChannelRouter::Consumer* CChannelRouter::FindConsumer(Channel& ch, HANDLE* event) {
  if (ch.consumers.empty()) return nullptr;
  if (!event) return &ch.consumers.front();
  for (auto& c : ch.consumers)
    if (c.event == event) return &c;
  return nullptr;
}

void CChannelRouter::CountUnserved(const char* what, uint32_t channel, uint64_t* count) {
  // Nobody hears it: counted, and logged the first time and then once per
  // kDropLogEvery, so that a deaf channel says so.
  ++*count;
  // With kDropLogEvery at 1000, this logs at counts 1, 1000, 2000 and so on.
  if (*count == 1 || *count % kDropLogEvery == 0) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "CChannelRouter:%s on channel 0x%X, which is not served "
                                    "(%llu in all)",
                                    what, static_cast<unsigned>(channel),
                                    static_cast<unsigned long long>(*count));
  }
}

bool CChannelRouter::Register(uint32_t channel, HANDLE* event) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Channel* ch = Find(channel, true);
  // Only a real consumer on an unserved channel is counted; a null event is ignored either way.
  if (!ch && event) {
    CountUnserved("registration", channel, &m_unservedRegistrations);
    if (kStopOnUnservedRegistration) {
      std::fprintf(stderr, "CChannelRouter: registration on channel 0x%X, which is not served\n",
                   static_cast<unsigned>(channel));
      std::abort();
    }
  }
  // Still true, so callers cannot tell a registration on a served channel from an ignored one.
  if (!ch || !event) return true;
  for (auto& c : ch->consumers)
    if (c.event == event) return true;  // registered already
  Consumer c;
  c.event = event;
  // The fifo sits behind a unique_ptr, so when the consumer vector grows only the pointer moves,
  // never the fifo itself.
  c.queue.reset(new CSafeFifo<QueuedMessage>);
  c.drops = 0;
  ch->consumers.push_back(std::move(c));
  return true;
}

bool CChannelRouter::Unregister(uint32_t channel, HANDLE* event) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Channel* ch = Find(channel, true);
  // The channel is looked up as when registering, so a consumer registered under 0xF002 is removed
  // under 0xF002; erasing it destroys its queued messages.
  if (!ch || !event) return false;
  auto it = std::find_if(ch->consumers.begin(), ch->consumers.end(),
                         [event](const Consumer& c) { return c.event == event; });
  if (it == ch->consumers.end()) return false;
  ch->consumers.erase(it);
  return true;
}

bool CChannelRouter::Push(uint32_t channel, const RoutedMessage* message) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!message) return false;
  // There is no alsoAs mapping here: a message addressed to 0xF002 is unserved and dropped,
  // although consumers registered under that number hear channel 5.
  Channel* ch = Find(channel, false);
  if (!ch) CountUnserved("message", channel, &m_unservedMessages);
  if (!ch || ch->consumers.empty()) return true;  // nobody takes it: dropped

  // Takes the larger of count and length, capped at DEVMSG_MAX_PAYLOAD: a count of 8 with a length
  // of 12 keeps 12 bytes.
  const uint32_t held = std::min<uint32_t>(std::max(message->count, message->length), DEVMSG_MAX_PAYLOAD);
  // One copy of the bytes is shared by every consumer's queue; only the shared_ptr is queued for
  // each consumer.
  auto bytes = std::make_shared<std::vector<uint8_t>>(kHeaderBytes + held);
  std::memcpy(bytes->data(), static_cast<const DeviceMessage*>(message), kHeaderBytes);
  if (held) std::memcpy(bytes->data() + kHeaderBytes, message->payload, held);
  QueuedMessage q;
  q.bytes = std::move(bytes);

  for (auto& c : ch->consumers) {
    // The oldest entry leaves before the push, so a queue never exceeds the limit; with a limit of
    // 1, each push replaces the previous message.
    if (c.queue->Size() >= m_queueLimit) {
      QueuedMessage old;
      c.queue->TryPop(old);
      ++c.drops;
      if (c.drops == 1 || c.drops % kDropLogEvery == 0)
        CFileLogMsg::GetInstance()->Log(
            CFileLogMsg::LEVEL_INFO,
            "CChannelRouter::Push: channel 0x%X queue full (%u messages), oldest message dropped, "
            "%llu dropped so far",
            channel, static_cast<unsigned>(m_queueLimit), static_cast<unsigned long long>(c.drops));
    }
    c.queue->Push(q);
    // Set after the message is queued, under the router lock, so a woken
    // consumer always finds it.
    if (c.event && *c.event) SetEvent(*c.event);
  }
  return true;
}

bool CChannelRouter::Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!out) return false;
  Channel* ch = Find(channel, false);
  if (!ch) return false;
  Consumer* c = FindConsumer(*ch, consumer);
  if (!c) return false;
  QueuedMessage q;
  if (!c->queue->TryPop(q)) return false;
  // Header and payload bytes; the rest of the record is zero (only the
  // part past the payload is cleared, not all 4 KiB every time).
  const std::vector<uint8_t>& bytes = *q.bytes;
  // held comes from the stored vector's size, so it equals the capped payload length chosen in
  // Push.
  const size_t held = bytes.size() - kHeaderBytes;
  std::memcpy(static_cast<DeviceMessage*>(out), bytes.data(), kHeaderBytes);
  if (held) std::memcpy(out->payload, bytes.data() + kHeaderBytes, held);
  // Clearing the tail keeps the bytes of a longer earlier message in out from showing through.
  std::memset(out->payload + held, 0, sizeof(out->payload) - held);
  std::memset(out->trailer, 0, sizeof(out->trailer));
  return true;
}

size_t CChannelRouter::QueuedCount(uint32_t channel, HANDLE* consumer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Channel* ch = Find(channel, false);
  if (!ch) return 0;
  Consumer* c = FindConsumer(*ch, consumer);
  return c ? c->queue->Size() : 0;
}

uint64_t CChannelRouter::DropCount(uint32_t channel, HANDLE* consumer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Channel* ch = Find(channel, false);
  if (!ch) return 0;
  // Unlike QueuedCount, a null consumer here sums the drops of all consumers instead of taking the
  // first registrant.
  if (consumer) {
    Consumer* c = FindConsumer(*ch, consumer);
    return c ? c->drops : 0;
  }
  uint64_t total = 0;
  for (auto& c : ch->consumers) total += c.drops;
  return total;
}

size_t CChannelRouter::ConsumerCount(uint32_t channel) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Channel* ch = Find(channel, false);
  return ch ? ch->consumers.size() : 0;
}

// These counters are read under the lock because Register and Push update them while holding it.
uint64_t CChannelRouter::UnservedRegistrations() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_unservedRegistrations;
}

uint64_t CChannelRouter::UnservedMessages() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_unservedMessages;
}
