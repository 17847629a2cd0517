// Pass-thru manager: settings, routing and the filter record.
#include "api/PassThruApi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>
#include <vector>

#include "api/BuildProfile.h"
#include "api/DeviceRouter.h"
#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "common/Registry.h"
#include "common/Util.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3.h"
#include "device/IdSource.h"
#include "transport/hub/USBTin.h"

namespace {

std::mutex g_apiMutex;
std::atomic<CPassThruApi*> g_api{nullptr};

std::unique_ptr<PASSTHRU_MSG> CopyMsg(const PASSTHRU_MSG* msg) {
  if (msg == nullptr) return nullptr;
  return std::unique_ptr<PASSTHRU_MSG>(new PASSTHRU_MSG(*msg));
}

}  // namespace

// ------------------------------------------------------------------ instance

CPassThruApi* CPassThruApi::GetInstance() {
  CPassThruApi* api = g_api.load(std::memory_order_acquire);
  if (api != nullptr) return api;
  std::lock_guard<std::mutex> lock(g_apiMutex);
  api = g_api.load(std::memory_order_relaxed);
  if (api == nullptr) {
    api = new CPassThruApi();
    g_api.store(api, std::memory_order_release);
  }
  return api;
}

void CPassThruApi::DeleteInstance(bool free) {
  CPassThruApi* api = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_apiMutex);
    api = free ? g_api.exchange(nullptr) : g_api.load();
  }
  if (api == nullptr) return;
  // Objects a call still holds are never freed under it.
  if (api->EndForUnload() && free) delete api;
}

bool CPassThruApi::InheritedDevice() {
  const CPassThruApi* api = g_api.load(std::memory_order_acquire);
  if (api == nullptr) return false;
  const pid_t owner = api->m_ownerPid.load();
  return owner != 0 && owner != ::getpid();
}

void CPassThruApi::MarkForkedChild() {
  CPassThruApi* api = g_api.load(std::memory_order_acquire);
  if (api != nullptr && api->m_ownerPid.load() != 0) api->m_ownerPid = kInheritedOwner;
}

bool CPassThruApi::EndForUnload() {
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::milliseconds(kUnloadWaitMs);
  std::unique_lock<std::recursive_mutex> lock(m_apiMutex);
  m_bUnloading = true;
  // An open ends within its deadline, a Close within its drains.
  if (!m_callsDone.wait_until(lock, std::max(m_openDeadline, Clock::now()) + bound,
                              [&] { return !m_bOpening && !m_bClosing; })) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_ERROR,
                                    "Unload: an open or close did not end; the device is left open");
    return false;
  }
  m_bClosing = true;  // kept: the manager serves nothing more
  CESP32_S3* device = m_pDevice;
  lock.unlock();
  if (device != nullptr) device->Shutdown();
  lock.lock();
  if (!m_callsDone.wait_for(lock, bound, [&] { return m_callsInFlight == 0; })) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_ERROR,
                                    "Unload: %u call(s) did not end; the device is left open",
                                    static_cast<unsigned>(m_callsInFlight));
    return false;
  }
  m_pTimer.reset();
  ReleaseDevices();
  m_filters.clear();
  m_filtersOffLogged.clear();
  m_dwOpenHandle = 0;
  m_ownerPid = 0;
  return true;
}

CPassThruApi::CPassThruApi() {
  DWORD enable = 0;
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "Enablefilter",
                                          enable)) {
    m_dwEnableFilter = enable;
  }
  m_dwRxWait = ReadIniWait("RxWait");
  m_dwTxWait = ReadIniWait("TxWait");
}

CPassThruApi::~CPassThruApi() {
  m_pTimer.reset();
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  FreeRetired(m_retired);
  ReleaseDevices();
  m_filters.clear();
}

DWORD CPassThruApi::ReadIniWait(const char* key) {
  CUtil* util = CUtil::GetInstance();
  const std::string file = util->GetExeFolder() + "//Passthru.ini";
  const std::string value = util->ReadIniString(file, "J2435_CFG", key);
  if (value == "Error") {
    util->WriteIni("J2435_CFG", key, "80", file, "", false);
    return 80;
  }
  return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
}

CESP32_S3* CPassThruApi::NewDeviceLink() {
  const tl::BuildProfile& profile = tl::ActiveBuildProfile();
  return new CESP32_S3(m_pHub, profile.canRx, profile.canTx);
}

