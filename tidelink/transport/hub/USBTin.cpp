#include "transport/hub/USBTin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "device/router/ChannelRouter.h"
#include "transport/wire/WireFacts.h"

namespace {

// A zeroed message with the address and a copy of the payload; false when
// the payload is too long or missing.
bool NewMessage(DeviceMessage& msg, uint32_t address, uint32_t payloadLength, const uint8_t* payload) {
  if (payloadLength > DEVMSG_MAX_PAYLOAD || (payloadLength && !payload)) return false;
  std::memset(&msg, 0, sizeof msg);
  if (payloadLength) {
    msg.count = payloadLength;
    std::memcpy(msg.payload, payload, payloadLength);
  }
  msg.address = address;
  return true;
}

}  // namespace

CUSBTin::CUSBTin()
    : m_flag(0),
      m_hTextEvent1(nullptr),
      m_hTextEvent2(nullptr),
      m_phReplyEvent(nullptr),
      m_mode(0),
      m_word(0),
      m_slotCount(tl::CopyLinkRows(m_rows, kMaxLinkSlots)),
      m_hRxEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_pRouter(nullptr),
      m_pOwner(nullptr) {}

CUSBTin::~CUSBTin() {
  StopTextReplyThread();
  // The frame thread goes first: it reads the links and the router.
  m_frameWorker.Stop();
  CloseLinks();
  delete m_pRouter.exchange(nullptr);
  if (m_hRxEvent) CloseHandle(m_hRxEvent);
  if (m_hTextEvent1) CloseHandle(m_hTextEvent1);
}

// ------------------------------------------------------------------ the link table

void CUSBTin::InterruptSlot(LinkSlotState& slot) {
  if (!slot.link) return;
  slot.interrupted = true;
  slot.link->Interrupt();
}

void CUSBTin::InstallLink(int which, CHubLink* link) {
  LinkSlotState& slot = m_links[which];
  CHubLink* old;
  {
    boost::lock_guard<LinkMutex> links(m_linkLock);
    // A send stuck on the old link must not hold up the swap.
    if (slot.link != link) InterruptSlot(slot);
    boost::lock_guard<SendMutex> send(m_sendLock);
    boost::lock_guard<HubMutex> hub(m_hubLock);
    old = slot.link;
    slot.link = link;
    const LinkWriteBound bound = link ? link->WriteBound() : LinkWriteBound{0, 0};
    slot.boundMinimumMs = bound.minimumMs;
    slot.boundMsPerByte = bound.msPerByte;
    if (old != link) slot.interrupted = false;
    ResetParser();
  }
  if (old && old != link) {
    old->Close();
    delete old;
  }
}

void CUSBTin::StartFrameThread() {
  // Not under the hub lock: the frame thread takes it. Does nothing while
  // the thread runs.
  m_frameWorker.Start([this] { ProcessSlipThread(); }, [this] { SetEvent(m_hRxEvent); });
}

// ------------------------------------------------------------------ closing

void CUSBTin::CloseLinks() {
  CHubLink* closing[kMaxLinkSlots];
  {
    boost::lock_guard<LinkMutex> links(m_linkLock);
    // Close first, then lock: a send stuck on a peer that does not read
    // holds the send lock; interrupting the links makes it give up at once.
    for (LinkSlotState& slot : m_links) InterruptSlot(slot);
    boost::lock_guard<SendMutex> send(m_sendLock);
    boost::lock_guard<HubMutex> hub(m_hubLock);
    for (int i = 0; i < kMaxLinkSlots; ++i) {
      closing[i] = m_links[i].link;
      m_links[i].link = nullptr;
      m_links[i].boundMinimumMs = 0;
      m_links[i].boundMsPerByte = 0;
      m_links[i].interrupted = false;
    }
  }
  // Closed outside the locks, in table order: closing joins the links'
  // threads (the MQTT link's own socket goes after its client).
  for (CHubLink* link : closing) {
    if (!link) continue;
    link->Close();
    delete link;
  }
}

