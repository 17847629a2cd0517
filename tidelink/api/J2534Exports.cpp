// The fourteen J2534 exports: each checks its arguments, hands the work to
// the manager and turns the manager's result into what the application
// sees. Their log lines are written by ExportLog.cpp; the library's load
// and unload are LibraryLifetime.cpp.
#include <platform/winapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/ExportLog.h"
#include "api/NameTable.h"
#include "api/PassThruApi.h"
#include "common/LastError.h"
#include "common/ReasonTexts.h"
#include "common/Registry.h"
#include "device/DeviceProtocol.h"
#include "j2534.h"

namespace calllog = tl::exportlog;

namespace {

// Identifiers travel as 32-bit words inside the library.
bool FitsWord(unsigned long value) { return value <= 0xFFFFFFFFul; }

// Copies at most TL_J2534_TEXT_SIZE - 1 bytes and always ends out with a terminator, so out must
// hold TL_J2534_TEXT_SIZE bytes; if that limit were 80, a 100-byte text would keep its first 79
// bytes.
void CopyText(char* out, const char* text, size_t size) {
  const size_t n = std::min<size_t>(size, TL_J2534_TEXT_SIZE - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}
// Takes the length from the string itself rather than from a terminator.
void CopyText(char* out, const std::string& text) { CopyText(out, text.data(), text.size()); }

}  // namespace

// The calls themselves; each export below runs one in a failure-reason
// scope (common/LastError.h).
namespace {

long PassThruOpenCall(void* pName, unsigned long* pDeviceID) {
  // The pointer is checked first and then cleared, so a refused name or a failed open leaves 0 in
  // *pDeviceID.
  if (pDeviceID == nullptr) return ERR_NULL_PARAMETER;
  *pDeviceID = 0;
  const char* name = static_cast<const char*>(pName);
  tl::OpenRequest request;
  // A name that MapDeviceName cannot map is refused as ERR_NOT_SUPPORTED before the manager is
  // asked.
  if (!tl::MapDeviceName(name, request)) return ERR_NOT_SUPPORTED;

  DWORD handle = 0;
  const long result = CPassThruApi::GetInstance()->Open(request.deviceName, request.text, 0, handle);
  // The device ID is the top 16 bits of the manager's handle, so handle 0x00010000 gives ID 1; the
  // other exports rebuild the handle as DeviceID << 16, which is why they refuse IDs above 0xFFFF.
  if (result == STATUS_NOERROR) *pDeviceID = handle >> 16;

  // Logged whatever the result, with the ID still 0 when the open failed.
  calllog::Open(request, name, result, *pDeviceID);
  return result;
}

long PassThruCloseCall(unsigned long DeviceID) {
  // The close is logged before the ID is checked, so refused closes appear in the log too.
  calllog::Close();
  if (DeviceID > 0xFFFFul) return ERR_INVALID_DEVICE_ID;
  return CPassThruApi::GetInstance()->Close(static_cast<DWORD>(DeviceID << 16));
}

long PassThruConnectCall(unsigned long DeviceID, unsigned long ProtocolID,
                         unsigned long Flags, unsigned long BaudRate,
                         unsigned long* pChannelID) {
  calllog::ConnectEnter(Flags);
  if (pChannelID == nullptr) return ERR_NULL_PARAMETER;
  DWORD server = 0;
  // When ISO15765_SERVER is set non-zero, a CAN request becomes the kChannelEcuSim channel; this
  // happens before the checks and log lines below, which therefore show the replaced protocol.
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, tl::kRegistryKey, "ISO15765_SERVER",
                                          server) &&
      server != 0 && ProtocolID == CAN) {
    ProtocolID = tl::kChannelEcuSim;
  }
  // DeviceID 0 is answered with ERR_NOT_SUPPORTED rather than ERR_INVALID_DEVICE_ID.
  if (DeviceID == 0) return ERR_NOT_SUPPORTED;
  // A DeviceID that is not the open device's is refused as such.
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }

  DWORD channel = 0;
  // Stays ERR_INVALID_CHANNEL_ID when an argument does not fit a 32-bit word, so such a request
  // takes the refused path below.
  long result = ERR_INVALID_CHANNEL_ID;
  if (DeviceID <= 0xFFFFul && FitsWord(ProtocolID) && FitsWord(Flags) && FitsWord(BaudRate)) {
    // The manager takes BaudRate before Flags, the reverse of the export's order.
    result = CPassThruApi::GetInstance()->Connect(static_cast<DWORD>(DeviceID << 16),
                                                   static_cast<DWORD>(ProtocolID),
                                                   static_cast<DWORD>(BaudRate),
                                                   static_cast<DWORD>(Flags), channel);
  }
  if (result == ERR_DEVICE_NOT_CONNECTED) return result;  // the link to the adapter is lost
  if (result == ERR_CHANNEL_IN_USE) return result;  // another channel holds the port
  // Every other failure is logged and reported as ERR_INVALID_CHANNEL_ID, whatever the manager
  // said; *pChannelID is written only on success.
  if (result != STATUS_NOERROR) {
    calllog::ConnectRefused(DeviceID, ProtocolID, Flags, BaudRate, channel);
    return ERR_INVALID_CHANNEL_ID;
  }
  *pChannelID = channel;
  calllog::Connected(DeviceID, ProtocolID, Flags, BaudRate, channel);
  return STATUS_NOERROR;
}

