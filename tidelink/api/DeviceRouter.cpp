// The manager's routing and the answers of its three device types.
#include "api/DeviceRouter.h"

#include "device/CH32v307.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3.h"
#include "device/StubDevice.h"

namespace {
// Strips the device type and keeps the ProtocolID the device object picks its channel by; for
// example, 0xF0020006 gives 0x0006.
DWORD LowHalf(DWORD id) { return id & 0xFFFFu; }
}  // namespace

// ------------------------------------------------------------------ absent

long CRoutedDevice::Disconnect(DWORD, const DWORD&) { return ERR_INVALID_CHANNEL_ID; }

// An absent device has no channel to read, so count and pMsg are left as the caller set them.
long CRoutedDevice::Read(DWORD, PASSTHRU_MSG*, DWORD&, DWORD&, DWORD) {
  return ERR_INVALID_CHANNEL_ID;
}

long CRoutedDevice::Write(DWORD, const PASSTHRU_MSG*, DWORD, DWORD, DWORD*) {
  return ERR_INVALID_CHANNEL_ID;
}

bool CRoutedDevice::HasChannel(DWORD) { return false; }

long CRoutedDevice::StartFilter(DWORD, DWORD, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                const PASSTHRU_MSG*, DWORD*) {
  return ERR_INVALID_CHANNEL_ID;
}

long CRoutedDevice::StopFilter(DWORD, DWORD) { return ERR_INVALID_CHANNEL_ID; }

bool CRoutedDevice::HoldsFilter(DWORD, DWORD) { return false; }

long CRoutedDevice::StartPeriodic(DWORD, const PASSTHRU_MSG*, DWORD&, DWORD) {
  return ERR_NOT_SUPPORTED;
}

long CRoutedDevice::StopPeriodic(DWORD, DWORD) { return ERR_NOT_SUPPORTED; }

long CRoutedDevice::Ioctl(DWORD, DWORD, void*, void*) { return ERR_INVALID_CHANNEL_ID; }

// A false result means the manager has no device text to report.
bool CRoutedDevice::GetLastError(std::string&) { return false; }

// A device type the router has no object for (unknown, or the stub or
// CH32V307 object not there).
class CDeviceRouter::CForeignRoute : public CRoutedDevice {};

// The device link's type while no link serves it: no periodic messages
// either, as no channel exists.
class CDeviceRouter::CAbsentLinkRoute : public CRoutedDevice {
 public:
  // The device link's own type, with no link behind it, refuses periodic messages by channel as
  // well, instead of the base's ERR_NOT_SUPPORTED.
  long StartPeriodic(DWORD, const PASSTHRU_MSG*, DWORD&, DWORD) override {
    return ERR_INVALID_CHANNEL_ID;
  }
  long StopPeriodic(DWORD, DWORD) override { return ERR_INVALID_CHANNEL_ID; }
};

// ------------------------------------------------------------------ stub

// The stub does nothing; its calls run under the manager's lock. It has no
// filters; a read is answered through its connect (nothing read).
class CDeviceRouter::CStubRoute : public CRoutedDevice {
 public:
  // Binds to the router's m_pStub pointer itself, not its value, so a stub created later by
  // ConnectStub or cleared by Release is seen without rebuilding this route.
  explicit CStubRoute(CStubDevice*& stub) : m_stub(stub) {}
  Hold HoldOfCall() const override { return Hold::kUnderLock; }