bool CUSBTin::Close(int) {
  CloseLinks();
  return true;
}

bool CUSBTin::IsLinkOpen() {
  // The link lock, not the send lock: a send may wait on its peer for long.
  boost::lock_guard<LinkMutex> links(m_linkLock);
  for (const LinkSlotState& slot : m_links) {
    if (slot.link && slot.link->IsOpen()) return true;
  }
  return false;
}

// ------------------------------------------------------------------ sending

unsigned CUSBTin::SendBoundMs(uint32_t payloadLength) {
  // SLIP at worst doubles every byte of header and payload, plus two ENDs.
  const uint64_t encoded = 2ull * (DEVMSG_HEADER_SIZE + payloadLength) + 2;
  unsigned bound = 0;
  for (const LinkSlotState& slot : m_links) {
    const LinkWriteBound b{slot.boundMinimumMs.load(), slot.boundMsPerByte.load()};
    if (b.minimumMs != 0 || b.msPerByte != 0) bound = std::max(bound, b.ForBytes(encoded));
  }
  return bound;
}

CUSBTin::Deadline CUSBTin::CallDeadline(uint32_t payloadLength, Deadline deadline) {
  // Without a link the call ends at once (kRefused) unless a swap holds
  // the send lock for a moment.
  const unsigned bound = std::max(SendBoundMs(payloadLength), 100u);
  return std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(bound));
}

bool CUSBTin::LinkAccepting(std::string* reason) {
  boost::lock_guard<LinkMutex> links(m_linkLock);
  bool any = false;
  for (const LinkSlotState& slot : m_links) {
    if (!slot.link) continue;
    any = true;
    if (!slot.link->Accepting(reason)) return false;
  }
  if (!any && reason) *reason = "no link to the adapter";
  return any;
}

void CUSBTin::WakeBlockedSenders() {
  // The link lock only: a sender never holds it, and a swap holding it has
  // woken the senders of its slot itself.
  boost::lock_guard<LinkMutex> links(m_linkLock);
  for (LinkSlotState& slot : m_links) {
    if (slot.link) slot.link->WakeBlocked();
  }
}

HubSendResult CUSBTin::SendBuilt(DeviceMessage& msg, uint32_t command, uint32_t argument,
                                 bool tableOrder, Deadline deadline, std::string* reason) {
  std::unique_lock<SendMutex> send(m_sendLock, std::defer_lock);
  if (!send.try_lock_until(deadline)) {
    // A send ahead of this one is stuck on its link (it marks the link when
    // its own time runs out).
    if (reason)
      *reason = "another send on the link did not finish before this call's deadline (the "
                "adapter does not read)";
    return HubSendResult::kStalled;
  }
  // The slots in write order: the links not written last (in table order
  // or in reverse), then those written last.
  int order[kMaxLinkSlots];
  int count = 0;
  for (int i = 0; i < m_slotCount; ++i) {
    const int slot = tableOrder ? i : m_slotCount - 1 - i;
    if (m_links[slot].link && !m_rows[slot].writtenLast) order[count++] = slot;
  }
  for (int slot = 0; slot < m_slotCount; ++slot) {
    if (m_links[slot].link && m_rows[slot].writtenLast) order[count++] = slot;
  }
  if (count == 0) return HubSendResult::kRefused;
  BuildWrite(msg, command, argument);
  SlipFrame frame;
  if (!PopFrame(frame)) return HubSendResult::kRefused;
  const uint32_t size = static_cast<uint32_t>(frame.size());
  HubSendResult result = HubSendResult::kSent;
  for (int i = 0; i < count; ++i) {
    LinkSlotState& slot = m_links[order[i]];
    switch (slot.link->WriteBy(frame.data(), size, deadline, reason)) {
      case LinkWriteResult::kWritten:
        result = HubSendResult::kSent;
        break;
      case LinkWriteResult::kStalled:
        result = slot.interrupted ? HubSendResult::kInterrupted : HubSendResult::kStalled;
        break;
      case LinkWriteResult::kFailed:
        result = slot.interrupted ? HubSendResult::kInterrupted : HubSendResult::kLinkDown;
        break;
    }
  }
  return result;
}

