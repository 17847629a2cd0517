// Harness shared by the benchmarks: the library's entry points loaded with
// dlopen, the scratch registry store, the device open with the handshake,
// stream reception and the result table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "j2534.h"
#include "../tests/support/PassThruLibrary.h"

namespace bench {

// The library's entry points, bound by name from one library file.
using Api = tlsupport::PassThruLibrary;

// $TIDELINK_OUT_DIR, or "." when it is not set.
std::string OutDir();

// Creates /tmp/tidelink-<tag>-XXXXXX, writes registry.reg there (0600) with
// the VRX_USB_J2534 key: Name, FunctionLibrary, DeviceGatecalcLib (in
// outDir), HandshakeText, the extra lines given, logging and filtering off.
// Points TIDELINK_REGISTRY and TIDELINK_HOST_DIR at it. False with the
// reason in error on failure.
bool SetUpScratch(const std::string& tag, const std::string& library, const std::string& outDir,
                  const std::string& handshakeText, const std::string& extraLines,
                  std::string& scratch, std::string& error);
void RemoveScratch(const std::string& scratch);

// An adapter model answering the given handshake, with no ECU answering
// frames (they are only counted), added to the emulator.
std::shared_ptr<tlemu::AdapterModel> AddAdapter(tlemu::Emulator& emu, const char* handshakeText);

// Opens the device by name (the handshake must take place), connects CAN at
// 1 Mbit/s and waits for the adapter's CAN port to open. On failure
// whatever was opened is closed again and error holds the reason.
bool OpenCan(Api& api, const std::string& deviceName, tlemu::AdapterModel& model,
             unsigned long& device, unsigned long& channel, std::string& error);

struct Reception {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;      // sent but never read (gaps and missing tail)
  uint64_t disorder = 0;  // frames that came back out of order or twice
  double framesPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  bool ok = false;
};

// p-th percentile of nanosecond values, in milliseconds (reorders v).
double Percentile(std::vector<uint64_t>& v, double p);

// Starts the stream and reads it with PassThruReadMsgs (batch messages,
// timeoutMs each) until every sent frame has come or nothing came for
// quietNs after the stream ended.
Reception Receive(Api& api, unsigned long channel, tlemu::CanPort& port,
                  const tlemu::StreamConfig& sc, unsigned long batch, unsigned long timeoutMs,
                  uint64_t quietNs);

// 1234567.4 -> "1,234,567".
std::string Thousands(double v);
std::string Fmt(const char* fmt, double v);

struct Row {
  std::string what, result, target, met;
};
void PrintTable(const std::vector<Row>& rows);
// "yes" or "NO", for the met column.
std::string Met(bool b);
// True when a row missed its target.
bool AnyMissed(const std::vector<Row>& rows);

// Prints "<program>: <what>" to stderr; returns the set-up failure status 1.
int Fail(const char* program, const std::string& what);

}  // namespace bench
