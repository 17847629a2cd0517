// Device link of the CH32V307 adapter: vendor ioctls and their replies.
#include "device/CH32v307.h"

#include <algorithm>
#include <cstring>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "device/DeviceProtocol.h"
#include "device/ReplyText.h"
#include "transport/hub/USBTin.h"

namespace {

// The device link of the CH32V307 adapter: requests go out over the hub;
// received messages come from the hub's message list, whose arrivals set
// the hub's owner event.
class CHubListLink : public CHubDeviceLink {
 public:
  using CHubDeviceLink::CHubDeviceLink;

  bool Listen(uint32_t, HANDLE* event) override {
    if (Hub() == nullptr) return false;
    // Ignores the channel id and registers the given event as the hub's owner.
    Hub()->SetOwner(event);
    return true;
  }
  void Unlisten(uint32_t, HANDLE*) override {
    if (Hub() != nullptr) Hub()->SetOwner(nullptr);
  }
  bool Pop(uint32_t, RoutedMessage* out, HANDLE*) override {
    if (Hub() == nullptr) return false;
    // The whole RoutedMessage is zeroed before the hub fills only its DeviceMessage part, so the
    // remaining fields read as zero.
    std::memset(out, 0, sizeof(RoutedMessage));
    return Hub()->PopListMessage(static_cast<DeviceMessage*>(out)) != 0;
  }
};

}  // namespace

// m_pHub starts null and m_bOwnsHub false, so AttachHub has nothing to delete here. The first
// receiver flushes the hub.
CH32v307::CH32v307(CUSBTin* hub) : m_pHub(nullptr) {
  AttachHub(hub, false);
  StartReceiver(true);
}

CH32v307::~CH32v307() {
  // Closed outside the lock: a waiting ioctl may still be inside the send,
  // where a reply is offered under the lock.
  CReplyPath* replies;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    replies = m_pReplies.get();
  }
  if (replies) replies->Close();
  // Teardown order: the receiver leaves, the hub is closed and flushed, the receive thread is
  // joined, and an owned hub is deleted last, after nothing uses it.
  if (m_pReceiver) m_pReceiver->Leave();
  if (m_pHub) {
    m_pHub->Close(2000);
    m_pHub->Flush();
  }
  StopReceiver();
  if (m_bOwnsHub) delete m_pHub;
  m_pHub = nullptr;
}

void CH32v307::AttachHub(CUSBTin* hub, bool owned) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The old reply path is closed before the old hub is deleted and before the link and path are
  // replaced.
  if (m_pReplies) m_pReplies->Close();
  if (m_bOwnsHub) delete m_pHub;
  m_pHub = hub;
  m_bOwnsHub = owned;
  m_pLink.reset(new CHubListLink(hub));
  m_pReplies.reset(new CReplyPath(m_pLink.get()));
}

void CH32v307::StartReceiver(bool flush) {
  // No hub: the thread runs and receives nothing.
  m_pReceiver.reset(
      new CChannelReceiver(m_pHub != nullptr ? m_pLink.get() : nullptr, tl::kChannelAdapter, flush));
  m_bRun = true;
  m_pReceiver->Start([this](const RoutedMessage& m) { HandleMessage(m); }, [] {
    CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "CISO15765Channel::ProcessRxThread:%s",
                                    "RxThread Terminated");
  });
}

void CH32v307::StopReceiver() {
  // Cleared first, so IsRunning reports stopped while the thread is being joined.
  m_bRun = false;
  if (!m_pReceiver) return;
  m_pReceiver->Leave();
  m_pReceiver->Stop();
  m_pReceiver.reset();
}

bool CH32v307::Open() {
  CUSBTin* hub = new CUSBTin();
  // The new hub is opened before anything is torn down, so a failed open leaves the current hub,
  // link and receiver as they were.
  if (!hub->Open("None", "None", 1002)) {
    delete hub;
    return false;
  }
  // The old receive thread is joined before AttachHub can delete an owned hub it uses. The new
  // receiver starts without a flush.
  StopReceiver();
  AttachHub(hub, true);
  StartReceiver(false);
  return true;
}