bool CUSBTin::SendCommand(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                          uint32_t payloadLength, const uint8_t* payload, std::string* replyText) {
  return SendCommandEx(timeoutMs, command, argument, address, 0, 0, payloadLength, payload, replyText);
}

bool CUSBTin::SendCommandEx(uint32_t, uint32_t command, uint32_t argument, uint32_t address,
                            uint32_t param2, uint32_t param1, uint32_t payloadLength,
                            const uint8_t* payload, std::string*) {
  return SendCommandResult(command, argument, address, param2, param1, payloadLength, payload) ==
         HubSendResult::kSent;
}

HubSendResult CUSBTin::SendCommandResult(uint32_t command, uint32_t argument, uint32_t address,
                                         uint32_t param2, uint32_t param1, uint32_t payloadLength,
                                         const uint8_t* payload, Deadline deadline,
                                         std::string* reason) {
  deadline = CallDeadline(payloadLength, deadline);
  DeviceMessage msg;
  if (!NewMessage(msg, address, payloadLength, payload)) return HubSendResult::kRefused;
  msg.param1 = param1;
  msg.param2 = param2;
  return SendBuilt(msg, command, argument, false, deadline, reason);
}

bool CUSBTin::SendCommand64(uint32_t, uint32_t command, uint32_t argument, int32_t value64,
                            uint32_t address, uint32_t payloadLength, const uint8_t* payload,
                            std::string*) {
  return SendCommand64Result(command, argument, value64, address, payloadLength, payload) ==
         HubSendResult::kSent;
}

HubSendResult CUSBTin::SendCommand64Result(uint32_t command, uint32_t argument, int32_t value64,
                                           uint32_t address, uint32_t payloadLength,
                                           const uint8_t* payload, Deadline deadline,
                                           std::string* reason) {
  deadline = CallDeadline(payloadLength, deadline);
  DeviceMessage msg;
  if (!NewMessage(msg, address, payloadLength, payload)) return HubSendResult::kRefused;
  msg.param64 = static_cast<uint64_t>(static_cast<int64_t>(value64));
  return SendBuilt(msg, command, argument, false, deadline, reason);
}

bool CUSBTin::SendMessage(uint32_t, DeviceMessage* msg, uint32_t) {
  return SendMessageResult(msg) == HubSendResult::kSent;
}

HubSendResult CUSBTin::SendMessageResult(DeviceMessage* msg, Deadline deadline,
                                         std::string* reason) {
  if (!msg || msg->count > DEVMSG_MAX_PAYLOAD) return HubSendResult::kRefused;
  deadline = CallDeadline(msg->count, deadline);
  return SendBuilt(*msg, msg->command, msg->command, true, deadline, reason);
}

// ------------------------------------------------------------------ channels

CChannelRouter* CUSBTin::EnsureRouter() {
  CChannelRouter* r = m_pRouter.load();
  if (r) return r;
  boost::lock_guard<HubMutex> hub(m_hubLock);
  r = m_pRouter.load();
  if (!r) {
    r = new (std::nothrow) CChannelRouter();
    m_pRouter.store(r);
  }
  return r;
}

CChannelRouter* CUSBTin::GetRouter() { return EnsureRouter(); }

bool CUSBTin::RegisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event) {
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  CChannelRouter* r = EnsureRouter();
  return r ? r->Register(channel, event) : true;
}

bool CUSBTin::UnregisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event) {
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  CChannelRouter* r = m_pRouter.load();
  return r ? r->Unregister(channel, event) : false;
}

bool CUSBTin::PopDeviceMessage(uint32_t deviceHandle, uint32_t channel, RoutedMessage* out,
                               HANDLE* consumer) {
  if (deviceHandle != HUB_DEVICE_ESP32S3) return false;
  CChannelRouter* r = EnsureRouter();
  // Without a router there is nothing to take: false, so that the callers'
  // "pop while true" loops end.
  return r ? r->Pop(channel, out, consumer) : false;
}