long PassThruDisconnectCall(unsigned long ChannelID) {
  calllog::Disconnect();
  if (!FitsWord(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->Disconnect(static_cast<DWORD>(ChannelID));
}

long PassThruReadMsgsCall(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                          unsigned long* pNumMsgs, unsigned long Timeout) {
  // Unlike the channel case below, a null pointer leaves *pNumMsgs untouched.
  if (pNumMsgs == nullptr || pMsg == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID)) {
    *pNumMsgs = 0;
    return ERR_INVALID_CHANNEL_ID;
  }
  // Taken before the read blocks, so the log shows when the request began rather than when it
  // ended.
  const std::string requestedAt = calllog::ReadRequestedAt();

  // On entry *pNumMsgs is how many entries the application's buffer holds; the clamp keeps it
  // within a DWORD where unsigned long is wider.
  DWORD requested = static_cast<DWORD>(std::min<unsigned long>(*pNumMsgs, 0xFFFFFFFFul));
  DWORD count = 0;
  const DWORD timeout = static_cast<DWORD>(std::min<unsigned long>(Timeout, 0xFFFFFFFFul));
  const long result = CPassThruApi::GetInstance()->ReadMsgs(static_cast<DWORD>(ChannelID), pMsg,
                                                            requested, count, timeout);
  // ERR_TIMEOUT is not a failure here, since messages may have arrived before it.
  if (result != STATUS_NOERROR && result != ERR_TIMEOUT) {
    *pNumMsgs = 0;
    return result;
  }
  // count is capped at requested so no more entries are reported than the buffer has; with 10
  // asked and 3 arrived by the time-out, *pNumMsgs becomes 3 and the call returns ERR_TIMEOUT.
  const DWORD delivered = std::min(count, requested);
  *pNumMsgs = delivered;
  // With no message, a time-out stays ERR_TIMEOUT, while an empty queue gives up the thread's time
  // slice with Sleep(0) and returns ERR_BUFFER_EMPTY.
  if (delivered == 0) {
    if (result == ERR_TIMEOUT) return ERR_TIMEOUT;
    Sleep(0);
    return ERR_BUFFER_EMPTY;
  }

  // Delivered messages carry no extra data.
  for (DWORD i = 0; i < delivered; ++i) {
    // Entries with DataSize 0 are left as the manager wrote them.
    if (pMsg[i].DataSize != 0) pMsg[i].ExtraDataIndex = 0;
  }
  // Given the application's own Timeout, not the clamped one.
  calllog::ReadDelivered(requestedAt, ChannelID, pMsg, delivered, requested, count, Timeout);
  // Messages were delivered: the call reports them, with ERR_TIMEOUT when
  // the time-out ran out before all that were asked for had come.
  return result == ERR_TIMEOUT ? ERR_TIMEOUT : STATUS_NOERROR;
}

long PassThruWriteMsgsCall(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                           unsigned long* pNumMsgs, unsigned long Timeout) {
  if (pNumMsgs == nullptr || pMsg == nullptr) return ERR_NULL_PARAMETER;
  // Read before the channel check; the clamp keeps the count within a DWORD.
  const DWORD numMsgs = static_cast<DWORD>(std::min<unsigned long>(*pNumMsgs, 0xFFFFFFFFul));
  // WriteBegin runs before any check, so even a refused channel writes the repetition lines; its
  // answer is kept for Written.
  const bool logging = calllog::WriteBegin();
  if (!FitsWord(ChannelID)) {
    *pNumMsgs = 0;
    return ERR_INVALID_CHANNEL_ID;
  }
  DWORD sent = 0;
  const long result = CPassThruApi::GetInstance()->WriteMsgs(
      static_cast<DWORD>(ChannelID), pMsg, numMsgs,
      static_cast<DWORD>(std::min<unsigned long>(Timeout, 0xFFFFFFFFul)), &sent);
  *pNumMsgs = sent;
  // *pNumMsgs already holds the manager's sent count, so on failure the application learns how
  // many messages went out before it.
  if (result != STATUS_NOERROR) {
    calllog::WriteFailed(result);
    return result;
  }
  // Only successful writes log their messages, and only when WriteBegin reported that logging is
  // on.
  calllog::Written(logging, ChannelID, pMsg, numMsgs, Timeout);
  return STATUS_NOERROR;
}

long PassThruStartPeriodicMsgCall(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                  unsigned long* pMsgID, unsigned long TimeInterval) {
  // Logged before any check, so calls with null pointers appear in the log too.
  calllog::StartPeriodicEnter(TimeInterval);
  if (pMsg == nullptr || pMsgID == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID) || !FitsWord(TimeInterval)) return ERR_INVALID_CHANNEL_ID;
  DWORD id = 0;
  const long result = CPassThruApi::GetInstance()->StartPeriodicMsg(
      static_cast<DWORD>(ChannelID), pMsg, id, static_cast<DWORD>(TimeInterval));
  if (result != STATUS_NOERROR) return result;
  // A zero ID from the manager is treated as a failure, since StopPeriodicMsg refuses ID 0, and
  // *pMsgID is set to 0; on the manager's own failures *pMsgID is left untouched.
  if (id == 0) {
    *pMsgID = 0;
    return ERR_FAILED;
  }
  *pMsgID = id;
  return STATUS_NOERROR;
}

