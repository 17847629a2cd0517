/*
 * Turns PassThru calls and their results into info-level lines of the shared CFileLogMsg log. Each
 * exported function logs one call's entry or outcome. Message data is written as hex, and only
 * while the log has a file. Two calls need a set order: ReadRequestedAt is taken before a read and
 * handed to ReadDelivered, and WriteBegin's result is handed to Written. Both report and reset one
 * process-wide repetition count first.
 */
#include "api/ExportLog.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/FileLogMsg.h"

// Every line of this file goes through the log's singleton at LEVEL_INFO, so the logger decides
// where and whether it is written.
#define APILOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

namespace tl {
namespace exportlog {

namespace {

// Process-wide count of repeated log lines (nothing increases it).
std::atomic<uint64_t> g_repetitions{0};

// A DataSize larger than the Data buffer is clamped to PASSTHRU_MSG_DATA_SIZE, so the hex never
// reads past the message.
std::string DataHex(const PASSTHRU_MSG& msg) {
  const uint32_t size = static_cast<uint32_t>(std::min<unsigned long>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE));
  return CFileLogMsg::GetInstance()->HexText(msg.Data, size);
}

// Pointers appear in the log lines as 32-bit numbers.
unsigned PtrWord(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Reports the count of repeated lines and then resets it, so each report covers only what came
// since the previous one.
void LogRepetition() {
  APILOG("Repeatition detected...");
  APILOG("Similar logs were repeated %u times.", static_cast<unsigned>(g_repetitions.load()));
  g_repetitions = 0;
}

// A null message gives a single "= NULL" line; without a log file the data part is left empty
// rather than formatted.
void LogFilterMsg(const char* label, const PASSTHRU_MSG* msg) {
  if (msg == nullptr) {
    APILOG("%s = NULL", label);
    return;
  }
  APILOG("%s = ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X Data = [%s]",
         label, static_cast<unsigned>(msg->ProtocolID), static_cast<unsigned>(msg->RxStatus),
         static_cast<unsigned>(msg->TxFlags), static_cast<int>(msg->Timestamp),
         static_cast<unsigned>(msg->DataSize), static_cast<unsigned>(msg->ExtraDataIndex),
         Enabled() ? DataHex(*msg).c_str() : "");
}

}  // namespace

// Logging counts as on only while the logger has a file, and that state gates the data hex, the
// read lines and the write lines.
bool Enabled() { return CFileLogMsg::GetInstance()->HasFile(); }

// The style comes from the request. NullName and UdsSim log only a successful open, Silent logs
// nothing, and Other logs every outcome with the result value printed.
void Open(const OpenRequest& request, const char* name, long result, unsigned long deviceId) {
  switch (request.log) {
    case OpenLogStyle::NullName:
      if (result == STATUS_NOERROR) {
        APILOG("PassThruOpen; STATUS_NOERROR(0x%X); PARAMS = { pName = NULL, *pDeviceID = 0x%X }",
               0u, static_cast<unsigned>(deviceId));
      }
      break;
    case OpenLogStyle::UdsSim:
      if (result == STATUS_NOERROR) {
        APILOG("PassThruOpen; STATUS_NOERROR(0x%X); PARAMS = { pName = %s, *pDeviceID = 0x%X }",
               0u, name, static_cast<unsigned>(deviceId));
      }
      break;
    case OpenLogStyle::Silent:
      break;
    case OpenLogStyle::Other:
      APILOG("PassThruOpen; ERR_NOT_SUPPORTED(0x%X); PARAMS = { pName = %s, *pDeviceID = 0x%X }",
             static_cast<unsigned>(result), name, static_cast<unsigned>(deviceId));
      break;
  }
}

void Close() { APILOG("PassThruClose:Enter"); }

void ConnectEnter(unsigned long flags) {
  APILOG("PassThruConnect:Enter(Flag=%X)", static_cast<unsigned>(flags));
}

// Logs a connect that was refused as ERR_INVALID_CHANNEL_ID, with the channel value as the caller
// had it.
void ConnectRefused(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
                    unsigned long baudRate, unsigned long channel) {
  APILOG("PassThruConnect; ERR_INVALID_CHANNEL_ID(0x%X); PARAMS = { DeviceID = 0x%X, ProtocolID = %lu, Flags =%lu,  BaudRate =  %lu, *pChannelID = 0x%X }",
         static_cast<unsigned>(ERR_INVALID_CHANNEL_ID), static_cast<unsigned>(deviceId),
         protocolId, flags, baudRate, static_cast<unsigned>(channel));
}

void Connected(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
               unsigned long baudRate, unsigned long channel) {
  APILOG("PassThruConnect; STATUS_NOERROR(0x%X); PARAMS = { DeviceID = 0x%X, ProtocolID = %lu, Flags =%lu, BaudRate =  %lu, *pChannelID = 0x%X }",
         0u, static_cast<unsigned>(deviceId), protocolId, flags, baudRate,
         static_cast<unsigned>(channel));
}

void Disconnect() { APILOG("PassThruDisconnect"); }

// Takes the time text when the read begins; it is empty without a log file, and ReadDelivered then
// writes nothing.
std::string ReadRequestedAt() {
  CFileLogMsg* logger = CFileLogMsg::GetInstance();
  return logger->HasFile() ? "PassThruReadMsgs:Requested Time::: " + logger->TimeText()
                           : std::string();
}

void ReadDelivered(const std::string& requestedAt, unsigned long channelId, const PASSTHRU_MSG* msgs,
                   unsigned long delivered, unsigned long requested, unsigned long count,
                   unsigned long timeout) {
  if (requestedAt.empty()) return;  // not logging when the read began
  APILOG("PassThruReadMsgs:Enter(%s)", requestedAt.c_str());
  LogRepetition();
  // n is the total shown as "i/n"; for example, with requested 10 and count 3 the message lines
  // read 0/3, 1/3 and 2/3.
  const unsigned long n = count == requested ? requested : count;
  // Walks the delivered messages; requested and count appear in each line only as numbers.
  for (unsigned long i = 0; i < delivered; ++i) {
    const PASSTHRU_MSG& msg = msgs[i];
    APILOG("PassThruReadMsgs:STATUS_NOERROR (0x%x) PARAMS={ChannelID=0x%X, pMsg=0x%x, *pNumMsgs=(%d/%d), Timeout=%d}",
           0u, static_cast<unsigned>(channelId), PtrWord(&msg), static_cast<int>(requested),
           static_cast<int>(count), static_cast<int>(timeout));
    // Messages with no data get the same line without the Data field.
    if (msg.DataSize != 0) {
      APILOG("PassThruReadMsgs: *pNumMsgs=(%d/%d), ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X,Data={%s}",
             static_cast<int>(i), static_cast<int>(n), static_cast<unsigned>(msg.ProtocolID),
             static_cast<unsigned>(msg.RxStatus), static_cast<unsigned>(msg.TxFlags),
             static_cast<int>(msg.Timestamp), static_cast<unsigned>(msg.DataSize),
             static_cast<unsigned>(msg.ExtraDataIndex), DataHex(msg).c_str());
    } else {
      APILOG("PassThruReadMsgs: *pNumMsgs=(%d/%d), ProtocolID=%X, RxStatus=%X, TxFlags=%X, Timestamp=%d, DataSize=0x%X, ExtraDataIndex=0x%X",
             static_cast<int>(i), static_cast<int>(n), static_cast<unsigned>(msg.ProtocolID),
             static_cast<unsigned>(msg.RxStatus), static_cast<unsigned>(msg.TxFlags),
             static_cast<int>(msg.Timestamp), static_cast<unsigned>(msg.DataSize),
             static_cast<unsigned>(msg.ExtraDataIndex));
    }
  }
}

// The caller keeps this result and passes it to Written, so the logging state checked before the
// write decides every line of that write.
bool WriteBegin() {
  const bool logging = Enabled();
  if (logging) LogRepetition();
  return logging;
}

void WriteFailed(long result) {
  APILOG("PassThruWriteMsgs, ERR_FAILED(0x%X)", static_cast<unsigned>(result));
}

// Logs one line per message; pMsg always shows the array's start, and *pNumMsgs[Out] shows the
// message's index.
void Written(bool logging, unsigned long channelId, const PASSTHRU_MSG* msgs,
             unsigned long numMsgs, unsigned long timeout) {
  if (!logging) return;
  for (unsigned long i = 0; i < numMsgs; ++i) {
    if (msgs[i].DataSize != 0) {
      APILOG("PassThruWriteMsgs, STATUS_NOERROR(0x%X); PARAMS = { ChannelID = %X, pMsg = 0x%X, *pNumMsgs[In] = %d, *pNumMsgs[Out] = %d, Timeout = %ld}, Data= {%s}",
             0u, static_cast<unsigned>(channelId), PtrWord(msgs), static_cast<int>(numMsgs),
             static_cast<int>(i), static_cast<long>(timeout), DataHex(msgs[i]).c_str());
    } else {
      APILOG("PassThruWriteMsgs, STATUS_NOERROR(0x%X); PARAMS = { ChannelID = %X, pMsg = 0x%X, *pNumMsgs[In] = %d, *pNumMsgs[Out] = %d, Timeout = %ld }",
             0u, static_cast<unsigned>(channelId), PtrWord(msgs), static_cast<int>(numMsgs),
             static_cast<int>(i), static_cast<long>(timeout));
    }
  }
}

void StartPeriodicEnter(unsigned long timeInterval) {
  APILOG("PassThruStartPeriodicMsg:%s, WaitTime=%d", "Enter", static_cast<int>(timeInterval));
}

void StopPeriodicEnter(unsigned long channelId, unsigned long msgId) {
  APILOG("PassThruStopPeriodicMsg:Enter(%x,%x)", static_cast<unsigned>(channelId),
         static_cast<unsigned>(msgId));
}

// The flow-control pointer appears in the header line and as a message dump only when given; mask
// and pattern are always dumped, as NULL when absent.
void FilterStarted(unsigned long channelId, unsigned long filterType, const PASSTHRU_MSG* mask,
                   const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                   unsigned long filterId) {
  if (flowControl != nullptr) {
    APILOG("PassThruStartMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterType = %x, pMaskMsg = %X, pPatternMsg = %X, pFlowControlMsg = %X, *pFilterID = %X }",
           static_cast<unsigned>(channelId), static_cast<unsigned>(filterType), PtrWord(mask),
           PtrWord(pattern), PtrWord(flowControl), static_cast<unsigned>(filterId));
  } else {
    APILOG("PassThruStartMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterType = %x, pMaskMsg = %X, pPatternMsg = %X, *pFilterID = %X }",
           static_cast<unsigned>(channelId), static_cast<unsigned>(filterType), PtrWord(mask),
           PtrWord(pattern), static_cast<unsigned>(filterId));
  }
  LogFilterMsg("*pMaskMsg", mask);
  LogFilterMsg("*pPatternMsg", pattern);
  if (flowControl != nullptr) LogFilterMsg("*pFlowControlMsg", flowControl);
}

void StopFilter(unsigned long channelId, unsigned long filterId) {
  APILOG("PassThruStopMsgFilter, STATUS_NOERROR(0x00); PARAMS = { ChannelID = %X, FilterID = %x }",
         static_cast<unsigned>(channelId), static_cast<unsigned>(filterId));
}

void SetProgrammingVoltageEnter() { APILOG("PassThruSetProgrammingVoltage:Enter(TBD)"); }

void VersionRead(unsigned long deviceId, const char* firmware, const char* dll, const char* api) {
  APILOG("PassThruReadVersion, STATUS_NOERROR(0x%X), PARAMS = { DeviceID = %X, pFirmwareVersion = %s, pDllVersion = %s, pApiVersion = %s }",
         0u, static_cast<unsigned>(deviceId), firmware, dll, api);
}

void GetLastErrorEnter() { APILOG("PassThruGetLastError(%s)", "Enter"); }

void LastError(const std::string& text) { APILOG("PassThruGetLastError(%s)", text.c_str()); }

// The IoctlID is printed as a number after a fixed label, and the input and output pointers as
// 32-bit numbers.
void Ioctl(unsigned long channelId, unsigned long ioctlId, const void* input, const void* output) {
  APILOG("PassThruIoctl, STATUS_NOERROR(0x00), PARAMS = { ChannelID = %u, IoctlID = SET_CONFIG (%d), pInput = %u, pOutput = %u }",
         static_cast<unsigned>(channelId), static_cast<int>(ioctlId), PtrWord(input),
         PtrWord(output));
}

}  // namespace exportlog
}  // namespace tl