void CUSBTin::Flush() {
  boost::lock_guard<HubMutex> hub(m_hubLock);
  std::string text;
  while (m_textReplies.TryPop(text)) {
  }
  // A purge may cut a frame: the link's decoder starts over inside it.
  for (LinkSlotState& slot : m_links) {
    if (slot.link) slot.link->PurgeInput();
  }
  // On every kind of link the parser starts over: a message left incomplete
  // (bytes lost on the way, or cut by the purge) must not swallow the next.
  ResetParser();
}

// ------------------------------------------------------------------ receiving

void CUSBTin::ProcessClientFrame(const SlipFrame& frame) {
  boost::lock_guard<HubMutex> hub(m_hubLock);
  CChannelRouter* router = m_pRouter.load();
  BeginFrame(frame.data(), frame.size());
  for (uint8_t b : frame) {
    if (!ParseFrameByte(b)) continue;
    RoutedMessage routed;
    std::memset(&routed, 0, sizeof routed);
    if (!PopMessage(&routed)) continue;
    if ((routed.address & 0xFFFF0000u) == HUB_DEVICE_ESP32S3 && router)
      router->Push(routed.address & 0xFFFFu, &routed);
  }
}

CHubLink* CUSBTin::LinkAt(int slot) { return m_links[slot].link; }

void CUSBTin::DrainLink(int slot) {
  size_t budget = 0;
  bool first = true;
  for (;;) {
    boost::lock_guard<HubMutex> hub(m_hubLock);
    CHubLink* link = LinkAt(slot);
    if (!link) return;
    SlipFrame frame;
    size_t queued = link->PopFrames(frame);
    if (queued == 0) return;
    if (first) {
      budget = queued;
      first = false;
    }
    ProcessClientFrame(frame);
    if (--budget == 0) return;
  }
}

void CUSBTin::ProcessSlipThread() {
  while (m_frameWorker.Running()) {
    const bool signalled = WaitForSingleObject(m_hRxEvent, 25) == WAIT_OBJECT_0;
    if (!m_frameWorker.Running()) break;
    if (signalled) ResetEvent(m_hRxEvent);
    for (int slot = 0; slot < m_slotCount; ++slot) {
      if (signalled || m_rows[slot].drainedOnPoll) DrainLink(slot);
    }
  }
}

// ------------------------------------------------------------------ packing

void CUSBTin::PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::string& out) {
  tl::PutU16(out, protocol);
  out.push_back(static_cast<char>(kind));
  tl::PutU16(out, (msg.dataSize + 24) & 0xFFFF);
  tl::PutU32(out, msg.ProtocolID);
  tl::PutU32(out, msg.RxStatus);
  tl::PutU32(out, msg.TxFlags);
  tl::PutU32(out, msg.Timestamp);
  tl::PutU32(out, msg.DataSize);
  tl::PutU32(out, msg.ExtraDataIndex);
  if (msg.data && msg.dataSize) out.append(reinterpret_cast<const char*>(msg.data), msg.dataSize);
}

void CUSBTin::PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::vector<uint8_t>& out) {
  std::string s;
  PackPassThruMsg(protocol, kind, msg, s);
  out.insert(out.end(), s.begin(), s.end());
}

void CUSBTin::PackPassThruMsgs(uint16_t protocol, uint8_t kind, uint32_t count,
                               const PassThruMsgDesc* msgs, std::string& out) {
  if (!msgs) return;
  for (uint32_t i = 0; i < count; ++i) PackPassThruMsg(protocol, kind, msgs[i], out);
}

// ------------------------------------------------------------------ text command set

void CUSBTin::SetMode(uint32_t mode) { m_mode = mode; }

void CUSBTin::SetReplyEvent(HANDLE* replyEvent) { m_phReplyEvent = replyEvent; }

void CUSBTin::SetOwner(void* owner) { m_pOwner = owner; }

size_t CUSBTin::PopListMessage(void*) { return 0; }
