// Adapter-side view of the device link: the emulator's own message format,
// CRC-16 and SLIP coding. Written on its own, independently of the host
// library's codec, so that a misreading on one side shows up in the tests
// instead of cancelling itself out.
//
// Wire format of one device message: a 48-byte little-endian header
//   0 tag, 4 command, 8 argument, 12 length, 16 crc, 20 address, 24 reserved,
//   28 param1, 32 param64 (8 bytes), 40 param2, 44 check (= ~tag)
// followed by `length` payload bytes (at most 4128). The crc word holds the
// CRC-16 of the payload (reflected polynomial 0x8940, start 0, no final XOR)
// in its low half and zero in its high half.
// On every link a message travels in SLIP framing: END (0xC0) before and
// after, 0xC0 escaped as DB DC and 0xDB as DB DD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tlemu {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTagWrte = 0x45545257;  // "WRTE"
constexpr uint32_t kTagOkay = 0x59414B4F;  // "OKAY"
constexpr uint32_t kTagFail = 0x4641494C;  // reads "LIAF" on the wire
constexpr uint32_t kTagOpen = 0x4E45504F;  // "OPEN"

constexpr uint32_t kDeviceType = 0xF002;          // upper half of the adapter's addresses
constexpr size_t kHeaderSize = 48;
constexpr size_t kMaxPayload = 4128;
constexpr uint32_t kCrcErrorCommand = 0xFFF0;     // FAIL command for a damaged request
constexpr const char* kCrcErrorText = "Data Frame CRC Error";

constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kSlipEscEnd = 0xDC;
constexpr uint8_t kSlipEscEsc = 0xDD;

// One device message with every header field as it is (or will be) on the wire.
struct Message {
  uint32_t tag = kTagWrte;
  uint32_t command = 0;
  uint32_t argument = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  uint32_t address = 0;
  uint32_t reserved = 0;
  uint32_t param1 = 0;
  uint64_t param64 = 0;
  uint32_t param2 = 0;
  uint32_t check = 0;
  Bytes payload;

  uint16_t Channel() const { return static_cast<uint16_t>(address & 0xFFFF); }
  std::string PayloadText() const { return std::string(payload.begin(), payload.end()); }
};

// CRC-16 of the payload check (bit by bit).
uint16_t Crc16(const uint8_t* data, size_t size);
inline uint16_t Crc16(const Bytes& b) { return Crc16(b.data(), b.size()); }

// A message from the adapter: tag, command, argument, address 0xF002:channel,
// payload; length, crc and check are filled in by Serialize.
Message MakeMessage(uint32_t tag, uint32_t command, uint32_t argument, uint16_t channel,
                    const Bytes& payload = {});
Message MakeMessage(uint32_t tag, uint32_t command, uint32_t argument, uint16_t channel,
                    const std::string& text);

// Header and payload bytes. With seal (the normal case) length, crc and check
// are computed from the payload; without it the fields go out as they are set,
// which is how damaged messages are made.
Bytes Serialize(const Message& m, bool seal = true);

// SLIP: END, escaped bytes, END.
Bytes SlipEncode(const Bytes& raw);
Bytes SlipEncode(const uint8_t* data, size_t size);

// RFC 1055 decoder: bytes collect until an END; an END after at least one
// byte delivers the frame, an END with nothing collected is skipped. A frame
// longer than maxFrame is thrown away whole.
class SlipDecoder {
 public:
  explicit SlipDecoder(size_t maxFrame = 16384) : maxFrame_(maxFrame) {}
  // Feeds one byte; true when it completed a frame, which is then in `frame`.
  bool Feed(uint8_t b, Bytes& frame);
  void Reset();

 private:
  Bytes buf_;
  bool escaped_ = false;
  bool overflow_ = false;
  size_t maxFrame_;
};

// Result of reading one decoded frame as one request.
struct ParsedFrame {
  bool ok = false;          // a whole, correct message
  bool headerSeen = false;  // at least the 24 bytes up to the address were there
  std::string problem;      // why it is damaged ("short frame", "bad check word", ...)
  Message msg;              // the fields as far as they could be read
};

// The adapter takes one message per frame: header, `length` payload bytes,
// nothing more. Check word, length limit, frame size and the whole 32-bit crc
// word are verified.
ParsedFrame ParseFrame(const Bytes& frame);

// Kinds of deliberately broken input for the host side.
enum class Damage {
  BadCheckWord,       // check word is not ~tag; payload complete
  BadCrc,             // wrong CRC-16
  CrcUpperBits,       // right CRC-16 with non-zero upper 16 bits in the crc word
  Length4129,         // header announcing 4129 payload bytes, header only
  SplitOverTwoFrames, // one good message cut into two SLIP frames
  TwoInOneFrame,      // two good messages in one SLIP frame
  StrayEnd,           // one lone END, then the good message
  ForeignDeviceType,  // a good message addressed to device type 0xF003
  // Damage that only frame boundaries can recover from (emulator/src/damage_bytes.cpp):
  MissingPayloadByte, // one payload byte lost (the second)
  MissingHeaderByte,  // one header byte lost (the 11th, inside the argument)
  ExtraByte,          // one byte 0x55 too many, after the second payload byte
  DamagedLength,      // bit 10 of the length flipped (4 becomes 1028), payload as is
  OversizedWithPayload, // a header announcing 4129 bytes followed by 4129 bytes,
                        // which begin with the good message m itself
};

// SLIP-framed bytes for a kind of damage, built from the good message m
// (and n, the second message of TwoInOneFrame).
Bytes BuildDamaged(Damage d, const Message& m, const Message& n = Message());
// The byte-level kinds of BuildDamaged (MissingPayloadByte and after).
Bytes BuildByteDamage(Damage d, const Message& m);

std::string TagName(uint32_t tag);

}  // namespace tlemu
