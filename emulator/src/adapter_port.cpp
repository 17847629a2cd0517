// The emulated adapter's CAN port: the commands of router channel 5, the
// virtual bus with its scripted ECU, and the worker thread that repeats
// periodic messages and runs the reception stream.
#include "emulator/adapter_port.h"

#include <algorithm>
#include <chrono>

#include "emulator/Emulator.h"
#include "port_rules.h"

namespace tlemu {

namespace {

// Converts the millisecond intervals of periodic messages into MonotonicNs units.
constexpr uint64_t kNsPerMs = 1000000ull;

// Identifier of a frame given without TxFlags (periodic messages): above the
// 11-bit range it can only be a 29-bit identifier.
CanFrame FrameWithoutFlags(const Bytes& payload) {
  // Decoded with TxFlags 0, then marked extended from the identifier's value: 0x7FF stays standard
  // and 0x800 becomes extended.
  CanFrame f;
  FrameFromJ2534(payload.data(), payload.size(), 0, f);
  f.extended = f.id > 0x7FF;
  return f;
}

// Data is a 4-byte big-endian identifier plus 0 to 8 data bytes, so 4 to 12 bytes in all. Without
// the 29-bit flag, identifier 0x800 is refused.
bool ValidFrameData(const Bytes& d, uint32_t txFlags) {
  if (d.size() < 4 || d.size() > 12) return false;
  const uint32_t id = (static_cast<uint32_t>(d[0]) << 24) | (static_cast<uint32_t>(d[1]) << 16) |
                      (static_cast<uint32_t>(d[2]) << 8) | d[3];
  return (txFlags & kCan29BitId) ? id <= 0x1FFFFFFF : id <= 0x7FF;
}

}  // namespace

CanPort::CanPort(ScriptedEcu& ecu, BusLog& log) : ecu_(ecu), log_(log) {}

// Detaching here joins the worker thread before the members it uses are destroyed.
CanPort::~CanPort() { Detach(); }

// Attaching null is the same as Detach. emu_ is replaced under both locks, taken in the order
// sendMu_ then mu_, so no send in progress sees it change midway.
void CanPort::Attach(Emulator* emu) {
  if (!emu) {
    Detach();
    return;
  }
  {
    std::lock_guard<std::mutex> s(sendMu_);
    std::lock_guard<std::mutex> lock(mu_);
    emu_ = emu;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Starts the worker only if it is not already running.
  StartWorkerLocked();
}

void CanPort::Detach() {
  // The worker is stopped before mu_ is taken, because joining while holding mu_ would block the
  // worker, which needs mu_ to see run_ turn false. With emu_ cleared afterwards, later sends
  // return false.
  StopWorker();
  std::lock_guard<std::mutex> s(sendMu_);
  std::lock_guard<std::mutex> lock(mu_);
  emu_ = nullptr;
  stream_.running = false;
}

// The caller holds mu_. run_ is set before the thread starts, so the worker's first check of the
// loop already sees it.
void CanPort::StartWorkerLocked() {
  if (worker_.joinable()) return;
  run_ = true;
  worker_ = std::thread([this] { Worker(); });
}

void CanPort::StopWorker() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_ = false;
    // The thread object is moved out under the lock and joined after the lock is released, for the
    // same reason as in Detach.
    t = std::move(worker_);
  }
  workCv_.notify_all();
  if (t.joinable()) t.join();
}

// ------------------------------------------------------------ requests

PortOutcome CanPort::Handle(const Message& req) {
  std::vector<CanFrame> toBus;
  PortOutcome out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // HandleLocked only changes port state and collects frames for the bus; logging and the ECU's
    // answers happen after mu_ is released.
    out = HandleLocked(req, toBus);
  }
  if (!toBus.empty()) {
    // Host frames reach the bus now; what the ECU answers waits until the
    // reply to this request has gone out.
    for (CanFrame& f : toBus) f.timeNs = MonotonicNs();
    for (const CanFrame& f : toBus) log_.Append(f);
    std::vector<CanFrame> answers;
    for (const CanFrame& f : toBus) {
      // The ECU is asked once per host frame, and its answers are gathered in order.
      std::vector<CanFrame> a = ecu_.Answer(f);
      answers.insert(answers.end(), a.begin(), a.end());
    }
    if (!answers.empty()) {
      for (CanFrame& f : answers) {
        f.origin = FrameOrigin::Ecu;
        f.timeNs = MonotonicNs();
        log_.Append(f);
      }
      // Answers are queued only while the port is open and the filters accept them. They reach the
      // host only when FlushPending runs.
      std::lock_guard<std::mutex> lock(mu_);
      for (const CanFrame& f : answers)
        if (open_ && FrameAccepted(filters_, f.J2534Data(), passWhenNoFilter_)) pending_.push_back(f);
    }
  }
  return out;
}

