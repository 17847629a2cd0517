/*
 * Each stub operation returns STATUS_NOERROR without touching its arguments or the hub; the
 * routine address is the ROM loader's no-op method.
 */
#include "device/StubDevice.h"

#include "transport/hub/RomLoader.h"

long CStubDevice::PassThruConnect(DWORD, DWORD, DWORD, DWORD&) { return STATUS_NOERROR; }

long CStubDevice::PassThruDisconnect(DWORD, DWORD) { return STATUS_NOERROR; }

long CStubDevice::SendpassthruMsg(DWORD, const PASSTHRU_MSG*, DWORD) { return STATUS_NOERROR; }

CStubDevice::Routine CStubDevice::RoutineAddress() const {
  return &CRomLoader::NoOpMethod;
}
