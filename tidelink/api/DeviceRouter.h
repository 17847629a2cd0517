// The manager's routing: which device object serves a device handle or a
// ChannelID, picked by its upper 16 bits (0xF002: the ESP32-S3 device link;
// 0xF003: the stub FPGA device; 0xF001: the CH32V307 object), and what each
// of them answers to the manager's calls. The lower 16 bits of a ChannelID
// are the ProtocolID, which the device object uses to pick its channel.
//
// A device type that is absent or unknown answers ERR_INVALID_CHANNEL_ID,
// and ERR_NOT_SUPPORTED to the periodic-message calls (an absent device link
// answers ERR_INVALID_CHANNEL_ID to those as well).
//
// Threads: the router holds no lock of its own. The manager calls Find,
// ConnectStub, SetCH32 and Release under its lock and keeps the device
// picked alive as its CRoutedDevice::Hold says (see PassThruApi.cpp).
#pragma once

#include <platform/winapi.h>

#include <memory>
#include <string>

#include "j2534.h"

class CUSBTin;
class CESP32_S3;
class CStubDevice;
class CH32v307;

// One device object as the manager's calls see it. Each call gets the whole
// ChannelID. The defaults are the answers for a device that is not there.
class CRoutedDevice {
 public:
  // How the manager holds a call on the device: not at all (nothing to
  // serve it), counted in (the device waits on the adapter itself, without
  // the manager's lock) or under the manager's lock (the stub, which does
  // nothing).
  enum class Hold { kNone, kCounted, kUnderLock };

  virtual ~CRoutedDevice() = default;
  virtual Hold HoldOfCall() const { return Hold::kNone; }

  // lastChannelID: the manager's last connected ChannelID (read under its
  // lock by the stub only).
  virtual long Disconnect(DWORD ChannelID, const DWORD& lastChannelID);
  virtual long Read(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                    DWORD Timeout);
  virtual long Write(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                     DWORD* pSent);
  // Whether the device has this channel; filters are asked for only then.
  virtual bool HasChannel(DWORD ChannelID);
  virtual long StartFilter(DWORD ChannelID, DWORD FilterType, const PASSTHRU_MSG* pMask,
                           const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                           DWORD* pFilterID);
  virtual long StopFilter(DWORD ChannelID, DWORD FilterID);
  // Whether the channel still runs the filter (after CLEAR_MSG_FILTERS).
  virtual bool HoldsFilter(DWORD ChannelID, DWORD FilterID);
  virtual long StartPeriodic(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                             DWORD TimeInterval);
  virtual long StopPeriodic(DWORD ChannelID, DWORD MsgID);
  virtual long Ioctl(DWORD ChannelID, DWORD IoctlID, void* pInput, void* pOutput);
  // The device link's last error text; false without one.
  virtual bool GetLastError(std::string& text);
};

// The device link (0xF0020000) as the manager routes to it; it answers
// every call. Holds only the pointer; the manager keeps the object alive.
class CLinkRoute : public CRoutedDevice {
 public:
  explicit CLinkRoute(CESP32_S3* device = nullptr) : m_pDevice(device) {}
  Hold HoldOfCall() const override { return Hold::kCounted; }
  long Disconnect(DWORD ChannelID, const DWORD& lastChannelID) override;
  long Read(DWORD ChannelID, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
            DWORD Timeout) override;
  long Write(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
             DWORD* pSent) override;
  bool HasChannel(DWORD ChannelID) override;
  long StartFilter(DWORD ChannelID, DWORD FilterType, const PASSTHRU_MSG* pMask,
                   const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                   DWORD* pFilterID) override;
  long StopFilter(DWORD ChannelID, DWORD FilterID) override;
  bool HoldsFilter(DWORD ChannelID, DWORD FilterID) override;
  long StartPeriodic(DWORD ChannelID, const PASSTHRU_MSG* pMsg, DWORD& MsgID,
                     DWORD TimeInterval) override;
  long StopPeriodic(DWORD ChannelID, DWORD MsgID) override;
  long Ioctl(DWORD ChannelID, DWORD IoctlID, void* pInput, void* pOutput) override;
  bool GetLastError(std::string& text) override;
  CESP32_S3* Device() const { return m_pDevice; }

 private:
  CESP32_S3* m_pDevice;
};

// The device type of a device or channel identifier: its upper half.
inline DWORD DeviceType(DWORD id) { return id & 0xFFFF0000u; }

class CDeviceRouter {
 public:
  // The manager's state the choice depends on, read under its lock.
  struct State {
    bool opening = false;
    bool closing = false;
    bool hub = false;              // a hub is there
    CESP32_S3* device = nullptr;   // the device link, if any
  };

  CDeviceRouter();
  ~CDeviceRouter();
  CDeviceRouter(const CDeviceRouter&) = delete;
  CDeviceRouter& operator=(const CDeviceRouter&) = delete;

  // The device object serving the id. For the device link, link is set to
  // it and returned; the other objects are the router's own.
  CRoutedDevice& Find(DWORD id, const State& state, CLinkRoute& link);

  // The stub's connect: creates the stub on the hub by the first one (never
  // replaced); lastChannelID receives the stub's ChannelID on success.
  long ConnectStub(CUSBTin* hub, DWORD ProtocolID, DWORD BaudRate, DWORD Flags,
                   DWORD& lastChannelID);
  CStubDevice* Stub() const { return m_pStub; }
  // Hands the router a CH32V307 object (nothing in the library creates one).
  void SetCH32(CH32v307* device) { m_pCH32 = device; }
  // Deletes the stub and the CH32V307 object.
  void Release();

 private:
  class CStubRoute;
  class CCH32Route;
  class CForeignRoute;
  class CAbsentLinkRoute;

  CStubDevice* m_pStub = nullptr;   // 0xF0030000, kept across Close
  CH32v307* m_pCH32 = nullptr;      // 0xF0010000, never created here
  std::unique_ptr<CStubRoute> m_pStubRoute;
  std::unique_ptr<CCH32Route> m_pCH32Route;
  std::unique_ptr<CForeignRoute> m_pForeign;
  std::unique_ptr<CAbsentLinkRoute> m_pAbsentLink;
};
