// Common face of the protocol channel objects of the ESP32-S3 device link.
//
// The device link creates one object per ProtocolID through the channel
// factory (device/ChannelFactory.h) and routes the J2534 calls on that
// ProtocolID to it. Defaults below are what a channel that does not serve an
// operation answers: never success. Filters, periodic messages and ioctls
// refuse with ERR_NOT_SUPPORTED and a reason for PassThruGetLastError
// (NotServed), so a channel that does not implement them says so instead of
// reporting a filter or setting that reaches nothing.
//
// A channel reaches the adapter only through the device link's interface
// (device/DeviceLink.h), which it is given at construction, and waits for
// the adapter's answers only through its own reply path (device/ReplyPath.h):
// its receive thread hands every OKAY and FAIL of its router channel to
// CReplyPath::Offer, and every request that needs an answer goes through
// CReplyPath::Call. Tests put a recording double of the device link under
// the channel (tests/support/RecordingDeviceLink.h).
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <string>

#include "common/LastError.h"
#include "j2534.h"

class CDeviceChannel {
 public:
  virtual ~CDeviceChannel() = default;

  // Whether the device link connects the object right after creating it
  // (the ISO 9141 shell is created but never connected).
  virtual bool ConnectsOnCreation() const { return true; }
  // Whether a write hands the whole array to the channel (CAN) or only the
  // first message.
  virtual bool TakesWholeArray() const { return false; }
  // Whether the device link repeats ioctls on this channel.
  virtual bool RepeatsIoctl() const { return true; }
  // Whether the channel starts periodic messages itself; otherwise the
  // device link writes the message once with TimeInterval as time-out.
  virtual bool HasPeriodicMessages() const { return false; }
  // Whether releasing the channel closes the whole transport (the device
  // link then stops the other channels first).
  virtual bool ClosesTransport() const { return false; }

  virtual long PassThruConnect(DWORD BaudRate, DWORD Flags, WORD canRx, WORD canTx) = 0;
  virtual long PassThruDisconnect(DWORD timeoutMs) = 0;
  // Read of up to *requested messages; *count receives the number reported
  // (the caller set it to 0). Returns 0 or ERR_TIMEOUT.
  virtual long ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                  DWORD Timeout) = 0;
  // Write of NumMsgs messages; *pAccepted receives the number handed over.
  virtual long SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD Timeout,
                               DWORD* pAccepted) = 0;
  virtual long PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                                      const PASSTHRU_MSG* pPatternMsg,
                                      const PASSTHRU_MSG* pFlowControlMsg, DWORD* pFilterID) {
    return NotServed("message filters");
  }
  virtual long PassThruStopMsgFilter(DWORD FilterID) { return NotServed("message filters"); }
  // Whether a filter the channel started on the adapter is still running
  // (the manager forgets after CLEAR_MSG_FILTERS only those that are not).
  virtual bool HoldsFilter(DWORD FilterID) { return false; }
  virtual long PassThruStartPeriodicMsg(const PASSTHRU_MSG* pMsg, DWORD* pMsgID,
                                        DWORD TimeInterval) {
    return NotServed("periodic messages");
  }
  virtual long PassThruStopPeriodicMsg(DWORD MsgID) { return NotServed("periodic messages"); }
  virtual long PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD timeoutMs) {
    return NotServed("ioctls");
  }
  // Oldest text of the channel's last-error queue; false when there is none.
  virtual bool GetLastError(std::string& text) { return false; }

  // Stops the channel's threads, leaves the router and wakes a waiting
  // read. Called while the transport hub still exists, before the object is
  // released; the object answers every later call without touching the hub.
  virtual void Shutdown() = 0;

 protected:
  // The answer of an operation the channel does not implement:
  // ERR_NOT_SUPPORTED, with "This channel does not support <what>" as the
  // call's reason.
  static long NotServed(const char* what) {
    tl::lasterror::NoteFallback(std::string("This channel does not support ") + what);
    return ERR_NOT_SUPPORTED;
  }
};
