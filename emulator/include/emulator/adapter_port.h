// The emulated adapter's CAN port (router channel 5): configure, open and
// close, single and batch frames onto the virtual bus, message filters,
// periodic messages repeated by a worker thread, and received frames sent to
// the host as WRTE 0x1007 messages of 20-byte records. A reception stream
// (for the benchmark) sends numbered frames as fast as possible or at a set
// rate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Wire.h"
#include "emulator/adapter_can.h"

namespace tlemu {

class Emulator;

// Device commands of the CAN port.
constexpr uint32_t kCmdCanConfigure = 0x1000;
constexpr uint32_t kCmdCanOpen = 0x1001;
constexpr uint32_t kCmdCanSend = 0x1003;
constexpr uint32_t kCmdCanClose = 0x1004;
constexpr uint32_t kCmdCanFilter = 0x2010;
constexpr uint32_t kCmdCanPeriodicStart = 0x2012;
constexpr uint32_t kCmdCanPeriodicStop = 0x2013;
constexpr uint32_t kCmdCanBatch = 0x2014;
constexpr uint32_t kCmdCanFilterRemove = 0x2015;

// What the host's 0x1000 configured.
struct CanPortSettings {
  uint16_t rxPin = 0;
  uint16_t txPin = 0;
  uint32_t baudRate = 0;
  uint32_t flags = 0;
};

struct PeriodicMessage {
  uint32_t msgId = 0;
  uint64_t intervalMs = 0;
  CanFrame frame;
  uint64_t sentCount = 0;
};

// Numbered frames for the reception benchmark. Frame k has the 29-bit
// identifier firstId + k (wrapping within 29 bits) and 8 data bytes: the
// CLOCK_MONOTONIC time in nanoseconds (little-endian) taken just before the
// message that carries it is handed to the link.
struct StreamConfig {
  uint64_t frames = 0;             // 0: until StopStream
  double framesPerSecond = 0;      // 0: as fast as the link takes them
  size_t recordsPerMessage = kMaxRecordsPerMessage;  // 1..206
  uint32_t firstId = 0;
};

struct StreamStats {
  bool running = false;
  uint64_t framesSent = 0;
  uint64_t messagesSent = 0;
  uint64_t sendFailures = 0;
  uint64_t startNs = 0;
  uint64_t endNs = 0;
};

// The answer to one request: reply or not, OKAY or FAIL, FAIL text.
struct PortOutcome {
  bool handled = true;
  bool reply = true;
  bool ok = true;
  std::string text;
  static PortOutcome Okay() { return PortOutcome{}; }
  static PortOutcome Fail(std::string t) {
    PortOutcome o;
    o.ok = false;
    o.text = std::move(t);
    return o;
  }
};

class CanPort {
 public:
  CanPort(ScriptedEcu& ecu, BusLog& log);
  ~CanPort();
  CanPort(const CanPort&) = delete;
  CanPort& operator=(const CanPort&) = delete;

  // The emulator that received frames go to; nullptr detaches (and stops the
  // worker's sending). The worker thread runs while attached.
  void Attach(Emulator* emu);
  void Detach();

  // One request of channel 5. Sends any frames it causes (ECU answers) after
  // the caller has replied, through FlushPending.
  PortOutcome Handle(const Message& req);
  // Sends the frames that the last Handle queued for the host.
  void FlushPending();

  // ---- state
  bool Configured() const;
  bool IsOpen() const;
  CanPortSettings Settings() const;
  std::vector<CanFilter> Filters() const;
  std::vector<PeriodicMessage> Periodics() const;
  uint64_t HostFramesReceived() const;  // frames of 0x1003 and 0x2014 taken
  bool WaitHostFrames(uint64_t n, int timeoutMs) const;
  uint64_t FramesSentToHost() const;    // records sent in 0x1007 messages
  uint64_t RxMessagesSentToHost() const;
  // Periodic copies the worker has taken for sending and not yet put on the
  // bus: 0 once a stopped periodic message's last copy is on the bus.
  uint64_t PeriodicCopiesInFlight() const;

  // ---- behaviour
  void SetRxStatus(uint32_t status);          // param1 of 0x1007 messages
  void SetPassWhenNoFilter(bool pass);        // default true
  void SetMaxPeriodic(size_t n);              // default 10
  void SetMaxFilters(size_t n);               // default 10
  // Frames to the host one per 0x1007 message as [identifier, most
  // significant first][data] (the form the J1939 channel reads) instead of
  // 20-byte records.
  void SetOneFrameForm(bool on);
  // Put frames on the bus as another node would; the ECU sees them and the
  // host receives those that pass the filters while the port is open.
  void InjectFrames(const std::vector<CanFrame>& frames);
  // Send frames to the host as one 0x1007 message, bypassing bus and
  // filters (also while the port is closed).
  bool SendFramesToHost(const std::vector<CanFrame>& frames);
  // A 0x1007 message with exactly this payload (e.g. damaged records).
  bool SendRawRecords(const Bytes& payload, uint32_t status = 0);

  // ---- reception stream
  bool StartStream(const StreamConfig& cfg);  // false when already running or detached
  void StopStream();
  StreamStats Stream() const;
  bool WaitStreamDone(int timeoutMs) const;

  // Clears port state, filters, periodics and counters (not the bus log).
  void Reset();

 private:
  struct Delivery {
    std::vector<CanFrame> frames;
  };
  PortOutcome HandleLocked(const Message& req, std::vector<CanFrame>& toBus);
  PortOutcome SetFilterLocked(const Message& req);
  // The J1939 channel's pass filter: 8 bytes, u32 pattern identifier and
  // u32 mask identifier (adapter_j1939.cpp).
  PortOutcome SetIdFilterLocked(const Message& req);
  PortOutcome RemoveFilterLocked(uint32_t id);
  // Puts frames from a node on the bus: log, ECU, host delivery.
  void Transmit(std::vector<CanFrame> frames, bool ecuSees);
  bool SendToHost(const std::vector<CanFrame>& frames);
  // One 0x1007 message per frame in the one-frame form (adapter_j1939.cpp).
  bool SendOneFrameMessages(const std::vector<CanFrame>& frames);
  void Worker();
  void StartWorkerLocked();
  void StopWorker();
  void StreamStep(std::unique_lock<std::mutex>& lock);

  ScriptedEcu& ecu_;
  BusLog& log_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;      // state changes, for waiting callers
  std::condition_variable workCv_;          // wakes the worker
  Emulator* emu_ = nullptr;
  bool run_ = false;
  std::thread worker_;

  bool configured_ = false;
  bool open_ = false;
  CanPortSettings settings_;
  std::vector<CanFilter> filters_;
  std::map<uint32_t, PeriodicMessage> periodics_;
  std::map<uint32_t, uint64_t> periodicDue_;  // msgId -> next due (ns)
  uint32_t rxStatus_ = 0;
  bool passWhenNoFilter_ = true;
  bool oneFrameForm_ = false;
  size_t maxPeriodic_ = 10;
  size_t maxFilters_ = 10;
  uint64_t hostFrames_ = 0;
  uint64_t framesToHost_ = 0;
  uint64_t rxMessagesToHost_ = 0;
  uint64_t periodicInFlight_ = 0;
  std::vector<CanFrame> pending_;  // host-bound frames waiting for FlushPending

  StreamConfig streamCfg_;
  StreamStats stream_;
  uint64_t streamNextNs_ = 0;

  std::mutex sendMu_;  // one 0x1007 message at a time, in order
};

}  // namespace tlemu
