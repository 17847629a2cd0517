// ESP32-S3 device link: channel dispatch, repetition, adapter channel.
#include "device/ESP32_S3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/ReasonTexts.h"
#include "device/ChannelFactory.h"
#include "device/ReplyText.h"
#include "transport/hub/USBTin.h"

namespace {

// Repeats a call up to four tries while its result asks for it: the
// results in `stops` end the repetition, every other result (and always
// the damaged-frame report 0xFFF0) leads to another try.
//
// A damaged-frame report (0xFFF0) ends the repetition too: the reply path
// has already sent the request that got it again, up to four times in all,
// and repeating the whole call would repeat requests the adapter accepted.
// A link that is down ends it as well: nothing can go out.
template <typename F>
long Repeat(F call, std::initializer_list<long> stops, int tries = CESP32_S3::kMaxTries) {
  long result = STATUS_NOERROR;
  for (int i = 0; i < tries; ++i) {
    result = call();
    if (result == tl::kStatusCrcError || result == ERR_DEVICE_NOT_CONNECTED ||
        std::find(stops.begin(), stops.end(), result) != stops.end()) {
      break;
    }
  }
  return result;
}

}  // namespace

CESP32_S3::CESP32_S3(CUSBTin* hub, WORD canRx, WORD canTx)
    : m_wCanRx(canRx), m_wCanTx(canTx), m_pLink(nullptr) {
  if (hub != nullptr) {
    m_hubLink.reset(new CHubDeviceLink(hub));
    m_pLink = m_hubLink.get();
  }
  Init();
}

CESP32_S3::CESP32_S3(CDeviceLink* link, WORD canRx, WORD canTx)
    : m_wCanRx(canRx), m_wCanTx(canTx), m_pLink(link) {
  Init();
}

void CESP32_S3::Init() {
  m_replies.reset(new CReplyPath(m_pLink, &tl::kAdapterReplyTexts));
  StartReceiving(true);
}

CESP32_S3::~CESP32_S3() {
  Shutdown();
  m_pLink = nullptr;
  m_hubLink.reset();
  delete m_pOwnHub;
  m_pOwnHub = nullptr;
}

void CESP32_S3::Shutdown() {
  std::call_once(m_shutdownOnce, [this] {
    // Sends waiting for a stalled link to take bytes end first (the link is
    // then not accepting until it drains), so that nothing below waits for
    // them.
    if (m_pLink != nullptr) m_pLink->WakeBlocked();
    // A vendor command in progress ends now; the channels then finish what
    // they accepted and stop, in the channel table's shutdown order (CAN,
    // ISO 15765, J1939, ECU simulation, ISO 9141), each leaving the router
    // while the hub exists.
    m_replies->Close();
    // The connect mutex is not taken: a disconnect in progress on another
    // thread ends when its channel shuts down, instead of holding this up.
    std::map<DWORD, std::shared_ptr<CDeviceChannel>> channels;
    {
      std::lock_guard<std::mutex> lock(m_channelMutex);
      m_bShutdown = true;
      channels.swap(m_channels);
    }
    for (const ChannelRow& row : ChannelRows()) {
      auto it = channels.find(row.protocolId);
      if (it != channels.end()) {
        it->second->Shutdown();
        channels.erase(it);
      }
    }
    for (auto& item : channels) item.second->Shutdown();
    channels.clear();
    m_receiver->Leave();
    m_receiver->Stop();
  });
}

void CESP32_S3::StartReceiving(bool flush) {
  // The router serves what the channel rows name before anyone listens.
  if (m_pLink != nullptr) m_pLink->Serve(ServedRouterChannels());
  m_receiver.reset(new CChannelReceiver(m_pLink, tl::kChannelAdapter, flush));
  m_receiver->Start([this](const RoutedMessage& m) { HandleAdapterMessage(m); });
}

// ------------------------------------------------------------------ receive thread

void CESP32_S3::HandleAdapterMessage(const RoutedMessage& m) {
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    m_replies->OfferMessage(m);
  } else if (m.tag == tl::kTagWrte) {
    // A device text is kept for PassThruGetLastError; it never answers
    // a waiting request.
    if (m.command == tl::kCmdDeviceText && length > 0)
      m_deviceTexts.Push(std::string(reinterpret_cast<const char*>(m.payload), length));
  }
}

