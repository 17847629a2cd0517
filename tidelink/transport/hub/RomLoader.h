// Packet builder of the ESP32 serial ROM bootloader (a fragment: only the
// "write a block of data to memory" request is built) and the shared no-op
// operation body of the device link.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class CRomLoader {
 public:
  static constexpr uint8_t kCommandMemData = 0x07;
  static constexpr uint32_t kHeaderSize = 24;
  // Largest data block whose size field (data length + 16) fits 16 bits.
  static constexpr uint32_t kMaxDataLength = 0xFFFF - 16;

  // The process-wide loader, created on first use (thread-safely).
  static CRomLoader* GetInstance();

  // The sequence number starts at 0.
  CRomLoader() : m_sequence(0) {}

  // Builds the request for the data with the next sequence number and
  // frames it; the framed bytes are kept (LastFrame) and not written
  // anywhere. 0 on success; 1 for null data with a length, or a length
  // above kMaxDataLength (nothing built, sequence unchanged).
  int SendData(const uint8_t* data, uint32_t length);
  // The 24-byte request header followed by the data (unframed), for the
  // next sequence number, which it takes. Empty on the failures of
  // SendData.
  std::vector<uint8_t> BuildRequest(const uint8_t* data, uint32_t length);
  // 0xC0, the escaped request, 0xC0 (SLIP escaping: 0xC0 -> 0xDB 0xDC,
  // 0xDB -> 0xDB 0xDD).
  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& request);
  // The framed bytes of the last successful SendData.
  std::vector<uint8_t> LastFrame();
  // The sequence number the next request takes.
  uint32_t NextSequence() const { return m_sequence.load(); }

  // 0xEF XOR-ed with every data byte.
  static uint32_t Checksum(const uint8_t* data, uint32_t length);
  // "INVALID_COMMAND" (5) .. "DEFLATE_ERROR" (11), else "UNKNOWN ERROR".
  static const char* ErrorName(uint32_t code);

  // Operation bodies that take no action and return 0. NoOpMethod is the
  // one body shared with the device link (a channel's disconnect or filter
  // stop that has nothing to do); callable from any thread.
  static long NoOpMethod(DWORD = 0, DWORD = 0) { return 0; }
  long Reserved1() { return 0; }
  long Reserved2() { return 0; }

 private:
  std::atomic<uint32_t> m_sequence;
  std::mutex m_frameMutex;
  std::vector<uint8_t> m_lastFrame;
};
