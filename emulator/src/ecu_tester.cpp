// A tester on the bus of an adapter in its ECU-simulator role.
#include "emulator/ecu_tester.h"

#include <algorithm>
#include <thread>

namespace tlemu {

namespace {

// Only requests on this channel with a non-zero command are handled here; anything else makes
// OnRequest return false so another handler can take it. kReceived is the command this tester uses
// to push bus frames to the library, while the other four are the commands the library sends.
constexpr uint16_t kChannel = 5;
constexpr uint32_t kConfigure = 0x1000;
constexpr uint32_t kOpen = 0x1001;
constexpr uint32_t kFrame = 0x1003;
constexpr uint32_t kClose = 0x1004;
constexpr uint32_t kReceived = 0x1007;

// Puts the CAN id first as four big-endian bytes and the data after it, which is the layout
// OnRequest decodes for kFrame. For example, id 0x7E8 with data AB gives 00 00 07 E8 AB.
Bytes FramePayload(uint32_t id, const Bytes& data) {
  Bytes p = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Separation time of an STmin byte in microseconds (ISO 15765-2).
uint32_t StminUs(uint8_t stmin) {
  // Values 0x00–0x7F are milliseconds, so 0x0A gives 10000. Values 0xF1–0xF9 are hundreds of
  // microseconds, so 0xF3 gives 300. Every other byte gets the 127 ms maximum.
  if (stmin <= 0x7F) return stmin * 1000u;
  if (stmin >= 0xF1 && stmin <= 0xF9) return (stmin - 0xF0) * 100u;
  return 127000u;
}

}  // namespace

// Recording the emulator here lets SendFrame reach the library before any request has arrived.
void EcuTesterBus::OnStart(Emulator& emu) {
  std::lock_guard<std::mutex> lock(mu_);
  emu_ = &emu;
}

// Clearing emu_ and waking all waiters makes a SendRequest blocked on flow control return false at
// once instead of running out its timeout.
void EcuTesterBus::OnStop(Emulator&) {
  std::lock_guard<std::mutex> lock(mu_);
  emu_ = nullptr;
  cv_.notify_all();
}

bool EcuTesterBus::OnRequest(Emulator& emu, const Request& req) {
  const Message& m = req.msg();
  if (m.Channel() != kChannel || m.command == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // When no OnStart came first, the emulator of the first handled request is adopted so that
    // SendFrame works.
    if (!emu_) emu_ = &emu;
  }
  switch (m.command) {
    case kConfigure: {
      std::lock_guard<std::mutex> lock(mu_);
      configure_ = m.payload;
    }
      emu.ReplyOkay(req);
      return true;
    case kOpen:
    case kClose: {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = m.command == kOpen;
    }
      emu.ReplyOkay(req);
      return true;
    case kFrame: {
      // The payload must be a 4-byte id plus 0–8 data bytes. A bad size still returns true,
      // because the request is answered with a failure.
      if (m.payload.size() < 4 || m.payload.size() > 12) {
        emu.ReplyFail(req, "Bad CAN frame");
        return true;
      }
      BusFrame f;
      f.id = (uint32_t(m.payload[0]) << 24) | (uint32_t(m.payload[1]) << 16) |
             (uint32_t(m.payload[2]) << 8) | m.payload[3];
      f.data.assign(m.payload.begin() + 4, m.payload.end());
      f.when = std::chrono::steady_clock::now();
      bool confirm;
      {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(f);
        confirm = confirm_;
      }
      cv_.notify_all();
      // The OKAY, when confirm_ asks for one, goes out before Receive can send a flow control
      // frame in reply to the same frame.
      if (confirm) emu.ReplyOkay(req);
      Receive(f);
      return true;
    }
    default:
      return false;
  }
}

// Only frames on responseId_ are assembled as ISO-TP. A single frame becomes an answer directly, a
// first frame starts collecting and replies with flow control from blockSize_/stmin_, consecutive
// frames extend it, and flow control frames are queued for SendRequest.
void EcuTesterBus::Receive(const BusFrame& f) {
  Bytes flowControl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (f.id != responseId_ || f.data.empty()) return;
    const uint8_t pci = f.data[0];
    switch (pci >> 4) {
      case 0: {
        const size_t n = pci & 0x0F;
        // The length nibble must be 1–7 and fit inside the frame. For example, 03 62 F1 90 …
        // yields the answer 62 F1 90.
        if (n >= 1 && n < f.data.size()) answers_.emplace_back(f.data.begin() + 1, f.data.begin() + 1 + n);
        break;
      }
      case 1: {
        if (f.data.size() < 8) break;
        // The 12-bit length spans the low nibble and the next byte, so 10 14 means 20 bytes, of
        // which the first 6 arrive in this frame.
        expected_ = (size_t(pci & 0x0F) << 8) | f.data[1];
        partial_.assign(f.data.begin() + 2, f.data.end());
        collecting_ = true;
        nextSn_ = 1;
        inBlock_ = 0;
        flowControl = {0x30, blockSize_, stmin_, 0, 0, 0, 0, 0};
        break;
      }
      case 2: {
        // A wrong sequence number abandons the message, and later consecutive frames are ignored
        // until the next first frame.
        if (!collecting_ || (pci & 0x0F) != nextSn_) {
          collecting_ = false;
          break;
        }
        nextSn_ = (nextSn_ + 1) & 0x0F;
        // The amount taken is clamped to what is still missing, so the padding of the last frame
        // is dropped. Continuing the 20-byte example: 6 + 7 + 7.
        const size_t take = std::min(expected_ - partial_.size(), f.data.size() - 1);
        partial_.insert(partial_.end(), f.data.begin() + 1, f.data.begin() + 1 + take);
        if (partial_.size() >= expected_) {
          answers_.push_back(partial_);
          collecting_ = false;
        } else if (blockSize_ != 0 && ++inBlock_ == blockSize_) {
          inBlock_ = 0;
          flowControl = {0x30, blockSize_, stmin_, 0, 0, 0, 0, 0};
        }
        break;
      }
      case 3:
        flowControls_.push_back(f.data);
        break;
    }
  }
  cv_.notify_all();
  // The frame is sent after the lock is released, because SendFrame takes mu_ itself.
  if (!flowControl.empty()) SendFrame(requestId_, flowControl);
}

void EcuTesterBus::SetIds(uint32_t requestId, uint32_t responseId) {
  std::lock_guard<std::mutex> lock(mu_);
  requestId_ = requestId;
  responseId_ = responseId;
}

void EcuTesterBus::SetFlowControl(uint8_t blockSize, uint8_t stmin) {
  std::lock_guard<std::mutex> lock(mu_);
  blockSize_ = blockSize;
  stmin_ = stmin;
}

void EcuTesterBus::SetConfirmFrames(bool confirm) {
  std::lock_guard<std::mutex> lock(mu_);
  confirm_ = confirm;
}

// The emulator pointer is copied under the lock and used outside it. The result is false while no
// emulator is set.
bool EcuTesterBus::SendFrame(uint32_t id, const Bytes& data) {
  Emulator* emu;
  {
    std::lock_guard<std::mutex> lock(mu_);
    emu = emu_;
  }
  if (emu == nullptr) return false;
  return emu->Send(MakeMessage(kTagWrte, kReceived, 0, kChannel, FramePayload(id, data)));
}

bool EcuTesterBus::SendRequest(const Bytes& request, int timeoutMs) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = requestId_;
    // Old flow control frames are discarded so that only answers to this request are consumed.
    flowControls_.clear();
  }
  // 4095 is the largest length the 12-bit first-frame field can carry.
  if (request.empty() || request.size() > 4095) return false;
  if (request.size() <= 7) {
    Bytes sf = {static_cast<uint8_t>(request.size())};
    sf.insert(sf.end(), request.begin(), request.end());
    // A single frame is padded with 0x55 to 8 bytes.
    sf.resize(8, 0x55);
    return SendFrame(id, sf);
  }
  Bytes ff = {static_cast<uint8_t>(0x10 | (request.size() >> 8)), static_cast<uint8_t>(request.size())};
  ff.insert(ff.end(), request.begin(), request.begin() + 6);
  if (!SendFrame(id, ff)) return false;
  size_t at = 6;
  uint8_t sn = 1;
  while (at < request.size()) {
    // Wait for the library's flow control: continue to send, BS, STmin.
    Bytes fc;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return !flowControls_.empty() || emu_ == nullptr; }) ||
          flowControls_.empty()) {
        // Returns false on timeout, or when OnStop cleared emu_ with no flow control queued.
        return false;
      }
      fc = flowControls_.front();
      flowControls_.pop_front();
    }
    // Flow control frames that are not "continue to send" (first byte other than 0x30) are
    // skipped, and the loop waits for the next one.
    if (fc.size() < 3 || fc[0] != 0x30) continue;
    const uint8_t bs = fc[1];
    const uint32_t gapUs = StminUs(fc[2]);
    size_t sent = 0;
    // A block size of 0 sends the rest at once; otherwise bs frames are sent and the next flow
    // control is awaited. The STmin gap is applied only between frames of a block.
    while (at < request.size() && (bs == 0 || sent < bs)) {
      if (sent > 0 && gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
      Bytes cf = {static_cast<uint8_t>(0x20 | sn)};
      // The last consecutive frame carries only the remaining bytes and is not padded.
      const size_t end = std::min(at + 7, request.size());
      cf.insert(cf.end(), request.begin() + at, request.begin() + end);
      if (!SendFrame(id, cf)) return false;
      at = end;
      sn = (sn + 1) & 0x0F;
      ++sent;
    }
  }
  return true;
}

bool EcuTesterBus::WaitAnswer(Bytes& answer, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // Answers are taken oldest first.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !answers_.empty(); })) {
    return false;
  }
  answer = answers_.front();
  answers_.pop_front();
  return true;
}

std::vector<EcuTesterBus::BusFrame> EcuTesterBus::LibraryFrames() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Every frame the library sent, in the order it arrived, including frames on ids other than
  // responseId_.
  return frames_;
}

bool EcuTesterBus::WaitLibraryFrames(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= n; });
}

Bytes EcuTesterBus::ConfigurePayload() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configure_;
}

bool EcuTesterBus::PortOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace tlemu
