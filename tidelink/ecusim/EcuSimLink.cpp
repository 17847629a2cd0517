/*
 * Puts the ECU-simulation responder's link on a transport hub. Each call forwards to the hub for
 * one fixed device and router channel 5. When the hub is null, Listen, Unlisten, Flush and
 * CloseTransport do nothing and Pop and Send return false.
 */
#include "ecusim/EcuSimLink.h"

#include "transport/USBTin.h"

namespace {

constexpr uint32_t kDevice = 0xF0020000;
constexpr uint32_t kChannel = 5;

class CHubEcuSimLink : public IEcuSimLink {
 public:
  explicit CHubEcuSimLink(CUSBTin* hub) : m_pHub(hub) {}
  void Listen(HANDLE* event) override {
    if (m_pHub) m_pHub->RegisterListener(kDevice, kChannel, event);
  }
  void Unlisten(HANDLE* event) override {
    if (m_pHub) m_pHub->UnregisterListener(kDevice, kChannel, event);
  }
  bool Pop(RoutedMessage* out, HANDLE* consumer) override {
    return m_pHub != nullptr && m_pHub->PopDeviceMessage(kDevice, kChannel, out, consumer);
  }
  bool Send(uint32_t command, uint32_t argument, uint32_t channel, const uint8_t* payload,
            uint32_t length) override {
    // The channel is passed through as the caller gives it, not the fixed channel the link listens
    // on.
    return m_pHub != nullptr &&
           m_pHub->SendCommand(0, command, argument, channel, length, payload, nullptr);
  }
  void Flush() override {
    if (m_pHub) m_pHub->Flush();
  }
  void CloseTransport() override {
    if (m_pHub) m_pHub->Close();
  }

 private:
  CUSBTin* m_pHub;
};

}  // namespace

// The link never deletes the hub, so the caller keeps it alive for as long as the returned link is
// used.
std::unique_ptr<IEcuSimLink> MakeHubEcuSimLink(CUSBTin* hub) {
  return std::unique_ptr<IEcuSimLink>(new CHubEcuSimLink(hub));
}