void CanPort::FlushPending() {
  std::vector<CanFrame> frames;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock empties pending_, so each queued frame is sent at most once.
    frames.swap(pending_);
  }
  // The frames are sent in groups of at most kMaxRecordsPerMessage records, one host message per
  // group.
  for (size_t at = 0; at < frames.size(); at += kMaxRecordsPerMessage) {
    const size_t n = std::min(kMaxRecordsPerMessage, frames.size() - at);
    SendToHost(std::vector<CanFrame>(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                     frames.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
}

// The caller holds mu_. Frames meant for the bus are appended to toBus instead of being sent here.
PortOutcome CanPort::HandleLocked(const Message& req, std::vector<CanFrame>& toBus) {
  switch (req.command) {
    case kCmdCanConfigure:
      return port_rules::Configure(req.payload, settings_, configured_);
    case kCmdCanOpen:
      if (!configured_) return PortOutcome::Fail("CAN Port Not Configured");
      open_ = true;
      return PortOutcome::Okay();
    case kCmdCanClose:
      // Closing the port ends its periodic messages and forgets its filters.
      open_ = false;
      filters_.clear();
      periodics_.clear();
      periodicDue_.clear();
      stream_.running = false;
      cv_.notify_all();
      workCv_.notify_all();
      return PortOutcome::Okay();
    case kCmdCanSend: {
      if (!open_) return PortOutcome::Fail("CAN Port Not Open");
      // The J1939 channel sends its frames with argument 0 and no TxFlags:
      // its identifiers are 29-bit.
      const uint32_t txFlags = req.argument == 0 ? (req.param1 | kCan29BitId) : req.param1;
      if (!ValidFrameData(req.payload, txFlags)) return PortOutcome::Fail("Invalid CAN Frame");
      CanFrame f;
      FrameFromJ2534(req.payload.data(), req.payload.size(), txFlags, f);
      f.origin = FrameOrigin::HostSingle;
      toBus.push_back(std::move(f));
      // The frame is counted as soon as it is accepted, and WaitHostFrames waiters are woken
      // through cv_.
      ++hostFrames_;
      cv_.notify_all();
      return PortOutcome::Okay();
    }
    case kCmdCanBatch: {
      if (!open_) return PortOutcome::Fail("CAN Port Not Open");
      std::vector<PackedMsg> msgs;
      std::string problem;
      // One bad entry refuses the whole batch; no frame from it is counted or put on the bus.
      if (!ParsePackedMsgs(req.payload, msgs, problem) || msgs.empty())
        return PortOutcome::Fail("Invalid CAN Batch");
      std::vector<CanFrame> frames;
      for (const PackedMsg& m : msgs) {
        if (m.kind != kKindBatch || !ValidFrameData(m.data, m.txFlags))
          return PortOutcome::Fail("Invalid CAN Batch");
        CanFrame f;
        FrameFromJ2534(m.data.data(), m.data.size(), m.txFlags, f);
        f.origin = FrameOrigin::HostBatch;
        frames.push_back(std::move(f));
      }
      hostFrames_ += frames.size();
      toBus.insert(toBus.end(), frames.begin(), frames.end());
      cv_.notify_all();
      return PortOutcome::Okay();
    }
    case kCmdCanFilter:
      return SetFilterLocked(req);
    case kCmdCanFilterRemove:
      return RemoveFilterLocked(req.argument);
    case kCmdCanPeriodicStart: {
      if (!open_) return PortOutcome::Fail("CAN Port Not Open");
      // Checked as 29-bit, so any identifier up to 0x1FFFFFFF passes. FrameWithoutFlags then
      // decides whether the frame is extended.
      if (!ValidFrameData(req.payload, kCan29BitId)) return PortOutcome::Fail("Invalid CAN Frame");
      // The interval is in milliseconds, from 1 to 65535.
      if (req.param64 == 0 || req.param64 > 65535) return PortOutcome::Fail("Invalid Time Interval");
      if (req.argument == 0) return PortOutcome::Fail("Invalid Periodic Message ID");
      // Replacing an existing id is allowed even when the limit has been reached; only a new id
      // counts against maxPeriodic_.
      if (!periodics_.count(req.argument) && periodics_.size() >= maxPeriodic_)
        return PortOutcome::Fail("Exceeded Periodic Message Limit");
      PeriodicMessage pm;
      pm.msgId = req.argument;
      pm.intervalMs = req.param64;
      pm.frame = FrameWithoutFlags(req.payload);
      pm.frame.origin = FrameOrigin::Periodic;
      periodics_[pm.msgId] = pm;
      periodicDue_[pm.msgId] = MonotonicNs();  // first copy at once
      workCv_.notify_all();
      return PortOutcome::Okay();
    }
    case kCmdCanPeriodicStop:
      // periodicDue_ is erased as well, so the worker, which walks periodicDue_, stops sending
      // this message.
      if (!periodics_.erase(req.argument)) return PortOutcome::Fail("Invalid Periodic Message ID");
      periodicDue_.erase(req.argument);
      return PortOutcome::Okay();
    default:
      return PortOutcome::Fail("Unknown Command");
  }
}

PortOutcome CanPort::SetFilterLocked(const Message& req) {
  const uint32_t type = req.argument;
  switch (type) {
    case kPassFilterClear:
    case kBlockFilterClear:
    case kFlowControlFilterClear: {
      // The low four bits of the clear command select which filter type is removed; every filter
      // of that type goes.
      const uint32_t which = type & 0xF;
      filters_.erase(std::remove_if(filters_.begin(), filters_.end(),
                                    [&](const CanFilter& f) { return f.type == which; }),
                     filters_.end());
      return PortOutcome::Okay();
    }
    case kBlockFilter: {
      // The host sends a block filter as 8 zero bytes: mask and pattern of
      // zero, which blocks every frame.
      if (filters_.size() >= maxFilters_) return PortOutcome::Fail("Exceeded Filter Limit");
      CanFilter f;
      f.type = kBlockFilter;
      f.id = req.param1;
      f.mask.assign(4, 0);
      f.pattern.assign(4, 0);
      filters_.push_back(f);
      return PortOutcome::Okay();
    }
    case kPassFilter:
    case kFlowControlFilter: {
      std::vector<PackedMsg> msgs;
      std::string problem;
      // An 8-byte pass filter that does not parse as a packed list is taken as a raw pattern and
      // mask pair instead.
      if (type == kPassFilter && req.payload.size() == 8 && !ParsePackedMsgs(req.payload, msgs, problem))
        return SetIdFilterLocked(req);
      if (!ParsePackedMsgs(req.payload, msgs, problem)) return PortOutcome::Fail("Invalid Filter");
      CanFilter f;
      f.type = type;
      f.id = req.param1;
      bool haveMask = false, havePattern = false;
      for (const PackedMsg& m : msgs) {
        // Each part must be 1 to 12 bytes, and a second part of a kind already given is refused.
        if (m.data.empty() || m.data.size() > 12) return PortOutcome::Fail("Invalid Filter");
        if (m.kind == kKindMask && !haveMask) {
          f.mask = m.data;
          haveMask = true;
        } else if (m.kind == kKindPattern && !havePattern) {
          f.pattern = m.data;
          havePattern = true;
        } else if (m.kind == kKindFlowControl && type == kFlowControlFilter && !f.hasFlowControl) {
          f.flowControl = m.data;
          f.hasFlowControl = true;
        } else {
          return PortOutcome::Fail("Invalid Filter");
        }
      }
      // Mask and pattern must both be present and of equal length. A flow-control filter also
      // needs its flow-control part.
      if (!haveMask || !havePattern || f.mask.size() != f.pattern.size())
        return PortOutcome::Fail("Invalid Filter");
      if (type == kFlowControlFilter && !f.hasFlowControl) return PortOutcome::Fail("Invalid Filter");
      return port_rules::AddFilter(filters_, maxFilters_, std::move(f));
    }
    default:
      return PortOutcome::Fail("Invalid Filter Type");
  }
}

// Id 0 always fails. An exact id match is removed first; otherwise the oldest filter stored with
// id 0 is removed.
PortOutcome CanPort::RemoveFilterLocked(uint32_t id) {
  if (id != 0) {
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if (it->id == id) {
        filters_.erase(it);
        return PortOutcome::Okay();
      }
    }
    // A host that does not name its filters when it sets them: the unknown
    // id stands for the oldest filter that has no id yet.
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if (it->id == 0) {
        filters_.erase(it);
        return PortOutcome::Okay();
      }
    }
  }
  return PortOutcome::Fail("Invalid Filter ID");
}

