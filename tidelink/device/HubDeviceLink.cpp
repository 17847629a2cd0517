// The device link's way to the adapter over the transport hub.
#include "device/DeviceLink.h"

#include <cstring>
#include <memory>

#include "device/DeviceProtocol.h"
#include "device/router/ChannelRouter.h"
#include "transport/hub/USBTin.h"

// Checks run in a fixed order: without a hub the result is kLinkDown, and a payload above
// tl::kMaxPayload is kRefused, both before the hub is touched. Otherwise the request takes one of
// three hub calls: a whole DeviceMessage record when wholeRecord is set, the 64-bit command form
// when hasParam64 is set, or the plain command form. Every hub call gets the same deadline and
// writes its reason into out.reason.
SendOutcome CHubDeviceLink::Send(const DeviceRequest& r, Deadline deadline) {
  SendOutcome out;
  if (m_pHub == nullptr) {
    out.result = HubSendResult::kLinkDown;
    out.reason = "no link to the adapter";
    return out;
  }
  // This is the only kRefused that Send hands back, because a refusal from the hub itself is
  // turned into kLinkDown further down.
  if (r.payload.size() > tl::kMaxPayload) {
    out.result = HubSendResult::kRefused;
    out.reason = "request above 4128 bytes not sent";
    return out;
  }
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(r.payload.data());
  const uint32_t length = static_cast<uint32_t>(r.payload.size());
  if (r.wholeRecord) {
    std::unique_ptr<DeviceMessage> msg(new DeviceMessage());
    // The record is zeroed first, so every field not set below, and every payload byte past
    // length, goes out as 0.
    std::memset(msg.get(), 0, sizeof(DeviceMessage));
    msg->count = length;
    // An empty payload skips the copy; count is then 0.
    if (length) std::memcpy(msg->payload, payload, length);
    msg->command = r.command;
    msg->argument = r.argument;
    msg->address = r.address;
    msg->param1 = r.param1;
    msg->param2 = r.param2;
    msg->param64 = r.value64;
    out.result = m_pHub->SendMessageResult(msg.get(), deadline, &out.reason);
  } else if (r.hasParam64) {
    out.result = m_pHub->SendCommand64Result(r.command, r.argument, r.param64, r.address, length,
                                             payload, deadline, &out.reason);
  } else {
    out.result = m_pHub->SendCommandResult(r.command, r.argument, r.address, r.param2, r.param1,
                                           length, payload, deadline, &out.reason);
  }
  // The length was checked above: the hub refuses only for want of a link.
  if (out.result == HubSendResult::kRefused) {
    out.result = HubSendResult::kLinkDown;
    if (out.reason.empty()) out.reason = "no link to the adapter";
  }
  // A sent request never carries a reason, so callers can read a non-empty reason as a failure
  // text.
  if (out.result == HubSendResult::kSent) out.reason.clear();
  return out;
}

bool CHubDeviceLink::Accepting(std::string* reason) {
  if (m_pHub == nullptr) {
    if (reason) *reason = "no link to the adapter";
    return false;
  }
  return m_pHub->LinkAccepting(reason);
}

void CHubDeviceLink::WakeBlocked() {
  if (m_pHub != nullptr) m_pHub->WakeBlockedSenders();
}

// Without a hub the bound of one send is 0 ms.
unsigned CHubDeviceLink::SendBoundMs(uint32_t payloadLength) {
  return m_pHub != nullptr ? m_pHub->SendBoundMs(payloadLength) : 0;
}

bool CHubDeviceLink::IsUp() { return m_pHub != nullptr && m_pHub->IsLinkOpen(); }

bool CHubDeviceLink::Listen(uint32_t channel, HANDLE* event) {
  return m_pHub != nullptr && m_pHub->RegisterListener(tl::kDeviceESP32S3, channel, event);
}

void CHubDeviceLink::Unlisten(uint32_t channel, HANDLE* event) {
  if (m_pHub != nullptr) m_pHub->UnregisterListener(tl::kDeviceESP32S3, channel, event);
}

bool CHubDeviceLink::Pop(uint32_t channel, RoutedMessage* out, HANDLE* consumer) {
  return m_pHub != nullptr && m_pHub->PopDeviceMessage(tl::kDeviceESP32S3, channel, out, consumer);
}

void CHubDeviceLink::Flush() {
  if (m_pHub != nullptr) m_pHub->Flush();
}

// Does nothing when there is no hub or the hub has no router; otherwise each listed channel is
// served in the order given.
void CHubDeviceLink::Serve(const std::vector<uint32_t>& channels) {
  CChannelRouter* router = m_pHub != nullptr ? m_pHub->GetRouter() : nullptr;
  if (router == nullptr) return;
  for (uint32_t channel : channels) router->Serve(channel);
}
