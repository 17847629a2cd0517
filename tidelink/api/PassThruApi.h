// The pass-thru manager: the one process-wide object behind the fourteen
// J2534 exports.
//
// It owns the transport hub and the device link, keeps the library's few
// settings and the record of started filters, serialises the application's
// calls with one recursive mutex and hands every call to the device object
// its device handle or ChannelID names (CDeviceRouter, DeviceRouter.h).
#pragma once

#include <platform/winapi.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/DeviceRouter.h"
#include "common/Worker.h"
#include "j2534.h"

class CUSBTin;
class CESP32_S3;
class CPassThruApiTestAccess;

class CPassThruApi {
 public:
  // Copies of the messages given to PassThruStartMsgFilter.
  struct FilterEntry {
    DWORD channel = 0;  // the ChannelID the filter belongs to
    std::unique_ptr<PASSTHRU_MSG> mask;
    std::unique_ptr<PASSTHRU_MSG> pattern;
    std::unique_ptr<PASSTHRU_MSG> flowControl;
    // Taken while Enablefilter was 0: nothing was started on the adapter,
    // and its stop sends nothing either.
    bool off = false;
  };

  static CPassThruApi* GetInstance();
  // The library's unload: ends the manager's work (EndForUnload) and, when
  // `free` is set (the application unloads the library), deletes it. At
  // process exit (`free` clear) the manager stays, closed: another thread
  // may still be inside a call, which then fails at once. Called once, from
  // the unload only.
  static void DeleteInstance(bool free = true);

  // True in a process that holds a copy of a device another process opened
  // (or was opening): a child forked while the device was open. None of
  // the library's threads runs there and its locks may have been taken at
  // the fork, so every export answers ERR_DEVICE_NOT_CONNECTED at once and
  // the unload releases nothing; the device stays the parent's. Takes no
  // lock; any thread.
  static bool InheritedDevice();
  // The child's side of a fork (pthread_atfork): marks a device the parent
  // held as inherited. Async-signal-safe.
  static void MarkForkedChild();

  // Closes whatever is open as PassThruClose does, on any thread, whatever
  // the application did: waits for an open or a Close in progress to end
  // (at most kUnloadWaitMs after the open's deadline, or kUnloadWaitMs),
  // then shuts the device link down (calls in progress end, the channels
  // drain and close their ports), waits at most kUnloadWaitMs for the calls
  // in flight to leave and deletes the device link and the hub, so that no
  // thread of the library runs afterwards. From then on no open starts and
  // every call fails. False, with the objects left as they are (logged),
  // when an open, a Close or a call did not end within its bound.
  bool EndForUnload();
  static constexpr long kUnloadWaitMs = 10000;
  // How long PassThruClose waits for the calls in flight once the device
  // link shut down (their waits have ended; a send may still take its
  // bound). Past it, the last call to leave frees the device link and hub.
  static constexpr long kCloseCallsWaitMs = 1000;

  // Device open and the seed/key handshake (DeviceOpen.cpp). A failed open
  // says why (OpenFailed): the port that could not be opened, the key
  // library, the registry store, the seed, a device already open.
  long Open(const std::string& name, const std::string& text, uint16_t port, DWORD& handle);
  // The reason of a failed PassThruOpen on the calling thread: the text for
  // PassThruGetLastError (a fallback: a text the call noted itself, as a
  // refused CA file, comes first), and a log line "PassThruOpen failed: "
  // with detail (the reason when empty). Any thread, during the open.
  static void OpenFailed(const std::string& reason, const std::string& detail = std::string());
  long Close(DWORD handle);
  long Connect(DWORD handle, DWORD ProtocolID, DWORD BaudRate, DWORD Flags, DWORD& ChannelID);
  long Disconnect(DWORD ChannelID);
  // count receives the number of messages that the channel reports; the
  // read waits its Timeout whatever other threads are doing.
  long ReadMsgs(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                DWORD Timeout);
  // *pSent receives the number of messages handed over.
  long WriteMsgs(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                 DWORD* pSent = nullptr);
  // Writes a new FilterID to *pFilterID. With Enablefilter 0 (filters off)
  // nothing reaches the adapter: the channel receives every frame, the log
  // says so once per channel, and StopMsgFilter takes the ID without traffic.
  long StartMsgFilter(DWORD ChannelID, DWORD FilterType, const PASSTHRU_MSG* pMask,
                      const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                      DWORD* pFilterID);
  long StopMsgFilter(DWORD ChannelID, DWORD FilterID);
  long StartPeriodicMsg(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                        DWORD TimeInterval);
  long StopPeriodicMsg(DWORD ChannelID, DWORD MsgID);
  long Ioctl(DWORD ChannelID, DWORD IoctlID, void* pInput, void* pOutput);
  bool GetLastError(std::string& text);
  // Whether the handle is the open device's.
  bool IsOpenDevice(DWORD handle);
  // The first ","-separated piece of the version text (always empty).
  std::string ReadVersion();

  // Walks the top-level members of the device-info JSON: true when
  // "version" was reached and begins with `expected`; out receives the
  // text of the wanted member ("seed", "mcu_info" or "version"), empty when
  // the JSON has no such member.
  bool ParseDeviceInfo(const std::string& wanted, const std::string& expected,
                       const std::string& json, std::string& out);
  // "%d.%d.%d.%d" of the address, most significant byte first.
  static std::string FormatIPv4(DWORD address);

