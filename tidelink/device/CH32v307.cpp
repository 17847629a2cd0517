#include "device/CH32v307.h"

#include <algorithm>
#include <cstring>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "device/DeviceProtocol.h"
#include "transport/hub/USBTin.h"

CH32v307::CH32v307(CUSBTin* hub)
    : m_hReplyEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_pHub(nullptr) {
  AttachHub(hub, false);
  if (m_pHub) m_pHub->Flush();
  StartRxThread();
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
  if (m_pHub) {
    m_pHub->SetOwner(nullptr);
    m_pHub->Close(2000);
    m_pHub->Flush();
  }
  StopRxThread();
  if (m_bOwnsHub) delete m_pHub;
  m_pHub = nullptr;
  if (m_hReplyEvent) CloseHandle(m_hReplyEvent);
}

void CH32v307::AttachHub(CUSBTin* hub, bool owned) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pReplies) m_pReplies->Close();
  if (m_pHub) m_pHub->SetOwner(nullptr);
  if (m_bOwnsHub) delete m_pHub;
  m_pHub = hub;
  m_bOwnsHub = owned;
  m_pLink.reset(new CHubDeviceLink(hub));
  m_pReplies.reset(new CReplyPath(m_pLink.get()));
  if (m_pHub) m_pHub->SetOwner(&m_hReplyEvent);
}

void CH32v307::StartRxThread() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pRxThread) return;
  m_bRun = true;
  m_pRxThread = new boost::thread(CRxH32v307ThreadAdapter(this));
}

void CH32v307::StopRxThread() {
  boost::thread* thread;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    thread = m_pRxThread;
    m_pRxThread = nullptr;
    m_bRun = false;
    if (m_hReplyEvent) SetEvent(m_hReplyEvent);
  }
  if (thread) {
    thread->join();
    delete thread;
  }
}

bool CH32v307::Open() {
  CUSBTin* hub = new CUSBTin();
  if (!hub->Open("None", "None", 1002)) {
    delete hub;
    return false;
  }
  StopRxThread();
  AttachHub(hub, true);
  StartRxThread();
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
  return (id >= 0x4001 && id <= 0x4006) || (id >= 0x5001 && id <= 0x5008) ||
         (id >= 0x6001 && id <= 0x6003) || id == 0x6005;
}

namespace {

bool CarriesReplyText(uint32_t command) {
  return command == 0x4004 || command == 0x5004 || command == 0x6003;
}

void WriteOutput(char* pOutput, size_t outputSize, const std::string& text) {
  if (pOutput == nullptr || outputSize == 0) return;
  const std::string b64 = CrcUtil::GetInstance()->base64_encode(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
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
  if (payload && pInput != nullptr) request.payload = CrcUtil::GetInstance()->base64_decode(pInput);
  if (request.payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  CReplyPath* replies;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pHub == nullptr) return ERR_FAILED;
    replies = m_pReplies.get();
  }
  DeviceReply reply;
  switch (replies->Transact(request, waitMs, reply)) {
    case CReplyPath::kReply:
      break;
    case CReplyPath::kTimeout:
      return ERR_TIMEOUT;
    default:
      return ERR_FAILED;
  }
  if (reply.tag == tl::kTagFail) {
    WriteOutput(pOutput, outputSize, reply.hasText ? reply.text : std::string("Unkonow Error"));
  } else if (reply.hasText) {
    WriteOutput(pOutput, outputSize, reply.text);
  }
  return STATUS_NOERROR;
}

void CH32v307::HandleMessage(const DeviceMessage& msg) {
  const uint32_t n = std::min<uint32_t>(std::min(msg.count, msg.length), DEVMSG_MAX_PAYLOAD);
  DeviceReply reply;
  reply.tag = msg.tag;
  reply.command = msg.command;
  reply.argument = msg.argument;
  if (msg.tag == tl::kTagOkay) {
    reply.hasText = CarriesReplyText(msg.command) && n > 0;
  } else if (msg.tag == tl::kTagFail) {
    reply.hasText = n > 0;
  } else {
    return;
  }
  if (reply.hasText) reply.text.assign(reinterpret_cast<const char*>(msg.payload), n);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pReplies) m_pReplies->Offer(reply);
}

void CH32v307::ProcessRxThread() {
  std::unique_ptr<DeviceMessage> msg(new DeviceMessage);
  while (m_bRun) {
    WaitForSingleObject(m_hReplyEvent, 100);
    if (!m_bRun) break;
    ResetEvent(m_hReplyEvent);
    CUSBTin* hub;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      hub = m_pHub;
    }
    if (hub == nullptr) continue;
    std::memset(msg.get(), 0, sizeof(DeviceMessage));
    while (m_bRun && hub->PopListMessage(msg.get()) != 0) {
      HandleMessage(*msg);
      std::memset(msg.get(), 0, sizeof(DeviceMessage));
    }
  }
  CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "CISO15765Channel::ProcessRxThread:%s",
                                  "RxThread Terminated");
}