long PassThruStopPeriodicMsgCall(unsigned long ChannelID, unsigned long MsgID) {
  calllog::StopPeriodicEnter(ChannelID, MsgID);
  // ID 0 is refused with ERR_FAILED before the channel is checked.
  if (MsgID == 0) return ERR_FAILED;
  if (!FitsWord(ChannelID) || !FitsWord(MsgID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->StopPeriodicMsg(static_cast<DWORD>(ChannelID),
                                                       static_cast<DWORD>(MsgID));
}

long PassThruStartMsgFilterCall(unsigned long ChannelID, unsigned long FilterType,
                                PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                PASSTHRU_MSG* pFlowControlMsg,
                                unsigned long* pFilterID) {
  // Only pass and flow-control filters are accepted; any other type is ERR_NOT_SUPPORTED, even
  // when pFilterID is null.
  if (FilterType != PASS_FILTER && FilterType != FLOW_CONTROL_FILTER) return ERR_NOT_SUPPORTED;
  if (pFilterID == nullptr) return ERR_NULL_PARAMETER;
  if (!FitsWord(ChannelID)) return ERR_INVALID_CHANNEL_ID;
  // The flow-control message is passed on, and logged, only for flow-control filters; for a pass
  // filter, the manager gets nullptr.
  const bool flowControl = FilterType == FLOW_CONTROL_FILTER;
  // The manager starts from the application's current *pFilterID and may replace it.
  DWORD filterId = static_cast<DWORD>(*pFilterID);
  const long result = CPassThruApi::GetInstance()->StartMsgFilter(
      static_cast<DWORD>(ChannelID), static_cast<DWORD>(FilterType), pMaskMsg, pPatternMsg,
      flowControl ? pFlowControlMsg : nullptr, &filterId);
  // The ID is written back whenever the manager changed it, even when the call then fails.
  if (filterId != static_cast<DWORD>(*pFilterID)) *pFilterID = filterId;
  if (result != STATUS_NOERROR) return result;
  calllog::FilterStarted(ChannelID, FilterType, pMaskMsg, pPatternMsg,
                     flowControl ? pFlowControlMsg : nullptr, *pFilterID);
  return STATUS_NOERROR;
}

long PassThruStopMsgFilterCall(unsigned long ChannelID, unsigned long FilterID) {
  // Logged before the IDs are checked.
  calllog::StopFilter(ChannelID, FilterID);
  if (!FitsWord(ChannelID) || !FitsWord(FilterID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->StopMsgFilter(static_cast<DWORD>(ChannelID),
                                                     static_cast<DWORD>(FilterID));
}

long PassThruSetProgrammingVoltageCall(unsigned long DeviceID, unsigned long PinNumber,
                                       unsigned long Voltage) {
  // Checks only that DeviceID is the open device's; PinNumber and Voltage take no part in the
  // result.
  calllog::SetProgrammingVoltageEnter();
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }
  return STATUS_NOERROR;
}

long PassThruReadVersionCall(unsigned long DeviceID, char* pFirmwareVersion,
                             char* pDllVersion, char* pApiVersion) {
  if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr) {
    return ERR_NULL_PARAMETER;
  }
  if (DeviceID > 0xFFFFul || !CPassThruApi::GetInstance()->IsOpenDevice(static_cast<DWORD>(DeviceID << 16))) {
    return ERR_INVALID_DEVICE_ID;
  }
  // The adapter's firmware text, empty when the manager returns none.
  const std::string firmware = CPassThruApi::GetInstance()->ReadVersion();
  char work[512];
  // The firmware field gets a fixed text; the adapter's own firmware string goes into the API
  // version below.
  CopyText(pFirmwareVersion, "VCI J2534 Marlowe Service Tool, isotp:3.5.0.344");
  // The DLL version carries the build's __DATE__ and __TIME__; work is larger than the outputs,
  // and CopyText cuts it to TL_J2534_TEXT_SIZE - 1 characters.
  std::snprintf(work, sizeof(work), "Ver:1.0018, Date:%s-%s", __DATE__, __TIME__);
  CopyText(pDllVersion, work);
  // The API version is 04.04 alone, or 04.04 prefixed by the firmware in parentheses, so firmware
  // 1.2 gives (1.2),04.04.
  if (firmware.empty()) {
    std::snprintf(work, sizeof(work), "%s", "04.04");
  } else {
    std::snprintf(work, sizeof(work), "(%s),%s", firmware.c_str(), "04.04");
  }
  CopyText(pApiVersion, work);
  // Logged from the output buffers, so the log shows the texts as they were cut.
  calllog::VersionRead(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
  return STATUS_NOERROR;
}

long PassThruIoctlCall(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                       void* pOutput) {
  // Logged before the IDs are checked; pInput and pOutput go to the manager without any check
  // here.
  calllog::Ioctl(ChannelID, IoctlID, pInput, pOutput);
  if (!FitsWord(ChannelID) || !FitsWord(IoctlID)) return ERR_INVALID_CHANNEL_ID;
  return CPassThruApi::GetInstance()->Ioctl(static_cast<DWORD>(ChannelID),
                                             static_cast<DWORD>(IoctlID), pInput, pOutput);
}

}  // namespace

// In a child forked while the device was open, every export answers
// ERR_DEVICE_NOT_CONNECTED before it takes any lock or logs
// (CPassThruApi::InheritedDevice); PassThruGetLastError gives the reason.
extern "C" {

PTEXPORT long PTAPI PassThruOpen(void* pName, unsigned long* pDeviceID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  // The call runs inside the scope, and whatever End returns for its result is what the
  // application receives; each export below follows the same pattern.
  tl::lasterror::CallScope scope;
  return scope.End(PassThruOpenCall(pName, pDeviceID));
}

PTEXPORT long PTAPI PassThruClose(unsigned long DeviceID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruCloseCall(DeviceID));
}

PTEXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                    unsigned long Flags, unsigned long BaudRate,
                                    unsigned long* pChannelID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruConnectCall(DeviceID, ProtocolID, Flags, BaudRate, pChannelID));
}