void CPassThruApi::ReleaseDevices() {
  delete m_pDevice;  // its channels still use the hub while they stop
  m_pDevice = nullptr;
  m_router.Release();
  delete m_pHub;
  m_pHub = nullptr;
}

void CPassThruApi::DestroyLink() {
  // Unpublished under the lock, deleted without it (the open's own objects).
  CESP32_S3* device;
  CUSBTin* hub;
  {
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    device = m_pDevice;
    hub = m_pHub;
    m_pDevice = nullptr;
    m_pHub = nullptr;
  }
  delete device;
  if (hub != nullptr) hub->Close(2000);
  delete hub;
}

void CPassThruApi::PublishHub(CUSBTin* hub) {
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  m_pHub = hub;
}

void CPassThruApi::PublishDevice(CESP32_S3* device) {
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  m_pDevice = device;
}

// ------------------------------------------------------------------ timer

CPassThruApi::CPeriodicTimer::CPeriodicTimer(DWORD periodMs) : m_dwPeriod(periodMs) {
  m_worker.Start([this] { Run(); });
}

CPassThruApi::CPeriodicTimer::~CPeriodicTimer() { m_worker.Stop(); }

void CPassThruApi::CPeriodicTimer::Run() {
  while (m_worker.WaitFor(std::chrono::milliseconds(m_dwPeriod))) {
    // The timer's callback does nothing.
  }
}

bool CPassThruApi::SetPeriodicTimer(DWORD periodMs) {
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  m_pTimer.reset();
  if (periodMs != 0) m_pTimer.reset(new CPeriodicTimer(periodMs));
  return m_pTimer != nullptr;
}

// ------------------------------------------------------------------ routing

// The manager's lock guards only its own state (hub, device link, handles,
// filter record). A routed call takes it briefly to pick the device and to
// count itself in; the adapter waits run on the device link and its
// channels without it, so calls on other channels, reads and Close go on.
// Close ends every wait in progress (the device link's shutdown), waits
// until the calls in flight have left, and only then frees the objects.
// The stub does nothing and is served under the lock.

CPassThruApi::CRoute::CRoute(CPassThruApi& api, DWORD id) : m_api(api) {
  std::unique_lock<std::recursive_mutex> lock(api.m_apiMutex);
  CDeviceRouter::State state;
  state.opening = api.m_bOpening;
  state.closing = api.m_bClosing;
  state.hub = api.m_pHub != nullptr;
  state.device = api.m_pDevice;
  m_pDevice = &api.m_router.Find(id, state, m_link);
  switch (m_pDevice->HoldOfCall()) {
    case CRoutedDevice::Hold::kCounted:
      ++api.m_callsInFlight;
      m_bCounted = true;
      break;
    case CRoutedDevice::Hold::kUnderLock:
      m_lock = std::move(lock);
      break;
    case CRoutedDevice::Hold::kNone:
      break;
  }
}

CPassThruApi::CRoute::~CRoute() {
  if (!m_bCounted) return;
  std::vector<std::pair<CESP32_S3*, CUSBTin*>> retired;
  {
    std::lock_guard<std::recursive_mutex> lock(m_api.m_apiMutex);
    --m_api.m_callsInFlight;
    if (m_api.m_callsInFlight == 0) retired.swap(m_api.m_retired);
    m_api.m_callsDone.notify_all();
  }
  FreeRetired(retired);
}

void CPassThruApi::FreeRetired(std::vector<std::pair<CESP32_S3*, CUSBTin*>>& retired) {
  for (auto& item : retired) {
    delete item.first;
    delete item.second;
  }
  retired.clear();
}

bool CPassThruApi::IsOpenDevice(DWORD handle) {
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  return !m_bOpening && m_dwOpenHandle != 0 && handle == m_dwOpenHandle && !m_bClosing;
}