long CESP32_S3::AdapterCommand(uint32_t command, uint32_t argument, const std::string& payload,
                               DWORD timeoutMs, DeviceReply& reply, bool send) {
  if (payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  if (!send) return ERR_NULL_PARAMETER;
  DeviceRequest request;
  request.command = command;
  request.argument = argument;
  request.address = tl::kChannelAdapter;
  request.payload = payload;
  // The wait for the turn (other threads' commands) counts in the time.
  return m_replies->CallWithin(request, timeoutMs, &reply);
}

// ------------------------------------------------------------------ channels

std::shared_ptr<CDeviceChannel> CESP32_S3::GetChannel(DWORD channel) {
  std::lock_guard<std::mutex> lock(m_channelMutex);
  auto it = m_channels.find(channel);
  return it == m_channels.end() ? nullptr : it->second;
}

bool CESP32_S3::HasChannel(DWORD channel) {
  return channel == tl::kChannelAdapter || GetChannel(channel) != nullptr;
}

long CESP32_S3::PassThruConnect(DWORD ProtocolID, DWORD BaudRate, DWORD Flags, DWORD& channel) {
  // Connects and disconnects of one device do not interleave.
  std::lock_guard<std::mutex> connect(m_connectMutex);
  {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (m_bShutdown) return ERR_DEVICE_NOT_CONNECTED;
  }
  if (m_pLink == nullptr || !m_pLink->IsUp()) return ERR_DEVICE_NOT_CONNECTED;
  if (ProtocolID == tl::kChannelAdapter) {
    channel = ProtocolID;
    return STATUS_NOERROR;
  }
  // CAN_CH1 would reconfigure the CAN port on other pins behind the CAN
  // channel's back; it is refused before anything is created or sent.
  if (ProtocolID == tl::kChannelCANCH1) return ERR_NOT_SUPPORTED;
  if (GetChannel(ProtocolID) != nullptr) {
    // The same rate and flags give the same channel; others would report a
    // state the bus does not have.
    const long same = RefuseOtherSettings(ProtocolID, BaudRate, Flags);
    if (same != STATUS_NOERROR) return same;
    bool unsure = false;
    std::shared_ptr<CDeviceChannel> object;
    {
      std::lock_guard<std::mutex> lock(m_channelMutex);
      unsure = m_portUnsure.count(ProtocolID) != 0;
      auto it = m_channels.find(ProtocolID);
      if (it != m_channels.end()) object = it->second;
    }
    if (unsure && object && object->ConnectsOnCreation()) {
      // Its Disconnect timed out: the adapter may have closed the port
      // although its answer was lost. The channel sends configure and open
      // again, and keeps its ChannelID.
      const long again = Repeat(
          [&] { return object->PassThruConnect(BaudRate, Flags, m_wCanRx, m_wCanTx); },
          {STATUS_NOERROR, ERR_FAILED});
      if (again != STATUS_NOERROR) return again;
      std::lock_guard<std::mutex> lock(m_channelMutex);
      m_portUnsure.erase(ProtocolID);
    }
    channel = ProtocolID;
    return STATUS_NOERROR;
  }
  long inUse = RefuseHeldPort(ProtocolID);
  if (inUse == STATUS_NOERROR) inUse = RefusePinsAtOtherRate(ProtocolID, BaudRate);
  if (inUse != STATUS_NOERROR) return inUse;
  // A row added since (AddChannelRow) is served before its channel listens.
  m_pLink->Serve(ServedRouterChannels());
  std::shared_ptr<CDeviceChannel> object = CreateDeviceChannel(ProtocolID, m_pLink, m_wCanRx, m_wCanTx);
  if (!object) return ERR_NOT_SUPPORTED;
  long result = STATUS_NOERROR;
  if (object->ConnectsOnCreation()) {
    result = Repeat([&] { return object->PassThruConnect(BaudRate, Flags, m_wCanRx, m_wCanTx); },
                    {STATUS_NOERROR, ERR_FAILED});
  }
  if (result != STATUS_NOERROR) {
    // The adapter's reason outlives the discarded channel.
    for (std::string text; object->GetLastError(text);) m_connectTexts.Push(text);
    object->Shutdown();
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (!m_bShutdown) {
      m_channels[ProtocolID] = object;
      m_settings[ProtocolID] = std::make_pair(BaudRate, Flags);
      object.reset();
    }
  }
  if (object) {
    // The device shut down meanwhile: the new channel goes with it.
    object->Shutdown();
    return ERR_DEVICE_NOT_CONNECTED;
  }
  channel = ProtocolID;
  return STATUS_NOERROR;
}

long CESP32_S3::RefuseHeldPort(DWORD ProtocolID) {
  const DWORD port = AdapterPortOf(ProtocolID);
  if (port == 0) return STATUS_NOERROR;
  std::lock_guard<std::mutex> lock(m_channelMutex);
  for (const auto& item : m_channels) {
    if (item.first == ProtocolID || AdapterPortOf(item.first) != port) continue;
    m_connectTexts.Push(tl::reason::PortHeld(ChannelName(item.first), item.first));
    return ERR_CHANNEL_IN_USE;
  }
  return STATUS_NOERROR;
}

long CESP32_S3::RefuseOtherSettings(DWORD ProtocolID, DWORD BaudRate, DWORD Flags) {
  std::pair<DWORD, DWORD> settings;
  {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    auto it = m_settings.find(ProtocolID);
    if (it == m_settings.end()) return STATUS_NOERROR;
    settings = it->second;
  }
  if (settings.first == BaudRate && settings.second == Flags) return STATUS_NOERROR;
  m_connectTexts.Push(tl::reason::ConnectedOtherwise(settings.first, settings.second));
  return ERR_CHANNEL_IN_USE;
}

long CESP32_S3::RefusePinsAtOtherRate(DWORD ProtocolID, DWORD BaudRate) {
  ChannelRow row;
  if (!FindChannelRow(ProtocolID, &row) || !row.usesCanPins) return STATUS_NOERROR;
  std::lock_guard<std::mutex> lock(m_channelMutex);
  for (const auto& item : m_settings) {
    if (item.first == ProtocolID || item.second.first == BaudRate) continue;
    ChannelRow other;
    if (!FindChannelRow(item.first, &other) || !other.usesCanPins) continue;
    // One CAN controller drives the pins: one rate for every channel.
    m_connectTexts.Push(tl::reason::CanPinsAtRate(item.second.first, other.name));
    return ERR_CHANNEL_IN_USE;
  }
  return STATUS_NOERROR;
}

long CESP32_S3::PassThruDisconnect(DWORD channel, DWORD timeoutMs) {
  if (channel == tl::kChannelAdapter) return STATUS_NOERROR;
  // Sends waiting for a stalled link end first, before the connect lock and
  // the channel's drain, which would otherwise wait for them.
  if (GetChannel(channel) && m_pLink != nullptr) m_pLink->WakeBlocked();
  std::lock_guard<std::mutex> connect(m_connectMutex);
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  // A close command that got no answer in time is not sent again: the
  // adapter is not answering, and each try would add its whole wait (the
  // bound of a Disconnect is one drain and one wait, see ESP32_S3_CAN.h).
  const long result = Repeat([&] { return object->PassThruDisconnect(timeoutMs); },
                             {STATUS_NOERROR, ERR_FAILED, ERR_TIMEOUT});
  if (result == ERR_TIMEOUT) {
    // The close may have been carried out with its answer lost.
    std::lock_guard<std::mutex> lock(m_channelMutex);
    m_portUnsure.insert(channel);
  }
  if (result == STATUS_NOERROR) {
    std::map<DWORD, std::shared_ptr<CDeviceChannel>> others;
    {
      std::lock_guard<std::mutex> lock(m_channelMutex);
      m_channels.erase(channel);
      m_settings.erase(channel);
      m_portUnsure.erase(channel);
      if (object->ClosesTransport()) others = m_channels;
    }
    // The transport goes with this channel: the others stop first, so none
    // of their senders is left using it.
    for (auto& item : others) item.second->Shutdown();
    object->Shutdown();
    if (object->ClosesTransport() && m_hubLink) {
      m_hubLink->Hub()->Close();
      m_hubLink->Hub()->Flush();
    }
  }
  return result;
}

long CESP32_S3::ReceivepassthruMsg(DWORD channel, PASSTHRU_MSG* pMsg, DWORD& requested,
                                   DWORD& count, DWORD Timeout) {
  if (channel == tl::kChannelAdapter) return STATUS_NOERROR;
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  return object->ReceivepassthruMsg(pMsg, &requested, &count, Timeout);
}

long CESP32_S3::SendpassthruMsg(DWORD channel, DWORD NumMsgs, const PASSTHRU_MSG* pMsg,
                                DWORD Timeout, DWORD* pSent) {
  if (pSent) *pSent = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  // A write the channel cannot do at all is not tried again.
  const std::initializer_list<long> stops = {STATUS_NOERROR, ERR_FAILED, ERR_TIMEOUT,
                                             ERR_NOT_SUPPORTED, ERR_INVALID_MSG};
  if (channel == tl::kChannelAdapter) {
    for (DWORD i = 0; i < NumMsgs; ++i) {
      const long result = Repeat([&] { return SendDeviceMsg(channel, &pMsg[i], Timeout); }, stops);
      if (result != STATUS_NOERROR) return result;
      if (pSent) *pSent = i + 1;
    }
    return STATUS_NOERROR;
  }
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  if (object->TakesWholeArray()) {
    return Repeat([&] { return object->SendpassthruMsg(pMsg, NumMsgs, Timeout, pSent); }, stops);
  }
  // Channels that take one message a call: each message is sent once, in
  // order, and the first failure ends the write.
  for (DWORD i = 0; i < NumMsgs; ++i) {
    DWORD accepted = 0;
    const long result =
        Repeat([&] { return object->SendpassthruMsg(&pMsg[i], 1, Timeout, &accepted); }, stops);
    if (result != STATUS_NOERROR) return result;
    if (pSent) *pSent = i + 1;
  }
  return STATUS_NOERROR;
}

long CESP32_S3::PassThruStartMsgFilter(DWORD channel, DWORD FilterType, const PASSTHRU_MSG* pMask,
                                       const PASSTHRU_MSG* pPattern,
                                       const PASSTHRU_MSG* pFlowControl, DWORD* pFilterID) {
  if (channel == tl::kChannelAdapter) return ERR_NOT_SUPPORTED;
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  // A filter that got no answer in time is not sent again: the channel has
  // already removed it, and another try would only add to the wait.
  return Repeat(
      [&] {
        return object->PassThruStartMsgFilter(FilterType, pMask, pPattern, pFlowControl,
                                              pFilterID);
      },
      {STATUS_NOERROR, ERR_FAILED, ERR_TIMEOUT});
}

long CESP32_S3::PassThruStopMsgFilter(DWORD channel, DWORD FilterID) {
  if (channel == tl::kChannelAdapter) return ERR_NOT_SUPPORTED;
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  return Repeat([&] { return object->PassThruStopMsgFilter(FilterID); },
                {STATUS_NOERROR, ERR_FAILED});
}

long CESP32_S3::PassThruStartPeriodicMsg(DWORD channel, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                                         DWORD TimeInterval) {
  if (channel == tl::kChannelAdapter) return ERR_NOT_SUPPORTED;
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  const std::initializer_list<long> stops = {STATUS_NOERROR, ERR_FAILED, ERR_TIMEOUT};
  if (object->HasPeriodicMessages()) {
    DWORD id = 0;
    const long result =
        Repeat([&] { return object->PassThruStartPeriodicMsg(pMsg, &id, TimeInterval); }, stops);
    if (result == STATUS_NOERROR) MsgID = id;
    return result;
  }
  // A channel without periodic messages of its own starts none: nothing is
  // sent or stored (writing the message once would act, then report no
  // message running). The arguments are checked as on the other channels.
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (TimeInterval < 5 || TimeInterval > 65535) return ERR_INVALID_TIME_INTERVAL;
  return ERR_NOT_SUPPORTED;
}

long CESP32_S3::PassThruStopPeriodicMsg(DWORD channel, DWORD MsgID) {
  if (channel == tl::kChannelAdapter) return ERR_NOT_SUPPORTED;
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  // Such a channel started no message, so there is none of this MsgID.
  if (!object->HasPeriodicMessages()) return ERR_INVALID_MSG_ID;
  return Repeat([&] { return object->PassThruStopPeriodicMsg(MsgID); },
                {STATUS_NOERROR, ERR_FAILED, ERR_TIMEOUT});
}

long CESP32_S3::PassThruIoctl(DWORD channel, DWORD IoctlID, void* pInput, void* pOutput,
                              DWORD timeoutMs) {
  // Results that another try cannot change end the repetition too.
  const std::initializer_list<long> stops = {STATUS_NOERROR,    ERR_FAILED,         ERR_TIMEOUT,
                                             ERR_NOT_SUPPORTED, ERR_INVALID_IOCTL_ID,
                                             ERR_NULL_PARAMETER};
  if (channel == tl::kChannelAdapter) {
    return Repeat(
        [&] {
          return DeviceIoctl(IoctlID, static_cast<const char*>(pInput),
                             static_cast<char*>(pOutput), timeoutMs);
        },
        stops);
  }
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  if (!object) return ERR_INVALID_CHANNEL_ID;
  return Repeat([&] { return object->PassThruIoctl(IoctlID, pInput, pOutput, timeoutMs); }, stops,
                object->RepeatsIoctl() ? kMaxTries : 1);
}

bool CESP32_S3::HoldsFilter(DWORD channel, DWORD FilterID) {
  std::shared_ptr<CDeviceChannel> object = GetChannel(channel);
  return object && object->HoldsFilter(FilterID);
}

long CESP32_S3::SendDeviceMsg(DWORD channel, const PASSTHRU_MSG* pMsg, DWORD Timeout) {
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (pMsg->DataSize > tl::kMaxPayload) return ERR_INVALID_MSG;
  DeviceRequest request;
  request.command = tl::kCmdSimTableEntry;
  request.argument = static_cast<uint32_t>(pMsg->TxFlags);
  request.address = tl::kChannelAdapter;
  request.payload.assign(reinterpret_cast<const char*>(pMsg->Data), pMsg->DataSize);
  DeviceReply reply;
  const long result = m_replies->Call(request, Timeout, &reply);
  // A table entry that got no answer in time was not stored.
  if (result == ERR_TIMEOUT) return ERR_FAILED;
  if (result == ERR_FAILED && reply.tag == tl::kTagFail) m_deviceTexts.Push(reply.text);
  return result;
}

bool CESP32_S3::GetLastError(std::string& text) {
  // The reason of a refused or failed connect comes first: the channels'
  // queues may hold older texts (the CAN channel keeps its reply texts).
  if (m_connectTexts.Pop(text)) return true;
  std::string channelText;
  bool haveChannelText = false;
  for (const ChannelRow& row : ChannelRows()) {
    if (!row.reportsLastError) continue;
    std::shared_ptr<CDeviceChannel> object = GetChannel(row.protocolId);
    std::string t;
    if (object && object->GetLastError(t)) {
      channelText = t;
      haveChannelText = true;
    }
  }
  std::string deviceText;
  const bool haveDeviceText = m_deviceTexts.Pop(deviceText);
  if (haveChannelText) {
    text = channelText;
  } else if (haveDeviceText) {
    text = deviceText;
  }
  return haveChannelText || haveDeviceText;
}

// ------------------------------------------------------------------ unused operations

long CESP32_S3::SendA006(DWORD address, const std::string& payload) {
  if (payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  DeviceRequest request;
  request.command = 0xA006;
  request.address = address;
  request.payload = payload;
  const long result = m_replies->Call(request, 5000);
  return result == ERR_TIMEOUT ? ERR_FAILED : result;
}

long CESP32_S3::SendA005(DWORD address) {
  DeviceRequest request;
  request.command = 0xA005;
  request.address = address;
  const long result = m_replies->Call(request, 5000);
  return result == ERR_TIMEOUT ? ERR_FAILED : result;
}

bool CESP32_S3::Open(const std::string& interfaceKind) {
  if (m_pLink != nullptr) return false;
  CUSBTin* hub = new CUSBTin();
  if (!hub->Open(interfaceKind, "None", 1002)) {
    delete hub;
    return false;
  }
  // Stop the idle receive side, bind the new hub, then receive on it.
  m_receiver->Leave();
  m_receiver->Stop();
  m_pOwnHub = hub;
  m_hubLink.reset(new CHubDeviceLink(hub));
  m_pLink = m_hubLink.get();
  m_replies.reset(new CReplyPath(m_pLink, &tl::kAdapterReplyTexts));
  StartReceiving(false);
  return true;
}
