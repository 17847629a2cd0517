// The fourteen J2534 exports: each logs its call, checks its arguments,
// hands the work to the manager and turns the manager's result into what
// the application sees.
#include <platform/winapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/KeyCalculatorLib.h"
#include "api/NameTable.h"
#include "api/PassThruApi.h"
#include "common/Cipher.h"
#include "common/FileLogMsg.h"
#include "common/Registry.h"
#include "common/Util.h"
#include "device/DeviceProtocol.h"
#include "ecusim/Iso15765.h"
#include "ecusim/SimDidTable.h"
#include "j2534.h"

namespace {

#define APILOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

// Process-wide count of repeated log lines (nothing increases it).
std::atomic<uint64_t> g_repetitions{0};

bool LogEnabled() { return CFileLogMsg::GetInstance()->HasFile(); }

std::string DataHex(const PASSTHRU_MSG& msg) {
  const uint32_t size = static_cast<uint32_t>(std::min<unsigned long>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE));
  return CFileLogMsg::GetInstance()->HexText(msg.Data, size);
}

// Pointers appear in the log lines as 32-bit numbers.
unsigned PtrWord(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void LogRepetition() {
  APILOG("Repeatition detected...");
  APILOG("Similar logs were repeated %u times.", static_cast<unsigned>(g_repetitions.load()));
  g_repetitions = 0;
}

// Identifiers travel as 32-bit words inside the library.
bool FitsWord(unsigned long value) { return value <= 0xFFFFFFFFul; }

void CopyText(char* out, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), TL_J2534_TEXT_SIZE - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void LogFilterMsg(const char* label, const PASSTHRU_MSG* msg) {
  if (msg == nullptr) {
    APILOG("%s = NULL", label);
    return;
  }
  APILOG("%s = ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X Data = [%s]",
         label, static_cast<unsigned>(msg->ProtocolID), static_cast<unsigned>(msg->RxStatus),
         static_cast<unsigned>(msg->TxFlags), static_cast<int>(msg->Timestamp),
         static_cast<unsigned>(msg->DataSize), static_cast<unsigned>(msg->ExtraDataIndex),
         LogEnabled() ? DataHex(*msg).c_str() : "");
}

}  // namespace