long CPassThruApi::Close(DWORD handle) {
  std::unique_lock<std::recursive_mutex> lock(m_apiMutex);
  if (m_bOpening || m_dwOpenHandle == 0 || handle != m_dwOpenHandle || m_bClosing) {
    return ERR_INVALID_DEVICE_ID;
  }
  m_bClosing = true;
  CESP32_S3* device = handle == tl::kDeviceESP32S3 ? m_pDevice : nullptr;
  lock.unlock();
  // Ends the waits of calls in flight and lets each channel's transmit
  // thread finish what was accepted; the objects stay until the calls have
  // left.
  if (device != nullptr) device->Shutdown();
  lock.lock();
  // Their waits have ended: what is left is a send within its bound. Close
  // keeps its own bound: past it, the last call to leave frees the objects.
  if (m_callsDone.wait_for(lock, std::chrono::milliseconds(kCloseCallsWaitMs),
                           [&] { return m_callsInFlight == 0; })) {
    if (handle == tl::kDeviceESP32S3) {
      delete m_pDevice;
      m_pDevice = nullptr;
    }
    delete m_pHub;
  } else {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "Close: %u call(s) still leaving; they free the device",
                                    static_cast<unsigned>(m_callsInFlight));
    m_retired.emplace_back(handle == tl::kDeviceESP32S3 ? m_pDevice : nullptr, m_pHub);
    if (handle == tl::kDeviceESP32S3) m_pDevice = nullptr;
  }
  m_pHub = nullptr;
  // Filters end with the device.
  m_filters.clear();
  m_filtersOffLogged.clear();
  m_dwOpenHandle = 0;
  m_ownerPid = 0;
  m_bClosing = false;
  m_callsDone.notify_all();
  return STATUS_NOERROR;
}

