// Placeholder device of an FPGA adapter (device type 0xF0030000): every
// operation succeeds and does nothing. The manager creates it on the first
// connect of that device type and keeps it until it is itself destroyed.
// It keeps the hub it was given but never touches it. Thread-safe: it has
// no state that changes.
#pragma once

#include <platform/winapi.h>

#include "j2534.h"

class CUSBTin;

class CStubDevice {
 public:
  static constexpr const char* kDeviceName = "FPGA-TANG_NANO_9K";

  explicit CStubDevice(CUSBTin* hub) : m_pHub(hub) {}

  // Connect, disconnect and write return 0 and do nothing (channel is left
  // as the caller set it). The manager uses the connect operation for read
  // and ioctl as well.
  long PassThruConnect(DWORD ProtocolID, DWORD BaudRate, DWORD Flags, DWORD& channel);
  long PassThruDisconnect(DWORD channel, DWORD timeoutMs);
  long SendpassthruMsg(DWORD channel, const PASSTHRU_MSG* pMsg, DWORD Timeout);

  // Members with constant results and no caller.
  typedef long (*Routine)(DWORD, DWORD);
  Routine RoutineAddress() const;
  bool Ready() const { return true; }
  long Reserved1() const { return 0; }
  long Reserved2() const { return 0; }

  CUSBTin* Hub() const { return m_pHub; }

 private:
  CUSBTin* m_pHub;
};