// ------------------------------------------------------------ bus and host

void CanPort::Transmit(std::vector<CanFrame> frames, bool ecuSees) {
  // Every frame is stamped and logged. The ECU sees it only when ecuSees is set. mu_ is held only
  // while filtering, not while the ECU answers or while sending.
  std::vector<CanFrame> toHost;
  std::vector<CanFrame> answers;
  for (CanFrame& f : frames) {
    f.timeNs = MonotonicNs();
    log_.Append(f);
    if (ecuSees) {
      std::vector<CanFrame> a = ecu_.Answer(f);
      answers.insert(answers.end(), a.begin(), a.end());
    }
  }
  for (CanFrame& f : answers) {
    f.origin = FrameOrigin::Ecu;
    f.timeNs = MonotonicNs();
    log_.Append(f);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // On a closed port, frames are still logged and answered by the ECU, but nothing is reported
    // to the host.
    if (!open_) return;
    // Frames the adapter itself sent (periodic) are not reported back.
    for (const CanFrame& f : frames)
      if (f.origin != FrameOrigin::Periodic && FrameAccepted(filters_, f.J2534Data(), passWhenNoFilter_))
        toHost.push_back(f);
    for (const CanFrame& f : answers)
      if (FrameAccepted(filters_, f.J2534Data(), passWhenNoFilter_)) toHost.push_back(f);
  }
  for (size_t at = 0; at < toHost.size(); at += kMaxRecordsPerMessage) {
    const size_t n = std::min(kMaxRecordsPerMessage, toHost.size() - at);
    SendToHost(std::vector<CanFrame>(toHost.begin() + static_cast<std::ptrdiff_t>(at),
                                     toHost.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
}

// Copies the frames and marks each one Injected unless it is already Ecu, so none stays Periodic
// and the host is shown them.
void CanPort::InjectFrames(const std::vector<CanFrame>& frames) {
  std::vector<CanFrame> copy = frames;
  for (CanFrame& f : copy)
    if (f.origin != FrameOrigin::Ecu) f.origin = FrameOrigin::Injected;
  Transmit(std::move(copy), true);
}

// An empty list sends nothing and returns true. framesToHost_ grows only after a successful send.
bool CanPort::SendToHost(const std::vector<CanFrame>& frames) {
  if (frames.empty()) return true;
  bool oneFrame;
  {
    std::lock_guard<std::mutex> lock(mu_);
    oneFrame = oneFrameForm_;
  }
  if (oneFrame) return SendOneFrameMessages(frames);
  Bytes payload;
  payload.reserve(frames.size() * kRxRecordSize);
  for (const CanFrame& f : frames) AppendRxRecord(f, payload);
  uint32_t status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status = rxStatus_;
  }
  if (!SendRawRecords(payload, status)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  framesToHost_ += frames.size();
  return true;
}

bool CanPort::SendFramesToHost(const std::vector<CanFrame>& frames) {
  for (size_t at = 0; at < frames.size(); at += kMaxRecordsPerMessage) {
    const size_t n = std::min(kMaxRecordsPerMessage, frames.size() - at);
    if (!SendToHost(std::vector<CanFrame>(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                          frames.begin() + static_cast<std::ptrdiff_t>(at + n))))
      return false;
  }
  return true;
}

// Messages larger than kMaxPayload are refused. sendMu_ is held across the send so the message
// cannot interleave with SendOneFrameMessages or race a Detach.
bool CanPort::SendRawRecords(const Bytes& payload, uint32_t status) {
  if (payload.size() > kMaxPayload) return false;
  Message m = MakeMessage(kTagWrte, kCmdRxFrames, 0, kCanChannel, payload);
  m.param1 = status;
  std::lock_guard<std::mutex> s(sendMu_);
  Emulator* emu;
  {
    std::lock_guard<std::mutex> lock(mu_);
    emu = emu_;
  }
  if (!emu) return false;
  const bool ok = emu->Send(m);
  if (ok) {
    std::lock_guard<std::mutex> lock(mu_);
    ++rxMessagesToHost_;
  }
  return ok;
}

// ------------------------------------------------------------ worker

void CanPort::Worker() {
  // The worker holds mu_ except while Transmit runs, while the stream sends, and while it waits on
  // workCv_.
  std::unique_lock<std::mutex> lock(mu_);
  while (run_) {
    const uint64_t now = MonotonicNs();
    // Periodic messages that are due, each once per pass.
    std::vector<CanFrame> due;
    uint64_t next = UINT64_MAX;
    // periodics_ and periodicDue_ gain and lose keys together in start, stop, close and Reset, so
    // the lookup finds an existing entry.
    for (auto& [id, at] : periodicDue_) {
      PeriodicMessage& pm = periodics_[id];
      const uint64_t interval = pm.intervalMs * kNsPerMs;
      if (at <= now) {
        due.push_back(pm.frame);
        ++pm.sentCount;
        at += interval;
        // Example: interval 100 ms, due at 0, now 350. Then at becomes 100, which is still not
        // after now, so it is set to 450 and one copy is sent instead of four.
        if (at <= now) at = now + interval;  // fell behind: no burst of copies
      }
      next = std::min(next, at);
    }
    if (!due.empty()) {
      const size_t copies = due.size();
      // Copies being transmitted with the lock released are counted, so PeriodicCopiesInFlight can
      // see them.
      periodicInFlight_ += copies;
      lock.unlock();
      Transmit(std::move(due), true);
      lock.lock();
      periodicInFlight_ -= copies;
      // After periodic copies the loop starts over with a fresh time, so due periodics are served
      // before a stream step.
      continue;
    }
    if (stream_.running) {
      StreamStep(lock);
      // If the stream is due again already, the loop repeats without waiting.
      if (stream_.running && streamNextNs_ <= MonotonicNs()) continue;
      if (stream_.running) next = std::min(next, streamNextNs_);
    }
    if (!run_) break;
    if (next == UINT64_MAX) {
      // With nothing scheduled, the worker sleeps until a notify from a periodic start, a close, a
      // stream start or stop, Reset, or StopWorker.
      workCv_.wait(lock);
    } else {
      const uint64_t t = MonotonicNs();
      if (next > t) workCv_.wait_for(lock, std::chrono::nanoseconds(next - t));
    }
  }
}

// One step of the reception stream, entered and left with the lock held.
void CanPort::StreamStep(std::unique_lock<std::mutex>& lock) {
  const uint64_t now = MonotonicNs();
  const StreamConfig cfg = streamCfg_;
  // At most recordsPerMessage records go out per step. A rate limit lowers this: at 1000 frames
  // per second and 10.5 ms elapsed the target is 11, so with 8 already sent n becomes at most 3.
  uint64_t n = cfg.recordsPerMessage;
  if (cfg.framesPerSecond > 0) {
    const double elapsed = static_cast<double>(now - stream_.startNs) / 1e9;
    const uint64_t target = static_cast<uint64_t>(elapsed * cfg.framesPerSecond) + 1;
    n = target > stream_.framesSent ? std::min<uint64_t>(n, target - stream_.framesSent) : 0;
  }
  // cfg.frames of 0 means no total limit.
  if (cfg.frames) n = std::min<uint64_t>(n, cfg.frames - stream_.framesSent);
  if (n == 0 || !open_) {
    // With nothing to send, the next step is when the next frame is due at the set rate, or 1 ms
    // later when there is no rate. It is always at least 1 µs ahead.
    streamNextNs_ = cfg.framesPerSecond > 0
                        ? stream_.startNs + static_cast<uint64_t>(
                                                static_cast<double>(stream_.framesSent) * 1e9 /
                                                cfg.framesPerSecond)
                        : now + kNsPerMs;
    if (streamNextNs_ <= now) streamNextNs_ = now + 1000;
    return;
  }
  const uint64_t first = stream_.framesSent;
  const uint32_t status = rxStatus_;
  lock.unlock();
  Bytes payload;
  payload.reserve(n * kRxRecordSize);
  CanFrame f;
  f.extended = true;
  f.data.assign(8, 0);
  for (uint64_t k = 0; k < n; ++k) {
    // Identifiers count up from firstId across the whole stream and wrap within 29 bits. Every
    // frame carries eight zero bytes.
    f.id = static_cast<uint32_t>((cfg.firstId + first + k) & 0x1FFFFFFF);
    AppendRxRecord(f, payload);
  }
  // Stamp every record with the moment the message goes to the link.
  const uint64_t stamp = MonotonicNs();
  for (uint64_t k = 0; k < n; ++k)
    for (int b = 0; b < 8; ++b) payload[k * kRxRecordSize + 9 + b] = static_cast<uint8_t>(stamp >> (8 * b));
  const bool ok = SendRawRecords(payload, status);
  lock.lock();
  if (ok) {
    stream_.framesSent += n;
    ++stream_.messagesSent;
    framesToHost_ += n;
  } else {
    ++stream_.sendFailures;
  }
  // The stream ends when the frame total is reached, or on a failure after more than 100 failures
  // in all, since sendFailures is never reset during a run.
  if ((cfg.frames && stream_.framesSent >= cfg.frames) || (!ok && stream_.sendFailures > 100)) {
    stream_.running = false;
    stream_.endNs = MonotonicNs();
    cv_.notify_all();
    return;
  }
  // Without a rate the next step is due at once.
  streamNextNs_ = cfg.framesPerSecond > 0
                      ? stream_.startNs + static_cast<uint64_t>(static_cast<double>(stream_.framesSent) *
                                                                1e9 / cfg.framesPerSecond)
                      : MonotonicNs();
}

bool CanPort::StartStream(const StreamConfig& cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  // Needs an attached emulator, an open port and no stream already running; otherwise it returns
  // false and changes nothing.
  if (!emu_ || stream_.running || !open_) return false;
  streamCfg_ = cfg;
  // recordsPerMessage is kept between 1 and kMaxRecordsPerMessage, so each step sends at least one
  // record.
  streamCfg_.recordsPerMessage = std::clamp<size_t>(cfg.recordsPerMessage, 1, kMaxRecordsPerMessage);
  stream_ = StreamStats{};
  stream_.running = true;
  stream_.startNs = MonotonicNs();
  streamNextNs_ = stream_.startNs;
  StartWorkerLocked();
  workCv_.notify_all();
  return true;
}

void CanPort::StopStream() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_.running) {
    stream_.running = false;
    stream_.endNs = MonotonicNs();
  }
  cv_.notify_all();
  workCv_.notify_all();
}

StreamStats CanPort::Stream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_;
}