long CPassThruApi::Connect(DWORD handle, DWORD ProtocolID, DWORD BaudRate, DWORD Flags,
                           DWORD& ChannelID) {
  bool openDevice = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    openDevice = !m_bOpening && m_dwOpenHandle != 0 && handle == m_dwOpenHandle;
    if (openDevice && !m_bClosing && m_pHub != nullptr &&
        DeviceType(handle) == tl::kDeviceESP32S3 && m_pDevice == nullptr) {
      m_pDevice = NewDeviceLink();
    }
  }
  long result = ERR_NOT_SUPPORTED;
  if (DeviceType(handle) == tl::kDeviceFPGA) {
    // The stub device: created on the hub by its first connect, never
    // replaced; it does nothing, so it runs under the lock.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    if (!m_bClosing && m_pHub != nullptr) {
      result = m_router.ConnectStub(m_pHub, ProtocolID, BaudRate, Flags, m_dwLastChannelID);
    }
  } else if (openDevice) {
    CRoute route(*this, handle);
    if (CESP32_S3* device = route.Link()) {
      DWORD channel = 0;
      result = device->PassThruConnect(ProtocolID, BaudRate, Flags, channel);
      if (result == STATUS_NOERROR) {
        std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
        m_dwLastChannelID = channel | tl::kDeviceESP32S3;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  ChannelID = m_dwLastChannelID;
  return result;
}

long CPassThruApi::Disconnect(DWORD ChannelID) {
  CRoute route(*this, ChannelID);
  const long result = route->Disconnect(ChannelID, m_dwLastChannelID);
  if (result == STATUS_NOERROR) ForgetFilters(ChannelID);
  return result;
}

void CPassThruApi::ForgetFilters(DWORD ChannelID) {
  std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
  m_filtersOffLogged.erase(ChannelID);
  for (auto it = m_filters.begin(); it != m_filters.end();) {
    if (it->second.channel == ChannelID) {
      it = m_filters.erase(it);
    } else {
      ++it;
    }
  }
}

long CPassThruApi::ReadMsgs(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                            DWORD Timeout) {
  CRoute route(*this, ChannelID);
  return route->Read(ChannelID, pMsg, requested, count, Timeout);
}

long CPassThruApi::WriteMsgs(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs,
                             DWORD Timeout, DWORD* pSent) {
  if (pSent) *pSent = 0;
  CRoute route(*this, ChannelID);
  return route->Write(ChannelID, pMsg, NumMsgs, Timeout, pSent);
}

long CPassThruApi::StartMsgFilter(DWORD ChannelID, DWORD FilterType, const PASSTHRU_MSG* pMask,
                                  const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                                  DWORD* pFilterID) {
  CRoute route(*this, ChannelID);
  if (!route->HasChannel(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  // Filtering switched off: nothing reaches the adapter, but the
  // application gets a FilterID that its StopMsgFilter takes, and the log
  // says once per channel why its filters do nothing.
  const bool off = m_dwEnableFilter == 0;
  DWORD filterId;
  {
    // The id is reserved in the record while the adapter is asked.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    std::set<uint32_t> taken;
    for (const auto& item : m_filters) taken.insert(static_cast<uint32_t>(item.first & 0xFFFFFFFFu));
    filterId = tl::NewIdentifier(taken);
    FilterEntry entry;
    entry.channel = ChannelID;
    entry.mask = CopyMsg(pMask);
    entry.pattern = CopyMsg(pPattern);
    entry.flowControl = CopyMsg(pFlowControl);
    entry.off = off;
    m_filters[(static_cast<uint64_t>(FilterType) << 32) | filterId] = std::move(entry);
    if (off && m_filtersOffLogged.insert(ChannelID).second) {
      CFileLogMsg::GetInstance()->Log(
          CFileLogMsg::LEVEL_INFO,
          "PassThruStartMsgFilter: filters are off (Enablefilter is 0): channel %X receives every "
          "frame and its filters are not sent to the adapter",
          static_cast<unsigned>(ChannelID));
    }
  }
  if (pFilterID) *pFilterID = filterId;
  if (off) return STATUS_NOERROR;
  DWORD deviceId = filterId;
  const long result =
      route->StartFilter(ChannelID, FilterType, pMask, pPattern, pFlowControl, &deviceId);
  if (result != STATUS_NOERROR) {
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    m_filters.erase((static_cast<uint64_t>(FilterType) << 32) | filterId);
  }
  return result;
}

long CPassThruApi::StopMsgFilter(DWORD ChannelID, DWORD FilterID) {
  CRoute route(*this, ChannelID);
  if (!route->HasChannel(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  {
    // Only a filter of this channel is stopped.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    auto it = m_filters.begin();
    for (; it != m_filters.end(); ++it) {
      if ((it->first & 0xFFFFFFFFu) == FilterID && it->second.channel == ChannelID) break;
    }
    if (it == m_filters.end()) return STATUS_NOERROR;
    if (it->second.off) {
      // Never started on the adapter: nothing to stop there.
      m_filters.erase(it);
      return STATUS_NOERROR;
    }
  }
  const long result = route->StopFilter(ChannelID, FilterID);
  if (result == STATUS_NOERROR) {
    // Forgotten once stopped; a filter that is still running keeps its
    // record, so that it can be stopped again.
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
      if ((it->first & 0xFFFFFFFFu) == FilterID && it->second.channel == ChannelID) {
        m_filters.erase(it);
        break;
      }
    }
  }
  return result;
}

long CPassThruApi::StartPeriodicMsg(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                                    DWORD TimeInterval) {
  CRoute route(*this, ChannelID);
  return route->StartPeriodic(ChannelID, pMsg, MsgID, TimeInterval);
}

long CPassThruApi::StopPeriodicMsg(DWORD ChannelID, DWORD MsgID) {
  CRoute route(*this, ChannelID);
  return route->StopPeriodic(ChannelID, MsgID);
}

long CPassThruApi::Ioctl(DWORD ChannelID, DWORD IoctlID, void* pInput, void* pOutput) {
  CRoute route(*this, ChannelID);
  const long result = route->Ioctl(ChannelID, IoctlID, pInput, pOutput);
  if (IoctlID == CLEAR_MSG_FILTERS && route.Link() != nullptr) {
    // Only the filters the channel stopped are forgotten; one still running
    // can be stopped again with PassThruStopMsgFilter.
    // The channel is asked without the manager's lock.
    std::set<DWORD> ids;
    {
      std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
      for (const auto& item : m_filters) {
        if (item.second.channel == ChannelID) ids.insert(static_cast<DWORD>(item.first & 0xFFFFFFFFu));
      }
    }
    std::set<DWORD> running;
    for (DWORD id : ids) {
      if (route->HoldsFilter(ChannelID, id)) running.insert(id);
    }
    std::lock_guard<std::recursive_mutex> lock(m_apiMutex);
    for (auto it = m_filters.begin(); it != m_filters.end();) {
      const DWORD filterId = static_cast<DWORD>(it->first & 0xFFFFFFFFu);
      if (it->second.channel == ChannelID && ids.count(filterId) != 0 &&
          running.count(filterId) == 0) {
        it = m_filters.erase(it);
      } else {
        ++it;
      }
    }
  }
  return result;
}

bool CPassThruApi::GetLastError(std::string& text) {
  CRoute route(*this, tl::kDeviceESP32S3);
  return route->GetLastError(text);
}

std::string CPassThruApi::ReadVersion() {
  std::vector<std::string> pieces;
  CUtil::GetInstance()->SplitText(m_strVersion, ",", pieces);
  return pieces.empty() ? std::string() : pieces[0];
}

std::string CPassThruApi::FormatIPv4(DWORD address) {
  char text[512];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>((address >> 24) & 0xFF),
                static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                static_cast<int>(address & 0xFF));
  return text;
}