  // Restarts the manager's periodic timer (no operation uses it): deletes
  // the running one and, for a non-zero period, starts one that does
  // nothing every period ms. True when a timer runs afterwards.
  bool SetPeriodicTimer(DWORD periodMs);

  DWORD EnableFilter() const { return m_dwEnableFilter; }
  DWORD RxWait() const { return m_dwRxWait; }
  DWORD TxWait() const { return m_dwTxWait; }

 private:
  CPassThruApi();
  ~CPassThruApi();

  // A do-nothing periodic timer standing in for the Windows timer queue.
  class CPeriodicTimer {
   public:
    explicit CPeriodicTimer(DWORD periodMs);
    ~CPeriodicTimer();

   private:
    void Run();
    DWORD m_dwPeriod;
    tl::Worker m_worker;  // waits on its own wake
  };

  // Open paths (DeviceOpen.cpp); each returns the J2534 result and leaves
  // hub and device link in place only on success.
  long ComSearch(const std::string& productWord, bool authenticate, DWORD& handle);
  long NetworkCheck(DWORD& handle);
  long QueryDeviceInfo(DWORD timeoutMs, std::string& json);
  long SeedAndHandshake(const std::string& json, DWORD timeoutMs, DWORD& handle);
  // Deletes the device link and the hub (its link closed first).
  void DestroyLink();
  // Set the hub / device link pointer under the manager lock (the open's
  // thread publishes what it built; see m_bOpening).
  void PublishHub(CUSBTin* hub);
  void PublishDevice(CESP32_S3* device);
  // Deletes the device link, then the hub.
  void ReleaseDevices();
  DWORD ReadIniWait(const char* key);
  // The wanted wait cut to what is left of the open's deadline (0: none).
  DWORD OpenTimeLeft(DWORD wantedMs) const;
  // A device link on the hub with the build's CAN pins.
  CESP32_S3* NewDeviceLink();
  // One routed call: the device object serving the id, held as it asks
  // (counted in until the call leaves, or under the manager's lock).
  class CRoute {
   public:
    CRoute(CPassThruApi& api, DWORD id);
    ~CRoute();
    CRoute(const CRoute&) = delete;
    CRoute& operator=(const CRoute&) = delete;
    CRoutedDevice* operator->() const { return m_pDevice; }
    // The device link when it serves the call, else nullptr.
    CESP32_S3* Link() const { return m_pDevice == &m_link ? m_link.Device() : nullptr; }

   private:
    CPassThruApi& m_api;
    CLinkRoute m_link;
    CRoutedDevice* m_pDevice = nullptr;
    std::unique_lock<std::recursive_mutex> m_lock;
    bool m_bCounted = false;
  };
  // Drops the filter record of a channel.
  void ForgetFilters(DWORD ChannelID);

  std::chrono::steady_clock::time_point m_openDeadline{};
  std::string m_strVersion;
  DWORD m_dwEnableFilter = 0;
  DWORD m_dwOpenHandle = 0;
  DWORD m_dwLastChannelID = 0;
  std::map<uint64_t, FilterEntry> m_filters;
  // Channels whose log already says that filters are off (Enablefilter 0).
  std::set<DWORD> m_filtersOffLogged;
  DWORD m_dwRxWait = 0;
  DWORD m_dwTxWait = 0;
  std::unique_ptr<CPeriodicTimer> m_pTimer;
  // Guards the manager's own state only; no adapter wait happens under it.
  std::recursive_mutex m_apiMutex;
  std::condition_variable_any m_callsDone;  // a routed call, an open or a Close ended
  size_t m_callsInFlight = 0;
  bool m_bClosing = false;
  // The process that opened the device (set when an open starts, cleared
  // when it fails or the device is closed); 0: none, kInheritedOwner: a
  // fork's copy. Read without the lock (InheritedDevice).
  static constexpr pid_t kInheritedOwner = -1;
  std::atomic<pid_t> m_ownerPid{0};
  // Set by EndForUnload: no open starts any more.
  bool m_bUnloading = false;
  // The one rule for the hub and device pointers and the opening state:
  // m_bOpening, m_pHub and m_pDevice are written only under m_apiMutex.
  // While m_bOpening is set, only the opening thread writes the pointers
  // (PublishHub, PublishDevice, DestroyLink) and only it reads them without
  // the lock; every other thread reads them under the lock and, seeing
  // m_bOpening first, treats the device as absent.
  bool m_bOpening = false;
  CUSBTin* m_pHub = nullptr;
  CESP32_S3* m_pDevice = nullptr;
  // Device links and hubs of a Close that returned before its calls in
  // flight left: the last call to leave (CRoute) frees them, device first.
  std::vector<std::pair<CESP32_S3*, CUSBTin*>> m_retired;
  // Frees what m_retired holds (outside the manager lock).
  static void FreeRetired(std::vector<std::pair<CESP32_S3*, CUSBTin*>>& retired);
  // The stub (0xF0030000, kept across Close) and the CH32V307 object
  // (0xF0010000, never created here).
  CDeviceRouter m_router;

  friend class CPassThruApiTestAccess;
};
