// CAN channel over the USBtin text command set of the transport hub.
//
// Each operation hands its work to the hub (text commands, CAN frame texts,
// device commands); every result is the hub's, false when no hub is set.
// The channel does not own the hub. Nothing in the library creates this
// channel. One thread at a time per object.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "j2534.h"

class CUSBTin;

class CUSBTinCanChannel {
 public:
  typedef std::pair<uint32_t, uint32_t> Pair;
  // The caller's record of a read pair list.
  struct PairList {
    std::vector<Pair> items;
  };
  static constexpr uint32_t kCmdFilter = 0x2010;
  static constexpr uint32_t kCmdWritePairs = 0x1007;
  static constexpr uint32_t kCmdReadPairs = 0x1008;
  // Most pairs one device command can carry (2-byte count, 8 bytes each).
  static constexpr uint32_t kMaxPairs = (4128 - 2) / 8;

  // Creates the event (manual reset, not signalled) and flushes the hub.
  CUSBTinCanChannel(CUSBTin* hub, uint16_t channel);
  ~CUSBTinCanChannel();

  CUSBTinCanChannel(const CUSBTinCanChannel&) = delete;
  CUSBTinCanChannel& operator=(const CUSBTinCanChannel&) = delete;

  // The hub's close with 3000 ms (no result) / 1000 ms.
  void Close();
  bool CloseChannel();
  // The hub's "O\r" with 1000 ms.
  bool Open();
  // The hub's bit-rate command with 2000 ms.
  bool SetBitRate(uint32_t kbitPerSecond);
  // Data = 32-bit identifier (most significant byte first) and up to 8 data
  // bytes; extended when the identifier is 0x800 or more. False for a null
  // message or a DataSize below 4 or above 12 (nothing written).
  bool WriteMsg(const PASSTHRU_MSG* msg);
  // Fills up to requested messages, in order, from the hub's received texts
  // (texts that are no CAN frame are skipped); read receives the number
  // filled. ERR_BUFFER_EMPTY (0x10) when none could be filled, else 0.
  long ReadMsgs(PASSTHRU_MSG* msgs, uint32_t requested, uint32_t& read);
  // Sends each given message (header words and data) as device command
  // 0x2010, argument 1. False when any send fails or a DataSize exceeds
  // the message's data.
  bool SetupFilters(const PASSTHRU_MSG* first, const PASSTHRU_MSG* second,
                    const PASSTHRU_MSG* third);
  // 16-bit count and 8-byte items as device command 0x1007.
  bool WritePairs(const std::vector<Pair>& pairs);
  // Device command 0x1008; the reply is parsed into out.
  bool ReadPairs(PairList& out);
  // The reply of a pair read: a 16-bit count and that many pairs of 32-bit
  // numbers (little-endian). False, out untouched, when the text is shorter
  // than its count says.
  static bool ParsePairs(const std::string& reply, PairList& out);
  // The payload of a pair write; false above kMaxPairs.
  static bool BuildPairsPayload(const std::vector<Pair>& pairs, std::string& out);

  uint16_t Channel() const { return m_wChannel; }

 private:
  uint16_t m_wChannel;
  CUSBTin* m_pHub;
  uint32_t m_dwValue;
  HANDLE m_hEvent;
};