// Returns true once the stream is not running, or false after timeoutMs.
bool CanPort::WaitStreamDone(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !stream_.running; });
}

// ------------------------------------------------------------ state

bool CanPort::Configured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configured_;
}
bool CanPort::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
CanPortSettings CanPort::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}
std::vector<CanFilter> CanPort::Filters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return filters_;
}
std::vector<PeriodicMessage> CanPort::Periodics() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PeriodicMessage> out;
  for (const auto& [id, pm] : periodics_) out.push_back(pm);
  return out;
}
uint64_t CanPort::HostFramesReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hostFrames_;
}
bool CanPort::WaitHostFrames(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hostFrames_ >= n; });
}
uint64_t CanPort::FramesSentToHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return framesToHost_;
}
uint64_t CanPort::PeriodicCopiesInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return periodicInFlight_;
}
uint64_t CanPort::RxMessagesSentToHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rxMessagesToHost_;
}
// This status goes into param1 of every record message sent by SendRawRecords.
void CanPort::SetRxStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  rxStatus_ = status;
}
void CanPort::SetPassWhenNoFilter(bool pass) {
  std::lock_guard<std::mutex> lock(mu_);
  passWhenNoFilter_ = pass;
}
void CanPort::SetMaxPeriodic(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  maxPeriodic_ = n;
}
// When on, SendToHost sends one message per frame instead of packed records.
void CanPort::SetOneFrameForm(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  oneFrameForm_ = on;
}
void CanPort::SetMaxFilters(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  maxFilters_ = n;
}

// The worker, the attached emulator, the limits, the receive status and the stream counters are
// left as they are; only the running flag of the stream is cleared.
void CanPort::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  configured_ = false;
  open_ = false;
  settings_ = CanPortSettings{};
  filters_.clear();
  periodics_.clear();
  periodicDue_.clear();
  hostFrames_ = 0;
  framesToHost_ = 0;
  rxMessagesToHost_ = 0;
  pending_.clear();
  stream_.running = false;
  cv_.notify_all();
  workCv_.notify_all();
}

}  // namespace tlemu
