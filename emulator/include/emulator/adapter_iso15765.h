// The emulated adapter's ISO 15765 port (router channel 6).
//
// The adapter does the ISO 15765-2 transport work itself: the host sends each
// application message whole (command 0xA0001, payload = 4-byte CAN
// identifier, most significant first, then the message bytes) and receives
// each reassembled message whole as an unasked WRTE 0xA0004 on channel 6
// with the same layout. This model answers the port commands of channel 6
//   0x1000 configure (12 bytes: u16 CAN-RX, u16 CAN-TX, u32 baud, u32 flags)
//   0x1001 open      0xA0006 close
//   0xA0001 send one message (needs an open port; 4 to 4128 bytes)
//   0x2010 filter (argument 1: 8 zero bytes; argument 3: packed records of
//          protocol 6, mask, pattern and flow control)
//   0x2015 remove filter (argument = FilterID)
//   0x2012 / 0x2013 periodic start / stop (recorded, not repeated)
// with OKAY without payload, or FAIL with a reason, and plays an ECU that
// answers sent messages with whole messages: one or several, each after its
// own delay, optionally preceded by an OPEN message that the host must
// ignore.
//
// Thread-safe; Handle runs on the emulator's I/O thread, the rest anywhere.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/Wire.h"
#include "emulator/adapter_port.h"

namespace tlemu {

constexpr uint16_t kIsoChannel = 6;
constexpr uint32_t kCmdIsoSend = 0xA0001;
constexpr uint32_t kCmdIsoReceived = 0xA0004;
constexpr uint32_t kCmdIsoClose = 0xA0006;
constexpr size_t kIsoMinMessage = 4;  // the CAN identifier alone

// One message the host sent with 0xA0001.
struct IsoSent {
  uint32_t argument = 0;
  uint32_t txFlags = 0;        // param1
  uint64_t timestamp = 0;      // param64
  uint32_t extraDataIndex = 0; // param2
  Bytes data;                  // identifier first
};

// One answer of the ECU: a whole message (identifier first) sent delayMs
// after the request's reply.
struct IsoAnswer {
  Bytes data;
  uint32_t delayMs = 0;
};

// Rule: a message whose data (identifier included) begin with prefix is
// answered by the answers, in order.
struct IsoRule {
  Bytes prefix;
  std::vector<IsoAnswer> answers;
  bool openFirst = false;  // an OPEN message on channel 6 goes out before them
};

struct IsoFilterRecord {
  uint32_t type = 0;
  Bytes payload;
};

// A few answers of an engine ECU at 7E0/7E8 (and functional 7DF): session
// control, tester present, the VIN (after a "response pending") and an OBD
// request.
std::vector<IsoRule> DefaultIsoRules();

class IsoTpPort {
 public:
  IsoTpPort() = default;
  IsoTpPort(const IsoTpPort&) = delete;
  IsoTpPort& operator=(const IsoTpPort&) = delete;

  // One request of channel 6; the ECU's answers are scheduled on emu after
  // the caller has replied (through Emulator::Post).
  PortOutcome Handle(Emulator& emu, const Message& req);

  // ---- the ECU
  void AddRule(IsoRule rule);
  void ClearRules();
  // Sends one whole message to the host now (WRTE 0xA0004, param64 =
  // timestamp); false when the link refused it.
  static bool SendMessageToHost(Emulator& emu, const Bytes& data, uint64_t timestamp = 0);
  // An OPEN message on channel 6 (the host ignores it).
  static bool SendOpen(Emulator& emu);

  // ---- state
  bool Configured() const;
  bool IsOpen() const;
  CanPortSettings Settings() const;
  std::vector<IsoSent> Sent() const;
  bool WaitSent(size_t n, int timeoutMs) const;
  std::vector<IsoFilterRecord> Filters() const;
  std::vector<uint32_t> RemovedFilters() const;
  std::map<uint32_t, Bytes> Periodics() const;
  size_t CloseCount() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool configured_ = false;
  bool open_ = false;
  CanPortSettings settings_;
  std::vector<IsoSent> sent_;
  std::vector<IsoRule> rules_;
  std::vector<IsoFilterRecord> filters_;
  std::vector<uint32_t> removed_;
  std::map<uint32_t, Bytes> periodics_;
  size_t closes_ = 0;
};

}  // namespace tlemu
