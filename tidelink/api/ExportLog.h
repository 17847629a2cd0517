// The call log of the fourteen J2534 exports (J2534Exports.cpp): the lines
// each export writes to the library's log file, with their texts as the
// log readers know them. Each function writes its lines only (nothing of
// the call changes) and may be called from any thread; lines that show
// message data are skipped when no log file is open.
#pragma once

#include <string>

#include "api/NameTable.h"
#include "j2534.h"

namespace tl {
namespace exportlog {

// True when a log file is open (lines are written).
bool Enabled();

void Open(const OpenRequest& request, const char* name, long result, unsigned long deviceId);
void Close();
void ConnectEnter(unsigned long flags);
void ConnectRefused(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
                    unsigned long baudRate, unsigned long channel);
void Connected(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
               unsigned long baudRate, unsigned long channel);
void Disconnect();

// The time of a read's request, taken before the read (empty when not
// logging), and the lines of the messages it delivered.
std::string ReadRequestedAt();
void ReadDelivered(const std::string& requestedAt, unsigned long channelId, const PASSTHRU_MSG* msgs,
                   unsigned long delivered, unsigned long requested, unsigned long count,
                   unsigned long timeout);

// The repetition lines a write starts with; returns whether it logs (the
// write's success lines follow only then).
bool WriteBegin();
void WriteFailed(long result);
void Written(bool logging, unsigned long channelId, const PASSTHRU_MSG* msgs,
             unsigned long numMsgs, unsigned long timeout);

void StartPeriodicEnter(unsigned long timeInterval);
void StopPeriodicEnter(unsigned long channelId, unsigned long msgId);
void FilterStarted(unsigned long channelId, unsigned long filterType, const PASSTHRU_MSG* mask,
                   const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                   unsigned long filterId);
void StopFilter(unsigned long channelId, unsigned long filterId);
void SetProgrammingVoltageEnter();
void VersionRead(unsigned long deviceId, const char* firmware, const char* dll, const char* api);
void GetLastErrorEnter();
void LastError(const std::string& text);
void Ioctl(unsigned long channelId, unsigned long ioctlId, const void* input, const void* output);

}  // namespace exportlog
}  // namespace tl
