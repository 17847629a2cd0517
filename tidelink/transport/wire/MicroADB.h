// Device message framing of the adapter link.
//
// A device message is a 48-byte little-endian header (tag, command,
// argument, length, crc, address, reserved, param1, param64, param2, check)
// followed by `length` payload bytes (at most 4128). `check` is the bitwise
// complement of `tag`; `crc` holds the CRC-16 of the payload in its low half.
// CMicroADB builds such messages for sending and parses them back byte by
// byte from received frames. The parser has no start marker: boundaries
// follow from `length`, and its state carries over from one frame to the
// next, so that a message split over two frames is put together again.
//
// Frame boundaries are used to recover from damage (a lost, extra or
// flipped byte): the hub tells the parser where each frame begins
// (BeginFrame) and feeds its bytes with ParseFrameByte. A frame that begins
// with a valid header while a message is still incomplete ends that message
// (dropped, counted and logged); after a message is dropped for its check
// word, crc or length, the rest of its frame is skipped and parsing resumes
// at the next frame. ParseByte alone parses byte by byte as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/SafeFifo.h"
#include "transport/wire/SlipCodec.h"
#include "transport/wire/WireFacts.h"

// Tags (compared as 32-bit values; FAIL reads "LIAF" on the wire).
// The framing's names for the wire facts (transport/wire/WireFacts.h).
constexpr uint32_t DEVMSG_TAG_WRTE = tl::kTagWrte;
constexpr uint32_t DEVMSG_TAG_OKAY = tl::kTagOkay;
constexpr uint32_t DEVMSG_TAG_FAIL = tl::kTagFail;
constexpr uint32_t DEVMSG_TAG_OPEN = tl::kTagOpen;

constexpr uint32_t DEVMSG_HEADER_SIZE = static_cast<uint32_t>(tl::kHeaderSize);
constexpr uint32_t DEVMSG_MAX_PAYLOAD = static_cast<uint32_t>(tl::kMaxPayload);

// The decoded form of one device message.
struct DeviceMessage {
  uint32_t count;  // payload bytes held: the length while building, bytes collected while parsing
  uint32_t tag;
  uint32_t command;
  uint32_t argument;
  uint32_t length;
  uint32_t crc;
  uint32_t address;
  uint32_t reserved;
  uint32_t param1;
  uint64_t param64;
  uint32_t param2;
  uint32_t check;
  uint8_t payload[DEVMSG_MAX_PAYLOAD];
};

// The record the router hands to the channels: the message and two zero words.
struct RoutedMessage : DeviceMessage {
  uint32_t trailer[2];
};

// Caller's description of one J2534 message to pack into a CAN payload.
struct PassThruMsgDesc {
  uint32_t dataSize;  // number of data bytes to pack
  uint32_t ProtocolID;
  uint32_t RxStatus;
  uint32_t TxFlags;
  uint32_t Timestamp;
  uint32_t DataSize;
  uint32_t ExtraDataIndex;
  const uint8_t* data;
};

class CMicroADB {
 public:
  CMicroADB();
  virtual ~CMicroADB();

  CMicroADB(const CMicroADB&) = delete;
  CMicroADB& operator=(const CMicroADB&) = delete;

  // Feeds one received byte. True when it completed a message that passed
  // the checks; the message is then on the receive-message queue.
  bool ParseByte(uint8_t b);

  // The number of messages queued before the call. With out given, the
  // oldest is moved into it (a zeroed record when there was none).
  size_t PopMessage(DeviceMessage* out);

  // 0 when check is the complement of tag, else -1.
  static int CheckMagic(const DeviceMessage& msg);
  // CheckMagic's -1, else -1 for a length above 4128, else 0.
  static int CheckHeader(const DeviceMessage& msg);
  // 0 when the CRC-16 of the payload, widened to 32 bits, equals crc.
  static int CheckCrc(const DeviceMessage& msg);

  // Makes msg a WRTE message (command and argument are set only when the
  // given value is not 0), moves count into length and queues the frame.
  // Returns the length of the transmit-frame queue.
  size_t BuildWrite(DeviceMessage& msg, uint32_t command, uint32_t argument);
  // Makes msg an OKAY message without payload and queues it.
  size_t BuildOkay(DeviceMessage& msg, uint32_t command, uint32_t argument);
  // Sets check and crc, serialises the message and queues the bytes. A
  // length above 4128 is refused (nothing queued). Returns the queue length.
  size_t QueueFrame(DeviceMessage& msg);
  // Takes the oldest queued frame and SLIP-encodes it into out (replacing
  // its content). False when nothing is queued.
  bool PopFrame(SlipFrame& out);

  // Header and payload of msg as they go on the wire (check and crc as set).
  static void Serialize(const DeviceMessage& msg, std::vector<uint8_t>& out);

  // Drops a partly parsed message: the next byte starts a new header.
  void ResetParser();

  // Frame-aware parsing (see the top of this file). BeginFrame is called
  // with the whole frame before its first byte is fed; ParseFrameByte then
  // takes the frame's bytes one by one and returns what ParseByte would,
  // except that the bytes after a dropped message are skipped.
  void BeginFrame(const uint8_t* data, size_t size);
  bool ParseFrameByte(uint8_t b);
  // True when data begins with a header that a message could have: check
  // word the complement of the tag and length at most 4128.
  static bool LooksLikeHeader(const uint8_t* data, size_t size);

  // Messages dropped by the parser, by reason.
  struct ParserDrops {
    uint64_t checkWord = 0;  // check word not the complement of the tag
    uint64_t crc = 0;        // payload crc wrong
    uint64_t length = 0;     // length above 4128
    uint64_t cut = 0;        // incomplete when a frame with a new header began
    uint64_t Total() const { return checkWord + crc + length + cut; }
  };
  ParserDrops DropCounts() const { return m_drops; }

 protected:
  CSafeFifo<DeviceMessage> m_rxMessages;         // complete, checked messages
  CSafeFifo<std::vector<uint8_t>> m_txFrames;    // serialised messages before SLIP
  int m_parseState;                              // 0..48
  DeviceMessage m_building;                      // message under construction
  uint8_t m_header[DEVMSG_HEADER_SIZE];

 private:
  enum class DropReason { CheckWord, Crc, Length, Cut };
  void CountDrop(DropReason reason);

  ParserDrops m_drops;     // parser thread only (under the hub lock)
  bool m_skipRest = false; // a message of this frame was dropped
  bool m_dropped = false;  // set by ParseByte when it drops a message
};