long CH32v307::ReceivepassthruMsg(DWORD, PASSTHRU_MSG*, DWORD&, DWORD&, DWORD) {
  return ERR_BUFFER_EMPTY;
}

long CH32v307::SendpassthruMsg(DWORD, DWORD, const PASSTHRU_MSG*, DWORD) { return STATUS_NOERROR; }

bool CH32v307::IsVendorIoctl(DWORD id, bool& payload, bool& payloadRequired) {
  payload = false;
  payloadRequired = false;
  switch (id) {
    // These eight ids carry a payload and refuse a null input. 0x5001 carries a payload only when
    // one is given.
    case 0x4004: case 0x4006: case 0x5002: case 0x5004: case 0x5005:
    case 0x6001: case 0x6002: case 0x6003:
      payload = payloadRequired = true;
      return true;
    case 0x5001:
      payload = true;
      return true;
    default:
      break;
  }
  // The remaining ids in these ranges, such as 0x4001 or 0x6005, are vendor commands without a
  // payload. 0x6004 and 0x5009 fall outside and give false.
  return (id >= 0x4001 && id <= 0x4006) || (id >= 0x5001 && id <= 0x5008) ||
         (id >= 0x6001 && id <= 0x6003) || id == 0x6005;
}

namespace {

void WriteOutput(char* pOutput, size_t outputSize, const std::string& text) {
  if (pOutput == nullptr || outputSize == 0) return;
  const std::string b64 = CrcUtil::GetInstance()->base64_encode(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The output is cut to outputSize - 1 base64 characters plus the NUL. A 10-byte text encodes to
  // 16 characters, and with outputSize 8 it becomes 7 characters and a NUL.
  const size_t n = std::min(b64.size(), outputSize - 1);
  std::memcpy(pOutput, b64.data(), n);
  pOutput[n] = '\0';
}

}  // namespace

long CH32v307::DeviceIoctl(DWORD IoctlID, const char* pInput, char* pOutput, size_t outputSize,
                           DWORD waitMs) {
  bool payload, required;
  if (!IsVendorIoctl(IoctlID, payload, required)) return ERR_NOT_SUPPORTED;
  if (required && pInput == nullptr) return ERR_NULL_PARAMETER;
  DeviceRequest request;
  request.command = IoctlID;
  request.address = tl::kChannelAdapter;
  // Decoding happens before the size check, so an oversize payload is rejected before anything is
  // sent.
  if (payload && pInput != nullptr) request.payload = CrcUtil::GetInstance()->base64_decode(pInput);
  if (request.payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  CReplyPath* replies;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The pointer is taken under the lock, but Transact runs without it, so HandleMessage can take
    // the lock and offer the reply while this call waits.
    if (m_pHub == nullptr) return ERR_FAILED;
    replies = m_pReplies.get();
  }
  DeviceReply reply;
  // Only kReply leads to a result. Any outcome other than kReply or kTimeout gives ERR_FAILED.
  switch (replies->Transact(request, waitMs, reply)) {
    case CReplyPath::kReply:
      break;
    case CReplyPath::kTimeout:
      return ERR_TIMEOUT;
    default:
      return ERR_FAILED;
  }
  // A FAIL always has its text (its own or the unknown-error text); an OKAY
  // only for the commands that carry one.
  if (reply.hasText) WriteOutput(pOutput, outputSize, reply.text);
  return STATUS_NOERROR;
}

void CH32v307::HandleMessage(const DeviceMessage& msg) {
  // Only OKAY and FAIL messages are replies; other tags are dropped.
  if (msg.tag != tl::kTagOkay && msg.tag != tl::kTagFail) return;
  // The payload length is the smaller of count and length, capped at DEVMSG_MAX_PAYLOAD: count 10
  // with length 6 uses 6 bytes.
  const uint32_t n = std::min<uint32_t>(std::min(msg.count, msg.length), DEVMSG_MAX_PAYLOAD);
  const DeviceReply reply =
      CReplyPath::ReplyOf(msg.tag, msg.command, msg.argument, msg.payload, n, &tl::kCh32ReplyTexts);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Offered under the same lock that guards replacement of the reply path in AttachHub.
  if (m_pReplies) m_pReplies->Offer(reply);
}