PTEXPORT long PTAPI PassThruDisconnect(unsigned long ChannelID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruDisconnectCall(ChannelID));
}

PTEXPORT long PTAPI PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                     unsigned long* pNumMsgs, unsigned long Timeout) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruReadMsgsCall(ChannelID, pMsg, pNumMsgs, Timeout));
}

PTEXPORT long PTAPI PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                      unsigned long* pNumMsgs, unsigned long Timeout) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruWriteMsgsCall(ChannelID, pMsg, pNumMsgs, Timeout));
}

PTEXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pMsgID, unsigned long TimeInterval) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruStartPeriodicMsgCall(ChannelID, pMsg, pMsgID, TimeInterval));
}

PTEXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruStopPeriodicMsgCall(ChannelID, MsgID));
}

PTEXPORT long PTAPI PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                           PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                           PASSTHRU_MSG* pFlowControlMsg,
                                           unsigned long* pFilterID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruStartMsgFilterCall(ChannelID, FilterType, pMaskMsg, pPatternMsg,
                                              pFlowControlMsg, pFilterID));
}

PTEXPORT long PTAPI PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruStopMsgFilterCall(ChannelID, FilterID));
}

PTEXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                  unsigned long Voltage) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruSetProgrammingVoltageCall(DeviceID, PinNumber, Voltage));
}