  long Disconnect(DWORD ChannelID, const DWORD& lastChannelID) override {
    // A ChannelID whose low half is 0 disconnects stub channel 0; any other disconnects the low
    // half of the manager's last ChannelID, not the one passed. For example, ChannelID 0xF0030005
    // with lastChannelID 0xF0030003 disconnects channel 3.
    const DWORD channel = LowHalf(ChannelID) == 0 ? 0 : LowHalf(lastChannelID);
    return m_stub->PassThruDisconnect(channel, 1000);
  }
  long Read(DWORD ChannelID, PASSTHRU_MSG*, DWORD&, DWORD& count, DWORD) override {
    DWORD channel = 0;
    count = 0;
    // The read is served by the stub's connect on the ProtocolID with zero baud rate and flags;
    // the channel it returns is dropped and count stays 0, so only the connect's result reaches
    // the caller.
    return m_stub->PassThruConnect(LowHalf(ChannelID), 0, 0, channel);
  }
  long Write(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
             DWORD* pSent) override {
    // pSent is updated after each message, so it ends at NumMsgs; with a null pMsg nothing is
    // sent, pSent is untouched and STATUS_NOERROR is still returned.
    for (DWORD i = 0; pMsg != nullptr && i < NumMsgs; ++i) {
      m_stub->SendpassthruMsg(LowHalf(ChannelID), &pMsg[i], Timeout);
      if (pSent) *pSent = i + 1;
    }
    return STATUS_NOERROR;
  }
  // The stub's operation: 0, nothing done.
  long Ioctl(DWORD, DWORD, void*, void*) override { return STATUS_NOERROR; }

 private:
  CStubDevice*& m_stub;
};

// ------------------------------------------------------------------ CH32V307

// The CH32V307 object reads, writes and answers ioctls; its calls are
// counted in like the device link's.
class CDeviceRouter::CCH32Route : public CRoutedDevice {
 public:
  // Binds to the router's m_pCH32 pointer itself, so an object handed in through SetCH32 is used
  // without rebuilding this route.
  explicit CCH32Route(CH32v307*& device) : m_device(device) {}
  Hold HoldOfCall() const override { return Hold::kCounted; }

  long Read(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
            DWORD Timeout) override {
    // count is zeroed first, so a receive that delivers nothing reports zero messages.
    count = 0;
    return m_device->ReceivepassthruMsg(LowHalf(ChannelID), pMsg, requested, count, Timeout);
  }
  long Write(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
             DWORD*) override {
    return m_device->SendpassthruMsg(LowHalf(ChannelID), NumMsgs, pMsg, Timeout);
  }
  long Ioctl(DWORD, DWORD IoctlID, void* pInput, void* pOutput) override {
    // The adapter's answer (if any) is in pOutput; the result is not used
    // (the result of an existing CH32V307 object, kept).
    m_device->DeviceIoctl(IoctlID, static_cast<const char*>(pInput), static_cast<char*>(pOutput));
    return STATUS_NOERROR;
  }

 private:
  CH32v307*& m_device;
};

// ------------------------------------------------------------------ device link

long CLinkRoute::Disconnect(DWORD ChannelID, const DWORD&) {
  // lastChannelID plays no part here; the device link disconnects the channel of this ProtocolID
  // with a 2000 ms time-out.
  return m_pDevice->PassThruDisconnect(LowHalf(ChannelID), 2000);
}

long CLinkRoute::Read(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                      DWORD Timeout) {
  const DWORD protocol = LowHalf(ChannelID);
  if (protocol == tl::kChannelAdapter) return STATUS_NOERROR;  // nothing to read there
  // The shared_ptr keeps the channel object alive through the wait below; no channel for this
  // ProtocolID answers ERR_INVALID_CHANNEL_ID.
  std::shared_ptr<CDeviceChannel> channel = m_pDevice->GetChannel(protocol);
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  // The channel object stays alive through its reference even if it is
  // disconnected meanwhile (its shutdown ends the wait).
  return channel->ReceivepassthruMsg(pMsg, &requested, &count, Timeout);
}

long CLinkRoute::Write(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                       DWORD* pSent) {
  return m_pDevice->SendpassthruMsg(LowHalf(ChannelID), NumMsgs, pMsg, Timeout, pSent);
}

bool CLinkRoute::HasChannel(DWORD ChannelID) { return m_pDevice->HasChannel(LowHalf(ChannelID)); }

long CLinkRoute::StartFilter(DWORD ChannelID, DWORD FilterType, const PASSTHRU_MSG* pMask,
                             const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                             DWORD* pFilterID) {
  return m_pDevice->PassThruStartMsgFilter(LowHalf(ChannelID), FilterType, pMask, pPattern,
                                           pFlowControl, pFilterID);
}

