// The tester on the CAN bus of an adapter in its ECU-simulator role.
//
// In that role the host library plays the ECU: the adapter hands it every
// bus frame as WRTE 0x1007 on channel 5 with the payload "identifier (4
// bytes, most significant first) + data bytes", and the library puts its
// answer frames on the bus with 0x1003 (same payload form), one at a time,
// each confirmed with OKAY.
//
// EcuTesterBus is an emulator extension that stands for that adapter and
// for a diagnostic tester on its bus, with an ISO 15765-2 codec of its own:
//   - channel 5 requests: 0x1000 (configure, payload kept), 0x1001 (open),
//     0x1004 (close) are confirmed; every 0x1003 frame is recorded, then
//     confirmed (unless SetConfirmFrames(false): the library then waits in
//     vain) and fed to the tester's reception;
//   - SendRequest sends a request on 0x7E0 (or another identifier) as a
//     single frame, or as a first frame whose flow control from the library
//     it waits for, then consecutive frames as that flow control allows;
//   - the library's answer frames (0x7E8) are put together; for a first
//     frame the tester sends its flow control (block size and STmin of
//     SetFlowControl, again after each block); WaitAnswer returns them.
// Add it to the emulator before an AdapterModel, which then keeps the
// adapter channel (device information, handshake). All calls thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "emulator/Emulator.h"
#include "emulator/Wire.h"

namespace tlemu {

class EcuTesterBus : public Extension {
 public:
  struct BusFrame {
    uint32_t id = 0;
    Bytes data;
    std::chrono::steady_clock::time_point when;
  };

  bool OnRequest(Emulator& emu, const Request& req) override;
  void OnStart(Emulator& emu) override;
  void OnStop(Emulator& emu) override;

  // ---- tester
  void SetIds(uint32_t requestId, uint32_t responseId);
  // Flow control the tester sends for the library's answers.
  void SetFlowControl(uint8_t blockSize, uint8_t stmin);
  void SetConfirmFrames(bool confirm);
  // One raw frame from the tester to the library.
  bool SendFrame(uint32_t id, const Bytes& data);
  // A whole request; false when the library's flow control does not come
  // within timeoutMs or the link refuses a frame.
  bool SendRequest(const Bytes& request, int timeoutMs = 3000);
  // The next answer of the library put together; false on time-out.
  bool WaitAnswer(Bytes& answer, int timeoutMs = 3000);

  // ---- what the library did on the bus
  std::vector<BusFrame> LibraryFrames() const;
  bool WaitLibraryFrames(size_t n, int timeoutMs) const;
  Bytes ConfigurePayload() const;
  bool PortOpen() const;

 private:
  void Receive(const BusFrame& f);  // a frame of the library's, on the I/O thread

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Emulator* emu_ = nullptr;
  uint32_t requestId_ = 0x7E0;
  uint32_t responseId_ = 0x7E8;
  uint8_t blockSize_ = 0;
  uint8_t stmin_ = 0;
  bool confirm_ = true;
  Bytes configure_;
  bool open_ = false;
  std::vector<BusFrame> frames_;
  // The library's flow controls for the tester's request.
  std::deque<Bytes> flowControls_;
  // Answer being put together.
  bool collecting_ = false;
  Bytes partial_;
  size_t expected_ = 0;
  uint8_t nextSn_ = 1;
  size_t inBlock_ = 0;
  std::deque<Bytes> answers_;
};

}  // namespace tlemu
