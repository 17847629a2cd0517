// Vendor ioctls on the adapter channel (ChannelID 0xF002F001).
//
// Each IoctlID becomes one device command whose command number is the
// IoctlID; the input is the payload as base64 text and the adapter's reply
// comes back into pOutput as base64 text.
#include <cstring>
#include <mutex>

#include "common/CrcUtil.h"
#include "device/ESP32_S3.h"

namespace {

enum class IoctlKind {
  Unknown,        // not a vendor ioctl: ERR_NOT_SUPPORTED, nothing sent
  Payload,        // decoded input as payload; NULL input sends nothing and waits
  PayloadNeeded,  // decoded input as payload; NULL input gives ERR_INVALID_MSG
  InputNeeded,    // no payload, but a NULL input gives ERR_INVALID_MSG
  NoPayload,      // no payload, input not looked at
  ArgumentWord,   // first two decoded bytes as argument, no payload
  ArgumentWordPayload,  // the same, the rest of the bytes as payload
  EventList,      // answered from the device link's event list
};

IoctlKind Classify(DWORD id) {
  switch (id) {
    case 0xA004:
    case FW_COMMAND:
    case 0xA103:
    case 0xA106:
    case SEND_DEVICE_KEY:
    case SET_NETWORK_MODE:
    case 0xF5001:
    case 0xF5002:
    case 0xF600C:
    case SET_SIM_ISO14229_LOG:
      return IoctlKind::Payload;
    case FW_CHUNK:
      return IoctlKind::PayloadNeeded;
    case 0xA007:
      return IoctlKind::InputNeeded;
    case 0xA008:
      return IoctlKind::EventList;
    case 0xA101:
    case READ_DEVICE_INFO:
    case 0xA105:
      return IoctlKind::NoPayload;
    case 0xF5003:
      return IoctlKind::ArgumentWord;
    case 0xF5004:
      return IoctlKind::ArgumentWordPayload;
    default:
      break;
  }
  // SET_WIFI_SSID .. SET_SUBNET and the two after them.
  if (id >= SET_WIFI_SSID && id <= 0xF1007) return IoctlKind::Payload;
  if (id >= 0xF1008 && id <= 0xF100E) return IoctlKind::NoPayload;
  // SET_MQTT_SERVER .. SET_MQTT_PASSWORD and the ids after them.
  if (id >= SET_MQTT_SERVER && id <= 0xF103F) return IoctlKind::Payload;
  // SET_SIM_ISO15765_LOG .. SET_SIM_CAN_RX_PIN and the ids after them.
  if (id >= SET_SIM_ISO15765_LOG && id <= 0xF600A) return IoctlKind::Payload;
  return IoctlKind::Unknown;
}

}  // namespace

long CESP32_S3::DeviceIoctl(DWORD IoctlID, const char* pInput, char* pOutput, DWORD timeoutMs) {
  const IoctlKind kind = Classify(IoctlID);
  if (kind == IoctlKind::Unknown) return ERR_NOT_SUPPORTED;

  if (kind == IoctlKind::EventList) {
    std::lock_guard<std::recursive_mutex> lock(m_eventListMutex);
    if (m_eventList.empty()) return STATUS_NOERROR;
    tl::WriteBase64(pOutput, m_eventList.front());
    m_eventList.pop_front();
    return ERR_NOT_SUPPORTED;
  }
  if ((kind == IoctlKind::PayloadNeeded || kind == IoctlKind::InputNeeded) && pInput == nullptr) {
    return ERR_INVALID_MSG;
  }

  uint32_t argument = 0;
  std::string payload;
  bool send = true;
  if (pInput == nullptr) {
    // Commands that carry the input go out only with one; without it the
    // call still waits for an answer.
    send = kind == IoctlKind::NoPayload || kind == IoctlKind::InputNeeded;
  } else if (kind != IoctlKind::NoPayload && kind != IoctlKind::InputNeeded) {
    const std::string decoded = CrcUtil::GetInstance()->base64_decode(pInput);
    if (kind == IoctlKind::ArgumentWord || kind == IoctlKind::ArgumentWordPayload) {
      if (decoded.size() > 0) argument = static_cast<uint8_t>(decoded[0]);
      if (decoded.size() > 1) argument |= static_cast<uint32_t>(static_cast<uint8_t>(decoded[1])) << 8;
      if (kind == IoctlKind::ArgumentWordPayload && decoded.size() > 2) payload = decoded.substr(2);
    } else {
      payload = decoded;
    }
  }
  if (payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;

  DeviceReply reply;
  const long result = AdapterCommand(IoctlID, argument, payload, timeoutMs, reply, send);
  if (result == ERR_FAILED && reply.tag == tl::kTagFail) {
    tl::WriteBase64(pOutput, reply.text);
    m_deviceTexts.Push(reply.text);
    return ERR_FAILED;
  }
  if (result != STATUS_NOERROR) return result;
  if (reply.hasText) tl::WriteBase64(pOutput, reply.text);
  return STATUS_NOERROR;
}