long CLinkRoute::StopFilter(DWORD ChannelID, DWORD FilterID) {
  return m_pDevice->PassThruStopMsgFilter(LowHalf(ChannelID), FilterID);
}

bool CLinkRoute::HoldsFilter(DWORD ChannelID, DWORD FilterID) {
  return m_pDevice->HoldsFilter(LowHalf(ChannelID), FilterID);
}

long CLinkRoute::StartPeriodic(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                               DWORD TimeInterval) {
  DWORD id = 0;
  // The ID goes through a local that starts at 0, so MsgID is written even on failure: 0 when the
  // device leaves it untouched.
  const long result = m_pDevice->PassThruStartPeriodicMsg(LowHalf(ChannelID), pMsg, id,
                                                          TimeInterval);
  MsgID = id;
  return result;
}

long CLinkRoute::StopPeriodic(DWORD ChannelID, DWORD MsgID) {
  return m_pDevice->PassThruStopPeriodicMsg(LowHalf(ChannelID), MsgID);
}

long CLinkRoute::Ioctl(DWORD ChannelID, DWORD IoctlID, void* pInput, void* pOutput) {
  // Every ioctl through the link waits at most 10000 ms for the adapter, whatever the IoctlID.
  return m_pDevice->PassThruIoctl(LowHalf(ChannelID), IoctlID, pInput, pOutput, 10000);
}

bool CLinkRoute::GetLastError(std::string& text) { return m_pDevice->GetLastError(text); }

// ------------------------------------------------------------------ router

CDeviceRouter::CDeviceRouter()
    : m_pStubRoute(new CStubRoute(m_pStub)),
      m_pCH32Route(new CCH32Route(m_pCH32)),
      m_pForeign(new CForeignRoute),
      m_pAbsentLink(new CAbsentLinkRoute) {}

// Deletes the stub and the CH32V307 object; the four route objects go with their unique_ptrs.
CDeviceRouter::~CDeviceRouter() { Release(); }

CRoutedDevice& CDeviceRouter::Find(DWORD id, const State& state, CLinkRoute& link) {
  switch (DeviceType(id)) {
    case tl::kDeviceESP32S3:
      // The device link serves only when no open or close is running, a hub exists and the device
      // pointer is set; otherwise the caller gets the absent-link answers.
      if (state.opening || state.closing || !state.hub || state.device == nullptr) {
        return *m_pAbsentLink;
      }
      // The caller's link object is overwritten with a route to the current device and returned,
      // so the caller must keep it alive for as long as it uses the result.
      link = CLinkRoute(state.device);
      return link;
    case tl::kDeviceFPGA:
      // The stub still serves while an open or close runs; it needs only a hub and a stub object.
      if (state.hub && m_pStub != nullptr) return *m_pStubRoute;
      return *m_pForeign;
    case tl::kDeviceCH32:
      // Unlike the stub, the CH32V307 object is not served while a close runs.
      if (!state.closing && state.hub && m_pCH32 != nullptr) return *m_pCH32Route;
      return *m_pForeign;
    // Any other upper half, for example 0xF0040001, gets the foreign answers.
    default:
      return *m_pForeign;
  }
}

long CDeviceRouter::ConnectStub(CUSBTin* hub, DWORD ProtocolID, DWORD BaudRate, DWORD Flags,
                                DWORD& lastChannelID) {
  // The first connect creates the stub on the hub it is given; later connects reuse that stub even
  // when called with another hub.
  if (m_pStub == nullptr) m_pStub = new CStubDevice(hub);
  DWORD channel = 0;
  const long result = m_pStub->PassThruConnect(ProtocolID, BaudRate, Flags, channel);
  // The stub's channel is tagged with its device type; for example, channel 2 gives ChannelID
  // 0xF0030002.
  if (result == STATUS_NOERROR) lastChannelID = channel | tl::kDeviceFPGA;
  return result;
}

// Nulling both pointers lets Find fall back to the foreign answers and lets ConnectStub create a
// fresh stub; a second call deletes nothing.
void CDeviceRouter::Release() {
  delete m_pStub;
  m_pStub = nullptr;
  delete m_pCH32;
  m_pCH32 = nullptr;
}