extern "C" {

PTEXPORT long PTAPI PassThruOpen(void* pName, unsigned long* pDeviceID) {
  if (pDeviceID == nullptr) return ERR_NULL_PARAMETER;
  *pDeviceID = 0;
  const char* name = static_cast<const char*>(pName);
  tl::OpenRequest request;
  if (!tl::MapDeviceName(name, request)) return ERR_NOT_SUPPORTED;

  DWORD handle = 0;
  const long result = CPassThruApi::GetInstance()->Open(request.deviceName, request.text, 0, handle);
  if (result == STATUS_NOERROR) *pDeviceID = handle >> 16;

  switch (request.log) {
    case tl::OpenLogStyle::NullName:
      if (result == STATUS_NOERROR) {
        APILOG("PassThruOpen; STATUS_NOERROR(0x%X); PARAMS = { pName = NULL, *pDeviceID = 0x%X }",
               0u, static_cast<unsigned>(*pDeviceID));
      }
      break;
    case tl::OpenLogStyle::UdsSim:
      if (result == STATUS_NOERROR) {
        APILOG("PassThruOpen; STATUS_NOERROR(0x%X); PARAMS = { pName = %s, *pDeviceID = 0x%X }",
               0u, name, static_cast<unsigned>(*pDeviceID));
      }
      break;
    case tl::OpenLogStyle::Silent:
      break;
    case tl::OpenLogStyle::Other:
      APILOG("PassThruOpen; ERR_NOT_SUPPORTED(0x%X); PARAMS = { pName = %s, *pDeviceID = 0x%X }",
             static_cast<unsigned>(result), name, static_cast<unsigned>(*pDeviceID));
      break;
  }
  return result;
}

PTEXPORT long PTAPI PassThruClose(unsigned long DeviceID) {
  APILOG("PassThruClose:Enter");
  if (DeviceID > 0xFFFFul) return ERR_INVALID_DEVICE_ID;
  return CPassThruApi::GetInstance()->Close(static_cast<DWORD>(DeviceID << 16));
}

PTEXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                    unsigned long Flags, unsigned long BaudRate,
                                    unsigned long* pChannelID) {
  APILOG("PassThruConnect:Enter(Flag=%X)", static_cast<unsigned>(Flags));
  if (pChannelID == nullptr) return ERR_NULL_PARAMETER;
  DWORD server = 0;
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "ISO15765_SERVER",
                                          server) &&
      server != 0 && ProtocolID == CAN) {
    ProtocolID = tl::kChannelEcuSim;
  }
  if (DeviceID == 0) return ERR_NOT_SUPPORTED;
  // A DeviceID that is not the open device's is refused as such.
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }

  DWORD channel = 0;
  long result = ERR_INVALID_CHANNEL_ID;
  if (DeviceID <= 0xFFFFul && FitsWord(ProtocolID) && FitsWord(Flags) && FitsWord(BaudRate)) {
    result = CPassThruApi::GetInstance()->Connect(static_cast<DWORD>(DeviceID << 16),
                                                   static_cast<DWORD>(ProtocolID),
                                                   static_cast<DWORD>(BaudRate),
                                                   static_cast<DWORD>(Flags), channel);
  }
  if (result == ERR_DEVICE_NOT_CONNECTED) return result;  // the link to the adapter is lost
  if (result == ERR_CHANNEL_IN_USE) return result;  // another channel holds the port
  if (result != STATUS_NOERROR) {
    APILOG("PassThruConnect; ERR_INVALID_CHANNEL_ID(0x%X); PARAMS = { DeviceID = 0x%X, ProtocolID = %lu, Flags =%lu,  BaudRate =  %lu, *pChannelID = 0x%X }",
           static_cast<unsigned>(ERR_INVALID_CHANNEL_ID), static_cast<unsigned>(DeviceID),
           ProtocolID, Flags, BaudRate, static_cast<unsigned>(channel));
    return ERR_INVALID_CHANNEL_ID;
  }
  *pChannelID = channel;
  APILOG("PassThruConnect; STATUS_NOERROR(0x%X); PARAMS = { DeviceID = 0x%X, ProtocolID = %lu, Flags =%lu, BaudRate =  %lu, *pChannelID = 0x%X }",
         0u, static_cast<unsigned>(DeviceID), ProtocolID, Flags, BaudRate,
         static_cast<unsigned>(channel));
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruDisconnect(unsigned long ChannelID) {
  APILOG("PassThruDisconnect");
  if (!FitsWord(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->Disconnect(static_cast<DWORD>(ChannelID));
}

PTEXPORT long PTAPI PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                     unsigned long* pNumMsgs, unsigned long Timeout) {
  if (pNumMsgs == nullptr || pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID)) {
    *pNumMsgs = 0;
    return ERR_INVALID_CHANNEL_ID;
  }
  CFileLogMsg* logger = CFileLogMsg::GetInstance();
  const bool logging = logger->HasFile();
  const std::string requestedAt =
      logging ? "PassThruReadMsgs:Requested Time::: " + logger->TimeText() : std::string();

  DWORD requested = static_cast<DWORD>(std::min<unsigned long>(*pNumMsgs, 0xFFFFFFFFul));
  DWORD count = 0;
  const DWORD timeout = static_cast<DWORD>(std::min<unsigned long>(Timeout, 0xFFFFFFFFul));
  const long result = CPassThruApi::GetInstance()->ReadMsgs(static_cast<DWORD>(ChannelID), pMsg,
                                                            requested, count, timeout);
  if (result != STATUS_NOERROR && result != ERR_TIMEOUT) {
    *pNumMsgs = 0;
    return result;
  }
  const DWORD delivered = std::min(count, requested);
  *pNumMsgs = delivered;
  if (delivered == 0) {
    if (result == ERR_TIMEOUT) return ERR_TIMEOUT;
    Sleep(0);
    return ERR_BUFFER_EMPTY;
  }

  if (logging) {
    APILOG("PassThruReadMsgs:Enter(%s)", requestedAt.c_str());
    LogRepetition();
  }
  const DWORD n = count == requested ? requested : count;
  for (DWORD i = 0; i < delivered; ++i) {
    PASSTHRU_MSG& msg = pMsg[i];
    if (logging) {
      APILOG("PassThruReadMsgs:STATUS_NOERROR (0x%x) PARAMS={ChannelID=0x%X, pMsg=0x%x, *pNumMsgs=(%d/%d), Timeout=%d}",
             0u, static_cast<unsigned>(ChannelID), PtrWord(&msg), static_cast<int>(requested),
             static_cast<int>(count), static_cast<int>(Timeout));
    }
    if (msg.DataSize != 0) {
      msg.ExtraDataIndex = 0;
      if (logging) {
        APILOG("PassThruReadMsgs: *pNumMsgs=(%d/%d), ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X,Data={%s}",
               static_cast<int>(i), static_cast<int>(n), static_cast<unsigned>(msg.ProtocolID),
               static_cast<unsigned>(msg.RxStatus), static_cast<unsigned>(msg.TxFlags),
               static_cast<int>(msg.Timestamp), static_cast<unsigned>(msg.DataSize),
               static_cast<unsigned>(msg.ExtraDataIndex), DataHex(msg).c_str());
      }
    } else if (logging) {
      APILOG("PassThruReadMsgs: *pNumMsgs=(%d/%d), ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X",
             static_cast<int>(i), static_cast<int>(n), static_cast<unsigned>(msg.ProtocolID),
             static_cast<unsigned>(msg.RxStatus), static_cast<unsigned>(msg.TxFlags),
             static_cast<int>(msg.Timestamp), static_cast<unsigned>(msg.DataSize),
             static_cast<unsigned>(msg.ExtraDataIndex));
    }
  }
  // Messages were delivered: the call reports them, with ERR_TIMEOUT when
  // the time-out ran out before all that were asked for had come.
  return result == ERR_TIMEOUT ? ERR_TIMEOUT : STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                      unsigned long* pNumMsgs, unsigned long Timeout) {
  if (pNumMsgs == nullptr || pMsg == nullptr) return ERR_NULL_PARAMETER;
  const DWORD numMsgs = static_cast<DWORD>(std::min<unsigned long>(*pNumMsgs, 0xFFFFFFFFul));
  const bool logging = LogEnabled();
  if (logging) LogRepetition();
  if (!FitsWord(ChannelID)) {
    *pNumMsgs = 0;
    return ERR_INVALID_CHANNEL_ID;
  }
  DWORD sent = 0;
  const long result = CPassThruApi::GetInstance()->WriteMsgs(
      static_cast<DWORD>(ChannelID), pMsg, numMsgs,
      static_cast<DWORD>(std::min<unsigned long>(Timeout, 0xFFFFFFFFul)), &sent);
  *pNumMsgs = sent;
  if (result != STATUS_NOERROR) {
    APILOG("PassThruWriteMsgs, ERR_FAILED(0x%X)", static_cast<unsigned>(result));
    return result;
  }
  if (logging) {
    for (DWORD i = 0; i < numMsgs; ++i) {
      if (pMsg[i].DataSize != 0) {
        APILOG("PassThruWriteMsgs, STATUS_NOERROR(0x%X); PARAMS = { ChannelID = %X, pMsg = 0x%X, *pNumMsgs[In] = %d, *pNumMsgs[Out] = %d, Timeout = %ld}, Data= {%s}",
               0u, static_cast<unsigned>(ChannelID), PtrWord(pMsg), static_cast<int>(numMsgs),
               static_cast<int>(i), static_cast<long>(Timeout), DataHex(pMsg[i]).c_str());
      } else {
        APILOG("PassThruWriteMsgs, STATUS_NOERROR(0x%X); PARAMS = { ChannelID = %X, pMsg = 0x%X, *pNumMsgs[In] = %d, *pNumMsgs[Out] = %d, Timeout = %ld }",
               0u, static_cast<unsigned>(ChannelID), PtrWord(pMsg), static_cast<int>(numMsgs),
               static_cast<int>(i), static_cast<long>(Timeout));
      }
    }
  }
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pMsgID, unsigned long TimeInterval) {
  APILOG("PassThruStartPeriodicMsg:%s, WaitTime=%d", "Enter", static_cast<int>(TimeInterval));
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID) || !FitsWord(TimeInterval)) return ERR_INVALID_CHANNEL_ID;
  DWORD id = 0;
  const long result = CPassThruApi::GetInstance()->StartPeriodicMsg(
      static_cast<DWORD>(ChannelID), pMsg, id, static_cast<DWORD>(TimeInterval));
  if (result != STATUS_NOERROR) return result;
  if (id == 0) {
    *pMsgID = 0;
    return ERR_FAILED;
  }
  *pMsgID = id;
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
  APILOG("PassThruStopPeriodicMsg:Enter(%x,%x)", static_cast<unsigned>(ChannelID),
         static_cast<unsigned>(MsgID));
  if (MsgID == 0) return ERR_FAILED;
  if (!FitsWord(ChannelID) || !FitsWord(MsgID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->StopPeriodicMsg(static_cast<DWORD>(ChannelID),
                                                       static_cast<DWORD>(MsgID));
}

PTEXPORT long PTAPI PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                           PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                           PASSTHRU_MSG* pFlowControlMsg,
                                           unsigned long* pFilterID) {
  if (FilterType != PASS_FILTER && FilterType != FLOW_CONTROL_FILTER) return ERR_NOT_SUPPORTED;
  if (pFilterID == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  const bool flowControl = FilterType == FLOW_CONTROL_FILTER;
  DWORD filterId = static_cast<DWORD>(*pFilterID);
  const long result = CPassThruApi::GetInstance()->StartMsgFilter(
      static_cast<DWORD>(ChannelID), static_cast<DWORD>(FilterType), pMaskMsg, pPatternMsg,
      flowControl ? pFlowControlMsg : nullptr, &filterId);
  if (filterId != static_cast<DWORD>(*pFilterID)) *pFilterID = filterId;
  if (result != STATUS_NOERROR) return result;
  if (flowControl) {
    APILOG("PassThruStartMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterType = %x, pMaskMsg = %X, pPatternMsg = %X, pFlowControlMsg = %X, *pFilterID = %X }",
           static_cast<unsigned>(ChannelID), static_cast<unsigned>(FilterType), PtrWord(pMaskMsg),
           PtrWord(pPatternMsg), PtrWord(pFlowControlMsg), static_cast<unsigned>(*pFilterID));
  } else {
    APILOG("PassThruStartMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterType = %x, pMaskMsg = %X, pPatternMsg = %X, *pFilterID = %X }",
           static_cast<unsigned>(ChannelID), static_cast<unsigned>(FilterType), PtrWord(pMaskMsg),
           PtrWord(pPatternMsg), static_cast<unsigned>(*pFilterID));
  }
  LogFilterMsg("*pMaskMsg", pMaskMsg);
  LogFilterMsg("*pPatternMsg", pPatternMsg);
  if (flowControl) LogFilterMsg("*pFlowControlMsg", pFlowControlMsg);
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
  APILOG("PassThruStopMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterID = %x }",
         static_cast<unsigned>(ChannelID), static_cast<unsigned>(FilterID));
  if (!FitsWord(ChannelID) || !FitsWord(FilterID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->StopMsgFilter(static_cast<DWORD>(ChannelID),
                                                     static_cast<DWORD>(FilterID));
}

PTEXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                  unsigned long Voltage) {
  APILOG("PassThruSetProgrammingVoltage:Enter(TBD)");
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion,
                                        char* pDllVersion, char* pApiVersion) {
  if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr) {
    return ERR_NULL_PARAMETER;
  }
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }
  const std::string firmware = CPassThruApi::GetInstance()->ReadVersion();
  char work[512];
  CopyText(pFirmwareVersion, "VCI J2534 Marlowe Service Tool, isotp:3.5.0.344");
  std::snprintf(work, sizeof(work), "Ver:1.0018, Date:%s-%s", __DATE__, __TIME__);
  CopyText(pDllVersion, work);
  if (firmware.empty()) {
    std::snprintf(work, sizeof(work), "%s", "04.04");
  } else {
    std::snprintf(work, sizeof(work), "(%s),%s", firmware.c_str(), "04.04");
  }
  CopyText(pApiVersion, work);
  APILOG("PassThruReadVersion, STATUS_NOERROR(0x%X), PARAMS = { DeviceID = %X, pFirmwareVersion = %s, pDllVersion = %s, pApiVersion = %s }",
         0u, static_cast<unsigned>(DeviceID), pFirmwareVersion, pDllVersion, pApiVersion);
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruGetLastError(char* pErrorDescription) {
  APILOG("PassThruGetLastError(%s)", "Enter");
  if (pErrorDescription == nullptr) return ERR_NULL_PARAMETER;
  std::string text;
  if (CPassThruApi::GetInstance()->GetLastError(text)) {
    APILOG("PassThruGetLastError(%s)", text.c_str());
    CopyText(pErrorDescription, text);
  } else {
    pErrorDescription[0] = '\0';
  }
  return STATUS_NOERROR;
}

PTEXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                  void* pOutput) {
  APILOG("PassThruIoctl, STATUS_NOERROR(0x00), PARAMS = { ChannelID = %u, IoctlID = SET_CONFIG (%d), pInput = %u, pOutput = %u }",
         static_cast<unsigned>(ChannelID), static_cast<int>(IoctlID), PtrWord(pInput),
         PtrWord(pOutput));
  if (!FitsWord(ChannelID) || !FitsWord(IoctlID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->Ioctl(static_cast<DWORD>(ChannelID),
                                             static_cast<DWORD>(IoctlID), pInput, pOutput);
}

}  // extern "C"

// ------------------------------------------------------------------ load and unload

namespace {

// Set by the process's exit handlers, which run before the library's unload
// notification when the process ends (and after it when the application
// unloads the library).
std::atomic<bool> g_processExiting{false};

void MarkProcessExiting() { g_processExiting = true; }

}  // namespace

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern void* __dso_handle;  // as the compiler itself declares it

// Registered against this library's own handle (as atexit from a shared
// library is), so the handler goes away with the library when it is unloaded
// and is never called into unmapped code.
__attribute__((constructor)) static void TidelinkLoad() {
  __cxa_atexit([](void*) { MarkProcessExiting(); }, nullptr, &__dso_handle);
}

// The library's unload notification deletes the manager (its threads stop
// and the adapter link closes). When the application unloads the library,
// the key calculator loader goes too; at process exit the remaining
// process-wide objects simply stay.
__attribute__((destructor)) static void TidelinkUnload() {
  CPassThruApi::DeleteInstance();
  if (!g_processExiting) {
    CKeyCalculatorLib::DeleteInstance();
    CIso15765::ReleaseInstance();
    SimDidTable::ReleaseInstance();
    CFileLogMsg::ReleaseInstance();
    CUtil::ReleaseInstance();
    Cipher::ReleaseInstance();
  }
}
