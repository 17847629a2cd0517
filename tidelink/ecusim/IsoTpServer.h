// ISO 15765-2 framing on the ECU's side of the bus (classic CAN, normal
// addressing, 8 data bytes a frame), without threads or I/O: the owner feeds
// received frames in and gets complete requests and frames to send out
// through callbacks. Used by the ECU-simulation responder and by the
// built-in UDS server's frame layer.
//
// Receiving: only frames on the physical or functional request identifier
// are taken. A single frame (length 1 to 7, within the frame's DLC) is a
// request at once. A first frame announcing 8 to 4095 bytes starts a
// collection and is answered with a flow control (continue to send, block
// size 0); a first frame announcing fewer than 8 is ignored. Consecutive
// frames must carry the next sequence number (1, 2, ..., 15, 0, 1, ...) and
// enough bytes; a wrong one abandons the collection. A single or first
// frame during a collection abandons it and starts the new one.
//
// Answering: up to 7 bytes go out as one single frame (DLC = length + 1, no
// padding); 8 to 4095 bytes as a first frame, then consecutive frames as the
// tester's flow controls allow: block size BS frames (0 = all) with at least
// STmin between consecutive frames, then wait for the next flow control. A
// flow control "wait" or "overflow", or one while no answer is pending, is
// ignored. A frame that cannot be sent ends the answer.
//
// Not thread-safe: one thread (the owner's request thread) calls OnFrame
// and SendAnswer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ecusim/CanFrameRecord.h"

class CIsoTpServer {
 public:
  static constexpr size_t kMaxMessage = 4095;

  struct Options {
    uint32_t responseId = 0x7E8;
    uint32_t physicalId = 0x7E0;
    uint32_t functionalId = 0x7DF;
    // Fill byte of the flow controls this side sends.
    uint8_t flowControlFill = 0xFF;
    // Whether the flow control sent echoes the STmin of the tester's last
    // flow control (else 0).
    bool echoStmin = true;
    // Whether the two-byte frame 10 02 is answered with 50 02 <STmin> FF...
    // (and starts no collection).
    bool answerSessionProbe = true;
  };

  // Sends one frame; true when the adapter took it.
  using SendFn = std::function<bool(const CanFrameRecord&)>;
  // Handles one complete request (SID first).
  using RequestFn = std::function<void(const std::vector<uint8_t>&)>;
  // Waits the given microseconds between consecutive frames; false when the
  // owner is stopping (the answer then ends).
  using WaitFn = std::function<bool(uint32_t microseconds)>;
  // One line of the layer's log.
  using LogFn = std::function<void(const char* text)>;

  CIsoTpServer(const Options& options, SendFn send, RequestFn request, WaitFn wait,
               LogFn log = LogFn());

  // Handles one received frame.
  void OnFrame(const CanFrameRecord& frame);
  // Starts sending an answer. False (nothing sent) for 0 or more than 4095
  // bytes, or when its first frame cannot be sent.
  bool SendAnswer(const uint8_t* data, size_t length);

  // The separation time to wait for an STmin byte (ISO 15765-2: 0x00-0x7F
  // milliseconds, 0xF1-0xF9 hundreds of microseconds, reserved values as
  // 127 ms), in microseconds.
  static uint32_t StminMicroseconds(uint8_t stmin);

  bool AnswerPending() const { return m_answerPending; }
  bool Collecting() const { return m_collecting; }
  uint8_t LastStmin() const { return m_stmin; }
  uint8_t LastBlockSize() const { return m_blockSize; }

 private:
  void OnSingleFrame(const CanFrameRecord& f);
  void OnFirstFrame(const CanFrameRecord& f);
  void OnConsecutiveFrame(const CanFrameRecord& f);
  void OnFlowControl(const CanFrameRecord& f);
  bool Send(const uint8_t* bytes, uint8_t dlc);
  void Log(const char* text);
  void Abandon(const char* why);

  Options m_opt;
  SendFn m_send;
  RequestFn m_request;
  WaitFn m_wait;
  LogFn m_log;

  // Request being collected.
  bool m_collecting = false;
  std::vector<uint8_t> m_request_buf;
  size_t m_expected = 0;
  uint8_t m_nextRxSn = 1;

  // Answer being sent.
  bool m_answerPending = false;
  std::vector<uint8_t> m_answer;
  size_t m_sent = 0;
  uint8_t m_nextTxSn = 1;

  // Tester's last flow control.
  uint8_t m_stmin = 0;
  uint8_t m_blockSize = 0;
};
