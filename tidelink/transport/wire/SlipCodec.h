// SLIP codec of the device links (END 0xC0, ESC 0xDB, ESC_END 0xDC,
// ESC_ESC 0xDD).
//
// One codec serves the whole process: the hub encodes every outgoing message
// with it and the links decode their received bytes through it. The decoder
// keeps its state (write position, in-frame flag, previous byte) from one
// call to the next. Bytes before the first END are ignored (a stream that
// starts in the middle of a frame); from then on every END ends the frame
// being collected (delivered when it holds bytes) and begins the next, so a
// lost, extra or lone END never costs more than the frame it belonged to. A
// frame longer than the 8192-byte buffer is dropped whole. Reset() puts the
// decoder outside a frame; links call it whenever they open or purge their
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <mutex>

#include "common/LockRank.h"

// One decoded frame, or the encoded form of one message.
typedef std::vector<uint8_t> SlipFrame;

template <typename T>
class CSafeFifo;

class CSlipCodec {
 public:
  static constexpr uint8_t END = 0xC0;
  static constexpr uint8_t ESC = 0xDB;
  static constexpr uint8_t ESC_END = 0xDC;
  static constexpr uint8_t ESC_ESC = 0xDD;
  static constexpr uint32_t kBufferSize = 8192;

  // The process-wide codec, created on first use (thread-safely). The exit
  // handlers never destroy it: link threads still decode with it until the
  // library's unload stops them, which at process exit comes after those
  // handlers.
  static CSlipCodec* GetInstance();
  // Frees the process-wide codec (the library's unload when the process
  // goes on, after every link thread has been joined); the next
  // GetInstance makes a new one.
  static void ReleaseInstance();

  // A codec of one's own (tests, fuzzing); the library uses GetInstance().
  CSlipCodec();

  CSlipCodec(const CSlipCodec&) = delete;
  CSlipCodec& operator=(const CSlipCodec&) = delete;

  // Appends END, the escaped bytes and END to out. Returns out's size
  // afterwards, 0 when out is null. Takes no lock and leaves the decoder alone.
  uint32_t Encode(const uint8_t* data, uint32_t length, SlipFrame* out);

  // Feeds one received byte; returns the length of the frame this byte
  // completed (copy it with GetFrameList before the next byte), else 0.
  uint32_t DecodeByte(uint8_t b);

  // Appends the first length bytes of the decode buffer to out.
  void GetFrameList(uint32_t length, SlipFrame& out);
  // Replaces out with the first length bytes of the decode buffer (no lock;
  // call it under Lock() when other threads may decode).
  void GetFrame(uint32_t length, std::string& out);

  // Decodes a block under one lock and pushes every completed frame onto
  // frames. Returns the number of frames completed. With a limit, a frame
  // that finds limit frames queued first drops the oldest (for queues with
  // one producer); *dropped (when given) is increased for each.
  uint32_t DecodeInto(const uint8_t* data, size_t length, CSafeFifo<SlipFrame>& frames,
                      size_t limit = SIZE_MAX, uint64_t* dropped = nullptr);

  // Back to the start state: outside a frame, nothing stored.
  void Reset();

  // The codec's lock (ranked: see ARCHITECTURE.md), for callers that decode
  // a byte and copy its frame as one step.
  using CodecMutex = tl::RankedMutex<std::recursive_mutex>;
  CodecMutex& Mutex() { return m_mutex; }

 private:
  CodecMutex m_mutex{tl::kRankSlipCodec, "the SLIP codec lock"};
  uint8_t m_buffer[kBufferSize];
  uint32_t m_capacity;
  uint32_t m_position;
  bool m_inFrame;
  bool m_overflow;  // the frame being collected outgrew the buffer
  uint8_t m_previous;
};