PTEXPORT long PTAPI PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion,
                                        char* pDllVersion, char* pApiVersion) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruReadVersionCall(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion));
}

PTEXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                  void* pOutput) {
  if (CPassThruApi::InheritedDevice()) return ERR_DEVICE_NOT_CONNECTED;
  tl::lasterror::CallScope scope;
  return scope.End(PassThruIoctlCall(ChannelID, IoctlID, pInput, pOutput));
}

PTEXPORT long PTAPI PassThruGetLastError(char* pErrorDescription) {
  if (CPassThruApi::InheritedDevice()) {
    // Why every other call fails here, without a lock (see InheritedDevice).
    if (pErrorDescription == nullptr) return ERR_NULL_PARAMETER;
    // Without allocating: a forked child may only call what is safe after
    // a fork (another thread held the allocator's lock, maybe).
    CopyText(pErrorDescription, tl::reason::kDeviceOfAnotherProcess,
             std::strlen(tl::reason::kDeviceOfAnotherProcess));
    return STATUS_NOERROR;
  }
  // Logged before the null check, so a call without a buffer is logged too.
  calllog::GetLastErrorEnter();
  if (pErrorDescription == nullptr) return ERR_NULL_PARAMETER;
  // This thread's last failed call's reason comes before the queued texts.
  std::string text;
  // The thread's own reason is taken first; only when there is none is the manager asked, so the
  // manager's text is not read on that call.
  if (tl::lasterror::TakeReason(text) || CPassThruApi::GetInstance()->GetLastError(text)) {
    calllog::LastError(text);
    CopyText(pErrorDescription, text);
  } else {
    // With no reason, the buffer gets an empty string and the call still returns STATUS_NOERROR.
    pErrorDescription[0] = '\0';
  }
  return STATUS_NOERROR;
}

}  // extern "C"
