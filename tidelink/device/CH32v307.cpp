#include "device/CH32v307.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "device/DeviceProtocol.h"
#include "transport/USBTin.h"

CH32v307::CH32v307(CUSBTin* hub)
    : m_hReplyEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_pHub(hub),
      m_hAnswerEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (m_pHub) {
    m_pHub->SetOwner(&m_hReplyEvent);
    m_pHub->Flush();
  }
  StartRxThread();
}

CH32v307::~CH32v307() {
  if (m_pHub) {
    m_pHub->SetOwner(nullptr);
    m_pHub->Close(2000);
    m_pHub->Flush();
  }
  StopRxThread();
  if (m_bOwnsHub) delete m_pHub;
  m_pHub = nullptr;
  if (m_hReplyEvent) CloseHandle(m_hReplyEvent);
  if (m_hAnswerEvent) CloseHandle(m_hAnswerEvent);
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
  std::unique_ptr<CUSBTin> hub(new CUSBTin());
  if (!hub->Open("None", "None", 1002)) return false;
  StopRxThread();
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pHub) m_pHub->SetOwner(nullptr);
    if (m_bOwnsHub) delete m_pHub;
    m_pHub = hub.release();
    m_bOwnsHub = true;
    m_pHub->SetOwner(&m_hReplyEvent);
  }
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
  std::string data;
  if (payload && pInput != nullptr) data = CrcUtil::GetInstance()->base64_decode(pInput);
  if (data.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  if (m_pHub == nullptr) return ERR_FAILED;
  ResetEvent(m_hAnswerEvent);
  if (!m_pHub->SendCommand(waitMs, IoctlID, 0, tl::kChannelAdapter, static_cast<uint32_t>(data.size()),
                           reinterpret_cast<const uint8_t*>(data.data()))) {
    return ERR_FAILED;
  }
  if (WaitForSingleObject(m_hAnswerEvent, waitMs) != WAIT_OBJECT_0) return ERR_TIMEOUT;
  std::string text;
  if (m_replies.Pop(text) || m_errors.Pop(text)) WriteOutput(pOutput, outputSize, text);
  return STATUS_NOERROR;
}

void CH32v307::HandleMessage(const DeviceMessage& msg) {
  const uint32_t n = std::min<uint32_t>(std::min(msg.count, msg.length), DEVMSG_MAX_PAYLOAD);
  const std::string text(reinterpret_cast<const char*>(msg.payload), n);
  if (msg.tag == tl::kTagOkay) {
    if ((msg.command == 0x4004 || msg.command == 0x5004 || msg.command == 0x6003) && n > 0) {
      m_replies.Push(text);
    }
  } else if (msg.tag == tl::kTagFail) {
    m_errors.Push(n > 0 ? text : std::string("Unkonow Error"));
  } else {
    return;
  }
  SetEvent(m_hAnswerEvent);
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
