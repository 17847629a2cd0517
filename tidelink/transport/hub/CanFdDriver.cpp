/*
 * Drives a CAN FD controller over SPI through two hooks that the host installs, a transfer
 * function and a chip-select function, both copied under one mutex for each transfer. Every
 * register access is one instruction frame: two command bytes (instruction in the top nibble,
 * 12-bit address below them) followed by data, with multi-byte values little-endian. Plain reads
 * and writes are built on ReadRaw and WriteRaw; the CRC variants add a length byte and a CRC-16
 * trailer, and read-modify-write helpers serve the single-field setters. Higher functions pack
 * configuration structs into register words, take bit-timing words from a table indexed by rate
 * index and clock, and read message objects from the RAM window that starts at 0x400.
 */
#include "transport/hub/CanFdDriver.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace canfd {

namespace {

// The hooks are process-wide, so every caller of this file shares one SPI bus; a hook swapped
// during a transfer takes effect at the next Transfer.
std::mutex g_hookMutex;
SpiTransfer g_transfer;
ChipSelect g_select;

// CRC-16 table of polynomial 0x8005 (not reflected).
struct CrcTable {
  // Each entry is the CRC of one byte shifted in most significant bit first: the byte is placed in
  // the high half and shifted eight times, XORing the polynomial whenever the top bit falls out;
  // e.g. entry[1] comes out as 0x8005.
  uint16_t entry[256];
  CrcTable() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
      }
      entry[i] = crc;
    }
  }
};
// Built once during static initialisation and const afterwards, so concurrent CRC calls need no
// lock.
const CrcTable kCrcTable;

void Command(uint8_t* frame, uint8_t instruction, uint16_t address) {
  // Example: instruction 3 at address 0x1D5 gives the bytes 0x31 and 0xD5; address bits above
  // 0xFFF are dropped.
  frame[0] = static_cast<uint8_t>((instruction << 4) | ((address >> 8) & 0x0F));
  frame[1] = static_cast<uint8_t>(address & 0xFF);
}

void PutLe(uint8_t* p, uint32_t v, int bytes) {
  // PutLe(p, 0x12345678, 4) writes 78 56 34 12, and GetLe reads them back by shifting in from the
  // last byte down.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLe(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One instruction frame: chip select, transfer, chip select released.
int8_t Transfer(const uint8_t* tx, uint8_t* rx, size_t length) {
  // The hooks are copied out under the mutex and called without it, so a slow transfer does not
  // block SetSpiTransfer or SetChipSelect.
  SpiTransfer transfer;
  ChipSelect select;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    transfer = g_transfer;
    select = g_select;
  }
  // With no chip-select hook the transfer still runs; with no transfer hook the call fails, and
  // the select is released in either case.
  if (select) select(true);
  const bool ok = transfer ? transfer(tx, rx, length) : false;
  if (select) select(false);
  // 0 means success and 1 failure, the convention that all the primitives below share; the
  // functions in the later sections turn failures into negative codes.
  return ok ? 0 : 1;
}

// Reads count bytes into out after the two command bytes.
int8_t ReadRaw(uint16_t address, uint8_t* out, size_t count) {
  // The two command bytes go out first and the bytes clocked in during them are dropped, so count
  // + 2 must fit the buffer; e.g. count 4 transfers 6 bytes, and the data starts at rx[2].
  if (out == nullptr || count == 0 || count + 2 > kSpiBufferSize) return 1;
  uint8_t tx[kSpiBufferSize] = {0};
  uint8_t rx[kSpiBufferSize] = {0};
  Command(tx, kInstrRead, address);
  if (Transfer(tx, rx, count + 2) != 0) return 1;
  std::memcpy(out, rx + 2, count);
  return 0;
}

int8_t WriteRaw(uint16_t address, const uint8_t* values, size_t count) {
  if (values == nullptr || count == 0 || count + 2 > kSpiBufferSize) return 1;
  uint8_t tx[kSpiBufferSize] = {0};
  uint8_t rx[kSpiBufferSize] = {0};
  Command(tx, kInstrWrite, address);
  std::memcpy(tx + 2, values, count);
  // The bytes clocked back during a write are ignored.
  return Transfer(tx, rx, count + 2);
}

// Read the byte, clear the bits of clearMask, set those of setBits, write.
int8_t ModifyByte(uint16_t address, uint8_t clearMask, uint8_t setBits) {
  uint8_t b;
  // The read and the write are two separate transfers; -1 means the register was not read and -2
  // means it was read but the write failed.
  if (ReadByte(address, b) != 0) return -1;
  // Clearing comes before setting, so a bit in both masks ends up set; e.g. b = 0xA5, clearMask
  // 0x07 and setBits 0x02 give 0xA2.
  b = static_cast<uint8_t>((b & ~clearMask) | setBits);
  if (WriteByte(address, b) != 0) return -2;
  return 0;
}

int8_t ModifyHalfWord(uint16_t address, uint16_t clearMask, uint16_t setBits) {
  uint16_t v;
  if (ReadHalfWord(address, v) != 0) return -1;
  v = static_cast<uint16_t>((v & ~clearMask) | setBits);
  if (WriteHalfWord(address, v) != 0) return -2;
  return 0;
}

int8_t ModifyWord(uint16_t address, uint32_t clearMask, uint32_t setBits) {
  uint32_t v;
  if (ReadWord(address, v) != 0) return -1;
  v = (v & ~clearMask) | setBits;
  if (WriteWord(address, v) != 0) return -2;
  return 0;
}

template <typename T>
int8_t ReadMasked(uint16_t address, T& out, T mask) {
  uint8_t b;
  if (ReadByte(address, b) != 0) return -1;
  // Only one byte is read, so even a wider T receives at most 8 bits.
  out = static_cast<T>(b & mask);
  return 0;
}

}  // namespace

void SetSpiTransfer(SpiTransfer transfer) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  // Assigned under the mutex, so a Transfer on another thread copies either the old hook or the
  // new one.
  g_transfer = std::move(transfer);
}

void SetChipSelect(ChipSelect select) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_select = std::move(select);
}

uint16_t FrameCrc16(const uint8_t* data, size_t length) {
  // Starts at 0xFFFF and applies no final XOR; each step folds the next byte into the high byte of
  // the register through the table, and empty input returns 0xFFFF.
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable.entry[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

// ------------------------------------------------------------------ primitives

int8_t Reset() {
  // A two-byte frame with instruction 0 and address 0 and no data.
  uint8_t tx[2] = {0, 0};
  uint8_t rx[2] = {0, 0};
  return Transfer(tx, rx, 2);
}

int8_t ReadByte(uint16_t address, uint8_t& out) { return ReadRaw(address, &out, 1); }

int8_t ReadHalfWord(uint16_t address, uint16_t& out) {
  uint8_t b[2];
  // out is left as it was when the read fails.
  if (ReadRaw(address, b, 2) != 0) return 1;
  out = static_cast<uint16_t>(GetLe(b, 2));
  return 0;
}

int8_t ReadWord(uint16_t address, uint32_t& out) {
  uint8_t b[4];
  if (ReadRaw(address, b, 4) != 0) return 1;
  out = GetLe(b, 4);
  return 0;
}

int8_t ReadWordArray(uint16_t address, uint32_t* out, size_t count) {
  // The limit applies to bytes: count * 4 + 2 must fit; e.g. the 2 words of ReadBusDiagnostics
  // take 10 bytes on the wire.
  if (out == nullptr || count == 0 || count * 4 + 2 > kSpiBufferSize) return 1;
  uint8_t b[kSpiBufferSize];
  if (ReadRaw(address, b, count * 4) != 0) return 1;
  for (size_t i = 0; i < count; ++i) out[i] = GetLe(b + 4 * i, 4);
  return 0;
}

int8_t ReadByteArray(uint16_t address, uint8_t* out, size_t count) {
  return ReadRaw(address, out, count);
}

int8_t WriteByte(uint16_t address, uint8_t value) { return WriteRaw(address, &value, 1); }

int8_t WriteHalfWord(uint16_t address, uint16_t value) {
  uint8_t b[2];
  PutLe(b, value, 2);
  return WriteRaw(address, b, 2);
}

int8_t WriteWord(uint16_t address, uint32_t value) {
  uint8_t b[4];
  PutLe(b, value, 4);
  return WriteRaw(address, b, 4);
}

int8_t WriteWordArray(uint16_t address, const uint32_t* values, size_t count) {
  if (values == nullptr || count == 0 || count * 4 + 2 > kSpiBufferSize) return 1;
  uint8_t b[kSpiBufferSize];
  for (size_t i = 0; i < count; ++i) PutLe(b + 4 * i, values[i], 4);
  return WriteRaw(address, b, count * 4);
}

int8_t WriteByteArray(uint16_t address, const uint8_t* values, size_t count) {
  return WriteRaw(address, values, count);
}

int8_t ReadByteArrayWithCrc(uint16_t address, uint8_t* out, size_t count, bool inWords,
                            bool& crcMatched) {
  // count + 5 covers two command bytes, one length byte and a two-byte CRC; with inWords the
  // length byte holds the word count, e.g. 16 bytes send 4, so count must then be a multiple of 4.
  if (out == nullptr || count == 0 || count + 5 > kSpiBufferSize || (inWords && count % 4 != 0))
    return 1;
  uint8_t tx[kSpiBufferSize] = {0};
  uint8_t rx[kSpiBufferSize] = {0};
  Command(tx, kInstrReadCrc, address);
  // The length is cut to 8 bits.
  tx[2] = static_cast<uint8_t>(inWords ? count / 4 : count);
  if (Transfer(tx, rx, count + 5) != 0) return 1;
  // The CRC covers command, length and the data received.
  uint8_t covered[kSpiBufferSize];
  std::memcpy(covered, tx, 3);
  std::memcpy(covered + 3, rx + 3, count);
  const uint16_t expected = FrameCrc16(covered, count + 3);
  // The received CRC comes high byte first, unlike the register values; a mismatch still returns 0
  // with the data copied, so callers must check crcMatched.
  const uint16_t received = static_cast<uint16_t>((rx[3 + count] << 8) | rx[4 + count]);
  crcMatched = expected == received;
  std::memcpy(out, rx + 3, count);
  return 0;
}

int8_t WriteByteArrayWithCrc(uint16_t address, const uint8_t* values, size_t count, bool inWords) {
  if (values == nullptr || count == 0 || count + 5 > kSpiBufferSize || (inWords && count % 4 != 0))
    return 1;
  uint8_t tx[kSpiBufferSize] = {0};
  uint8_t rx[kSpiBufferSize] = {0};
  Command(tx, kInstrWriteCrc, address);
  tx[2] = static_cast<uint8_t>(inWords ? count / 4 : count);
  std::memcpy(tx + 3, values, count);
  // The CRC covers the command bytes, the length byte and the data, and is appended high byte
  // first.
  const uint16_t crc = FrameCrc16(tx, count + 3);
  tx[3 + count] = static_cast<uint8_t>(crc >> 8);
  tx[4 + count] = static_cast<uint8_t>(crc & 0xFF);
  return Transfer(tx, rx, count + 5);
}

int8_t WriteByteSafe(uint16_t address, uint8_t value) {
  // Five bytes: two command bytes, the value, and a CRC over the first three; unlike the array
  // write there is no length byte.
  uint8_t tx[5] = {0};
  uint8_t rx[5] = {0};
  Command(tx, kInstrWriteSafe, address);
  tx[2] = value;
  const uint16_t crc = FrameCrc16(tx, 3);
  tx[3] = static_cast<uint8_t>(crc >> 8);
  tx[4] = static_cast<uint8_t>(crc & 0xFF);
  return Transfer(tx, rx, 5);
}

int8_t WriteWordSafe(uint16_t address, uint32_t value) {
  uint8_t tx[8] = {0};
  uint8_t rx[8] = {0};
  Command(tx, kInstrWriteSafe, address);
  // The same frame with a four-byte little-endian value and a CRC over six bytes.
  PutLe(tx + 2, value, 4);
  const uint16_t crc = FrameCrc16(tx, 6);
  tx[6] = static_cast<uint8_t>(crc >> 8);
  tx[7] = static_cast<uint8_t>(crc & 0xFF);
  return Transfer(tx, rx, 8);
}

// ------------------------------------------------------------------ controller

uint32_t ControllerWord(const ControllerConfig& c) {
  // Starts from the reset value and clears every field it then sets, so bits outside these fields
  // keep their reset state; each field is masked, e.g. a dataNetFilterCount of 33 becomes 1.
  uint32_t w = kControllerResetValue;
  w &= ~(0x1Fu | (1u << 5) | (1u << 6) | (1u << 8) | (3u << 9) | (1u << 12) | (1u << 16) |
         (1u << 17) | (1u << 18) | (1u << 19) | (1u << 20) | (0xFu << 28));
  w |= c.dataNetFilterCount & 0x1Fu;
  w |= (c.isoCrcEnable ? 1u : 0u) << 5;
  w |= (c.protocolExceptionDisable ? 1u : 0u) << 6;
  w |= (c.wakeUpFilterEnable ? 1u : 0u) << 8;
  w |= (c.wakeUpFilterTime & 3u) << 9;
  w |= (c.bitRateSwitchDisable ? 1u : 0u) << 12;
  w |= (c.restrictRetransmission ? 1u : 0u) << 16;
  w |= (c.esiInGatewayMode ? 1u : 0u) << 17;
  w |= (c.systemErrorToListenOnly ? 1u : 0u) << 18;
  w |= (c.storeInTransmitEventFifo ? 1u : 0u) << 19;
  w |= (c.transmitQueueEnable ? 1u : 0u) << 20;
  w |= (c.txBandwidthSharing & 0xFu) << 28;
  return w;
}

void ControllerConfigReset(ControllerConfig& c) {
  // The fields as the reset value holds them.
  const uint32_t w = kControllerResetValue;
  // This is the inverse of ControllerWord: packing a config after this reset gives back
  // kControllerResetValue exactly.
  c.dataNetFilterCount = static_cast<uint8_t>(w & 0x1F);
  c.isoCrcEnable = (w >> 5) & 1;
  c.protocolExceptionDisable = (w >> 6) & 1;
  c.wakeUpFilterEnable = (w >> 8) & 1;
  c.wakeUpFilterTime = static_cast<uint8_t>((w >> 9) & 3);
  c.bitRateSwitchDisable = (w >> 12) & 1;
  c.restrictRetransmission = (w >> 16) & 1;
  c.esiInGatewayMode = (w >> 17) & 1;
  c.systemErrorToListenOnly = (w >> 18) & 1;
  c.storeInTransmitEventFifo = (w >> 19) & 1;
  c.transmitQueueEnable = (w >> 20) & 1;
  c.txBandwidthSharing = static_cast<uint8_t>((w >> 28) & 0xF);
}

int8_t ControllerConfigure(const ControllerConfig& config) {
  // The whole word is written, not modified, so bits outside the config fields come from the reset
  // value and not from the chip.
  return WriteWord(0x000, ControllerWord(config)) == 0 ? 0 : -1;
}

// Only the low three bits are used, e.g. mode 9 requests mode 1.
int8_t RequestOperationMode(uint8_t mode) { return ModifyByte(0x003, 0x07, mode & 0x07); }

int8_t ReadOperationMode(uint8_t& mode) {
  uint8_t b;
  if (ReadByte(0x002, b) != 0) return -1;
  // The current mode comes from bits 5 to 7 of byte 0x002, not from the byte that the request
  // writes.
  mode = static_cast<uint8_t>((b >> 5) & 0x07);
  return 0;
}

// Sets bit 3 and clears nothing.
int8_t AbortAllTransmissions() { return ModifyByte(0x003, 0x00, 0x08); }

int8_t SetBandwidthSharing(uint8_t value) {
  // The value goes into the upper nibble, e.g. 0x3 is written as 0x30.
  return ModifyByte(0x003, 0xF0, static_cast<uint8_t>((value & 0x0F) << 4));
}

int8_t SetControllerByte0Options(uint8_t bits5to7) {
  return ModifyByte(0x000, 0xE0, static_cast<uint8_t>((bits5to7 & 0x07) << 5));
}

// ------------------------------------------------------------------ bit timing

namespace {

struct TimingPair {
  uint32_t data;
  uint32_t compensation;
};
constexpr TimingPair kRejected = {0, 0};

// Data word and delay compensation per index, for 40, 20 and 10 MHz; a
// zero pair is a combination the controller cannot reach.
const TimingPair kDataTiming[kBitRateIndexCount][3] = {
    /* 0 */ {{0x001E0707, 0x00021F00}, {0x000E0303, 0x00020F00}, {0x00060101, 0x00020700}},
    /* 1 */ {{0x000E0303, 0x00020F00}, {0x00060101, 0x00020700}, {0x00020000, 0x00020300}},
    /* 2 */ {{0x00080202, 0x00020900}, kRejected, kRejected},
    /* 3 */ {{0x00060101, 0x00020700}, {0x00020000, 0x00020300}, kRejected},
    /* 4 */ {{0x00040101, 0x00020500}, {0x00010000, 0x00020200}, kRejected},
    /* 5 */ {{0x00030000, 0x00020400}, kRejected, kRejected},
    /* 6 */ {{0x00020000, 0x00020301}, kRejected, kRejected},
    /* 7 */ {{0x00010000, 0x00020200}, kRejected, kRejected},
    /* 8 */ {{0x011E0707, 0x00001F00}, {0x001E0707, 0x00001F00}, {0x000E0303, 0x00000F00}},
    /* 9 */ {{0x01110404, 0x00001200}, {0x00110404, 0x00001200}, {0x00070202, 0x00000800}},
    /* 10 */ {{0x001E0707, 0x00021F00}, {0x000E0303, 0x00020F00}, {0x00060101, 0x00020700}},
    /* 11 */ {{0x00120505, 0x00021300}, {0x00080202, 0x00020900}, kRejected},
    /* 12 */ {{0x000E0303, 0x00020F00}, {0x00060101, 0x00020700}, {0x00020000, 0x00020300}},
    /* 13 */ {{0x00080202, 0x00020900}, kRejected, kRejected},
    /* 14 */ {{0x00060101, 0x00020700}, {0x00020000, 0x00020300}, kRejected},
    /* 15 */ {{0x00060101, 0x00020700}, {0x00020000, 0x00020300}, kRejected},
    /* 16 */ {{0x00020000, 0x00020301}, kRejected, kRejected},
    /* 17 */ {{0x011E0707, 0x00001F00}, {0x001E0707, 0x00001F00}, {0x000E0303, 0x00000F00}},
};

uint32_t NominalWord(uint8_t index, uint8_t clock) {
  static const uint32_t kGroups[4][3] = {
      {0x003E0F0F, 0x001E0707, 0x000E0303},  // 0 .. 7
      {0x007E1F1F, 0x003E0F0F, 0x001E0707},  // 8 .. 14
      {0x001E0707, 0x000E0303, 0x00070202},  // 15, 16
      {0x00FE3F3F, 0x007E1F1F, 0x003E0F0F},  // 17
  };
  // Indices 0 to 7, 8 to 14, 15 to 16 and 17 each share one nominal row; e.g. index 12 with clock
  // 1 gives 0x003E0F0F. The caller has already checked the ranges.
  const int group = index <= 7 ? 0 : index <= 14 ? 1 : index <= 16 ? 2 : 3;
  return kGroups[group][clock];
}

}  // namespace

bool BitTimeWords(uint8_t index, uint8_t clock, uint32_t& nominal, uint32_t& data,
                  uint32_t& compensation) {
  // The clock selects the column, and values above kClock10MHz or indices past the table are
  // refused before any lookup.
  if (clock > kClock10MHz || index >= kBitRateIndexCount) return false;
  const TimingPair& pair = kDataTiming[index][clock];
  // Example: index 2 with clock 1 hits a rejected pair and returns false, leaving the three
  // outputs untouched.
  if (pair.data == 0 && pair.compensation == 0) return false;
  nominal = NominalWord(index, clock);
  data = pair.data;
  compensation = pair.compensation;
  return true;
}

int8_t ConfigureBitTime(uint8_t index, uint8_t clock) {
  uint32_t nominal, data, compensation;
  // Every combination is checked before the first access, so a rejected
  // one leaves the controller as it was.
  if (!BitTimeWords(index, clock, nominal, data, compensation)) return -1;
  // -1, -2 and -3 tell which of the three writes failed; a write that already succeeded is not
  // undone.
  if (WriteWord(0x004, nominal) != 0) return -1;
  if (WriteWord(0x008, data) != 0) return -2;
  if (WriteWord(0x00C, compensation) != 0) return -3;
  return 0;
}

// ------------------------------------------------------------------ interrupts

int8_t ReadInterruptCodes(InterruptCodes& codes) {
  uint32_t w;
  if (ReadWord(0x018, w) != 0) return -1;
  // The interrupt code is in bits 0 to 6, the filter hit in 8 to 12, the transmit code in 16 to 22
  // and the receive code in 24 to 30.
  uint8_t icode = w & 0x7F;
  uint8_t filhit = (w >> 8) & 0x1F;
  uint8_t tx = (w >> 16) & 0x7F;
  uint8_t rx = (w >> 24) & 0x7F;
  // Values outside the known ranges fold into one code each: interrupt codes 32 to 63 or above 74
  // become 75, and transmit or receive codes of 32 and above other than 64 become 65; e.g. a
  // receive code of 40 reads as 65.
  if (icode > 74 || (icode >= 32 && icode <= 63)) icode = 75;
  if (tx >= 32 && tx != 64) tx = 65;
  if (rx >= 32 && rx != 64) rx = 65;
  codes.interrupt = icode;
  codes.filterHit = filhit;
  codes.transmit = tx;
  codes.receive = rx;
  return 0;
}

int8_t ReadInterruptFlags(uint16_t& flags) {
  uint16_t v;
  if (ReadHalfWord(0x01C, v) != 0) return -1;
  flags = v & kInterruptMask;
  return 0;
}

int8_t ClearInterruptFlags(uint16_t flags) {
  // The complement is written: each bit passed as 1 is written 0 and every other bit of the mask
  // is written 1, e.g. flags 0x0001 writes kInterruptMask & 0xFFFE.
  return WriteHalfWord(0x01C, static_cast<uint16_t>(~flags & kInterruptMask)) == 0 ? 0 : -1;
}

int8_t EnableInterrupts(uint16_t flags) {
  // Sets the given enable bits and clears none.
  return ModifyHalfWord(0x01E, 0, flags & kInterruptMask);
}

int8_t DisableInterrupts(uint16_t flags) {
  return ModifyHalfWord(0x01E, flags & kInterruptMask, 0);
}

// ------------------------------------------------------------------ event bits

namespace {
int8_t ReadWordStatus(uint16_t address, uint32_t& out) {
  return ReadWord(address, out) == 0 ? 0 : -1;
}
}  // namespace

int8_t ReadReceiveFlags(uint32_t& flags) { return ReadWordStatus(0x020, flags); }
int8_t ReadTransmitFlags(uint32_t& flags) { return ReadWordStatus(0x024, flags); }
int8_t ReadReceiveOverflowFlags(uint32_t& flags) { return ReadWordStatus(0x028, flags); }
int8_t ReadTransmitAttemptFlags(uint32_t& flags) { return ReadWordStatus(0x02C, flags); }
int8_t ReadTransmitRequests(uint32_t& bits) { return ReadWordStatus(0x030, bits); }
int8_t WriteTransmitRequests(uint32_t bits) { return WriteWord(0x030, bits) == 0 ? 0 : -1; }

// ------------------------------------------------------------------ errors

int8_t ReadReceiveErrorCount(uint8_t& count) { return ReadMasked<uint8_t>(0x034, count, 0xFF); }
int8_t ReadTransmitErrorCount(uint8_t& count) { return ReadMasked<uint8_t>(0x035, count, 0xFF); }
int8_t ReadErrorState(uint8_t& state) { return ReadMasked<uint8_t>(0x036, state, 0x3F); }

// One four-byte read returns bytes 0x034, 0x035 and 0x036 together, so the counts and the state
// come from a single access instead of three.
int8_t ReadErrorCountsAndState(uint8_t& receive, uint8_t& transmit, uint8_t& state) {
  uint32_t w;
  if (ReadWord(0x034, w) != 0) return -1;
  receive = w & 0xFF;
  transmit = (w >> 8) & 0xFF;
  state = (w >> 16) & 0x3F;
  return 0;
}

int8_t ReadBusDiagnostics(uint32_t& word0, uint32_t& word1) {
  uint32_t w[2];
  if (ReadWordArray(0x038, w, 2) != 0) return -1;
  word0 = w[0];
  word1 = w[1];
  return 0;
}

// Both diagnostic words are zeroed in one frame.
int8_t ClearBusDiagnostics() {
  const uint32_t zero[2] = {0, 0};
  return WriteWordArray(0x038, zero, 2) == 0 ? 0 : -1;
}

// ------------------------------------------------------------------ transmit event FIFO

void TefConfigReset(TefConfig& config) {
  config.size = 1;
  config.timeStamp = false;
}

int8_t TefConfigure(const TefConfig& config) {
  // size counts objects from 1 to 32 and is stored minus one in bits 24 to 28; e.g. size 8 writes
  // 7.
  if (config.size < 1 || config.size > 32) return -1;
  const uint32_t set = (static_cast<uint32_t>(config.size - 1) << 24) | (config.timeStamp ? 1u << 5 : 0);
  return ModifyWord(0x040, (0x1Fu << 24) | (1u << 5), set);
}

int8_t TefEnableEvents(uint8_t flags) { return ModifyByte(0x040, 0, flags & 0x0F); }
int8_t TefDisableEvents(uint8_t flags) { return ModifyByte(0x040, flags & 0x0F, 0); }
int8_t TefReset() { return WriteByte(0x041, 4) == 0 ? 0 : -1; }
int8_t TefIncrement() { return WriteByte(0x041, 1) == 0 ? 0 : -1; }
int8_t TefClearOverflow() { return ModifyByte(0x044, 0x08, 0); }
int8_t TefReadStatus(uint8_t& status) { return ReadMasked<uint8_t>(0x044, status, 0x0F); }

int8_t TefGetEvent(uint32_t& identifier, uint32_t& flags, uint32_t& timeStamp) {
  uint32_t regs[3];  // control, status, user address
  if (ReadWordArray(0x040, regs, 3) != 0) return -1;
  // Whether a time stamp follows is read from the controller each time, so an event is read as 8
  // or 12 bytes whatever the last configuration was.
  const bool stamped = (regs[0] & (1u << 5)) != 0;
  const size_t count = stamped ? 12 : 8;
  uint8_t bytes[12];
  // The user address is the low 12 bits of the third word, taken as an offset into the window at
  // 0x400, e.g. 0x0A0 reads from 0x4A0.
  if (ReadByteArray(static_cast<uint16_t>(0x400 + (regs[2] & 0xFFF)), bytes, count) != 0) return -2;
  identifier = GetLe(bytes, 4);
  flags = GetLe(bytes + 4, 4);
  // timeStamp is left untouched when the entry carries none.
  if (stamped) timeStamp = GetLe(bytes + 8, 4);
  // The event is consumed only after its read succeeded; -3 means the data was returned but the
  // queue did not advance.
  if (TefIncrement() != 0) return -3;
  return 0;
}

// ------------------------------------------------------------------ FIFOs

namespace {
// Each FIFO has 12 bytes of registers starting at 0x050, e.g. FIFO 2 starts at 0x068.
uint16_t FifoBase(uint8_t fifo) { return static_cast<uint16_t>(0x050 + 12 * fifo); }

int8_t FifoCommand(uint8_t fifo, uint8_t command) {
  // Commands go to the byte after the control byte.
  if (fifo >= kFifoCount) return -1;
  return WriteByte(static_cast<uint16_t>(FifoBase(fifo) + 1), command) == 0 ? 0 : -1;
}
}  // namespace

void TxFifoConfigReset(TxFifoConfig& config) {
  config.remoteEnable = false;
  config.priority = 0;
  config.attempts = 3;
  config.size = 1;
  config.payloadSize = 0;
}

void RxFifoConfigReset(RxFifoConfig& config) {
  config.timeStamp = false;
  config.size = 1;
  config.payloadSize = 0;
}

int8_t ConfigureTxFifo(uint8_t fifo, const TxFifoConfig& c) {
  if (fifo >= kFifoCount || c.size < 1 || c.size > 32) return -1;
  // The clear mask covers every field that is set, so bits left from an earlier setup go; bit 7,
  // which FifoGetMessage reads as the transmit marker, is set for every FIFO other than 0.
  const uint32_t clear = (1u << 7) | (1u << 6) | (0x1Fu << 16) | (3u << 21) | (0x1Fu << 24) | (7u << 29);
  const uint32_t set = (fifo != 0 ? 1u << 7 : 0) | (c.remoteEnable ? 1u << 6 : 0) |
                       (static_cast<uint32_t>(c.priority & 0x1F) << 16) |
                       (static_cast<uint32_t>(c.attempts & 3) << 21) |
                       (static_cast<uint32_t>(c.size - 1) << 24) |
                       (static_cast<uint32_t>(c.payloadSize & 7) << 29);
  return ModifyWord(FifoBase(fifo), clear, set);
}

int8_t ConfigureRxFifo(uint8_t fifo, const RxFifoConfig& c) {
  // FIFO 0 is refused with kStatusNotFifo before the range check, so it cannot be set up to
  // receive.
  if (fifo == 0) return kStatusNotFifo;
  if (fifo >= kFifoCount || c.size < 1 || c.size > 32) return -1;
  // Bit 7 is cleared and not set again, which marks the FIFO as receiving.
  const uint32_t clear = (1u << 7) | (1u << 5) | (0x1Fu << 24) | (7u << 29);
  const uint32_t set = (c.timeStamp ? 1u << 5 : 0) | (static_cast<uint32_t>(c.size - 1) << 24) |
                       (static_cast<uint32_t>(c.payloadSize & 7) << 29);
  return ModifyWord(FifoBase(fifo), clear, set);
}

int8_t FifoEnableReceiveEvents(uint8_t fifo, uint8_t flags) {
  if (fifo == 0) return kStatusNotFifo;
  if (fifo >= kFifoCount) return -1;
  return ModifyByte(FifoBase(fifo), 0, flags & 0x0F);
}

int8_t FifoDisableReceiveEvents(uint8_t fifo, uint8_t flags) {
  if (fifo == 0) return kStatusNotFifo;
  if (fifo >= kFifoCount) return -1;
  return ModifyByte(FifoBase(fifo), flags & 0x0F, 0);
}

int8_t FifoEnableTransmitEvents(uint8_t fifo, uint8_t flags) {
  if (fifo >= kFifoCount) return -1;
  // Transmit events use the bits of mask 0x17, while receive events use the low nibble.
  return ModifyByte(FifoBase(fifo), 0, flags & 0x17);
}

int8_t FifoDisableTransmitEvents(uint8_t fifo, uint8_t flags) {
  if (fifo >= kFifoCount) return -1;
  return ModifyByte(FifoBase(fifo), flags & 0x17, 0);
}

int8_t FifoReadStatus(uint8_t fifo, uint8_t& status) {
  if (fifo >= kFifoCount) return -1;
  return ReadMasked<uint8_t>(static_cast<uint16_t>(FifoBase(fifo) + 4), status, 0xFF);
}

int8_t FifoClearOverflow(uint8_t fifo) {
  if (fifo == 0) return kStatusNotFifo;
  if (fifo >= kFifoCount) return -1;
  // Status lives at base + 4 and the message index at base + 5.
  return ModifyByte(static_cast<uint16_t>(FifoBase(fifo) + 4), 0x08, 0);
}

int8_t FifoClearAttempts(uint8_t fifo) {
  if (fifo >= kFifoCount) return -1;
  return ModifyByte(static_cast<uint16_t>(FifoBase(fifo) + 4), 0x10, 0);
}

int8_t FifoReadMessageIndex(uint8_t fifo, uint8_t& index) {
  if (fifo >= kFifoCount) return -1;
  return ReadMasked<uint8_t>(static_cast<uint16_t>(FifoBase(fifo) + 5), index, 0x1F);
}

int8_t FifoReset(uint8_t fifo) { return FifoCommand(fifo, 4); }
int8_t FifoIncrement(uint8_t fifo) { return FifoCommand(fifo, 1); }
int8_t FifoRequestTransmit(uint8_t fifo) { return FifoCommand(fifo, 2); }
int8_t FifoClearCommand(uint8_t fifo) { return FifoCommand(fifo, 0); }
int8_t FifoUpdate(uint8_t fifo, bool requestTransmit) {
  // 3 combines the command of FifoIncrement (1) with that of FifoRequestTransmit (2).
  return FifoCommand(fifo, requestTransmit ? 3 : 1);
}

int8_t FifoGetMessage(uint8_t fifo, uint32_t& identifier, uint32_t& flags, uint32_t& timeStamp,
                      uint8_t* data, uint8_t dataLength) {
  if (fifo == 0) return kStatusNotFifo;
  if (fifo >= kFifoCount || dataLength > 64 || (dataLength && data == nullptr)) return -1;
  uint32_t regs[3];  // control, status, user address
  if (ReadWordArray(FifoBase(fifo), regs, 3) != 0) return -1;
  // Reading from a FIFO marked for transmit returns -2 without consuming anything.
  if (regs[0] & (1u << 7)) return -2;  // a transmit FIFO
  const bool stamped = (regs[0] & (1u << 5)) != 0;
  const size_t header = stamped ? 12 : 8;
  // The header plus the data is rounded up to whole words and capped at 76; e.g. an 8-byte header
  // with dataLength 5 gives 13, rounded to 16, and a 12-byte header with 64 data bytes gives 76.
  size_t count = (dataLength + header + 3) & ~static_cast<size_t>(3);
  if (count > 76) count = 76;
  uint8_t bytes[76];
  if (ReadByteArray(static_cast<uint16_t>(0x400 + (regs[2] & 0xFFF)), bytes, count) != 0) return -2;
  identifier = GetLe(bytes, 4);
  flags = GetLe(bytes + 4, 4);
  if (stamped) timeStamp = GetLe(bytes + 8, 4);
  size_t copy = dataLength;
  if (copy > count - header) copy = count - header;
  if (copy) std::memcpy(data, bytes + header, copy);
  // As with the event FIFO, the message is released only after it has been copied.
  if (FifoIncrement(fifo) != 0) return -3;
  return 0;
}

// ------------------------------------------------------------------ filters

uint32_t FilterObjectWord(const FilterObject& o) {
  // Standard ID in bits 0 to 10, 18-bit extended ID in bits 11 to 28, and flags in bits 29 and 30;
  // e.g. standardId 0x123 with extendedId 1 and no flags gives 0x00000923.
  return (o.standardId & 0x7FFu) | ((o.extendedId & 0x3FFFFu) << 11) | (o.sid11 ? 1u << 29 : 0) |
         (o.extended ? 1u << 30 : 0);
}

int8_t FilterEnable(uint8_t filter) {
  if (filter >= kFilterCount) return -1;
  // Each filter has one control byte from 0x1D0, and bit 7 of it enables the filter.
  return ModifyByte(static_cast<uint16_t>(0x1D0 + filter), 0, 0x80);
}

int8_t FilterDisable(uint8_t filter) {
  if (filter >= kFilterCount) return -1;
  return ModifyByte(static_cast<uint16_t>(0x1D0 + filter), 0x80, 0);
}

int8_t FilterLink(uint8_t filter, uint8_t fifo, bool enable) {
  if (filter >= kFilterCount || fifo >= kFifoCount) return -1;
  // The enable bit and the 5-bit FIFO field are cleared together, so linking with enable false
  // also disables the filter; e.g. filter 3 linked to FIFO 2 and enabled writes 0x82 into byte
  // 0x1D3.
  return ModifyByte(static_cast<uint16_t>(0x1D0 + filter), 0x9F,
                    static_cast<uint8_t>((enable ? 0x80 : 0) | (fifo & 0x1F)));
}

int8_t FilterWriteObject(uint8_t filter, const FilterObject& object) {
  if (filter >= kFilterCount) return -1;
  // Object and mask pairs sit 8 bytes apart from 0x1F0, object first; e.g. filter 1 has its object
  // at 0x1F8 and its mask at 0x1FC.
  return WriteWord(static_cast<uint16_t>(0x1F0 + 8 * filter), FilterObjectWord(object)) == 0 ? 0 : -1;
}

int8_t FilterWriteMask(uint8_t filter, const FilterObject& mask) {
  if (filter >= kFilterCount) return -1;
  return WriteWord(static_cast<uint16_t>(0x1F4 + 8 * filter), FilterObjectWord(mask)) == 0 ? 0 : -1;
}

// ------------------------------------------------------------------ time stamp

int8_t TimeStampRead(uint32_t& counter) { return ReadWordStatus(0x010, counter); }
int8_t TimeStampWrite(uint32_t counter) { return WriteWord(0x010, counter) == 0 ? 0 : -1; }
int8_t TimeStampSetPrescaler(uint16_t prescaler) {
  // The prescaler takes 10 bits; higher bits of the argument are dropped.
  return ModifyHalfWord(0x014, 0x03FF, prescaler & 0x03FF);
}
int8_t TimeStampEnable() { return ModifyByte(0x016, 0, 0x01); }
int8_t TimeStampDisable() { return ModifyByte(0x016, 0x01, 0); }
int8_t TimeStampSetMode(uint8_t mode) {
  // The mode goes into bits 1 and 2 of the byte.
  return ModifyByte(0x016, 0x06, static_cast<uint8_t>((mode & 0x03) << 1));
}

// ------------------------------------------------------------------ oscillator

int8_t OscillatorWrite(const OscillatorConfig& c) {
  // The byte is written whole, so every bit not named here becomes 0, including bit 3, which
  // OscillatorSetBit3 sets separately.
  const uint8_t b = static_cast<uint8_t>((c.pllEnable ? 0x01 : 0) | (c.oscillatorDisable ? 0x04 : 0) |
                                         ((c.systemClockDivide & 1) << 4) |
                                         ((c.clockOutDivide & 3) << 5));
  return WriteByte(0xE00, b) == 0 ? 0 : -1;
}
int8_t OscillatorSetBit3() { return ModifyByte(0xE00, 0, 0x08); }
int8_t OscillatorClearBit3() { return ModifyByte(0xE00, 0x08, 0); }
// Clears the bit that OscillatorWrite sets for oscillatorDisable.
int8_t OscillatorEnable() { return ModifyByte(0xE00, 0x04, 0); }
int8_t OscillatorReadReady(uint8_t& readyBits) { return ReadMasked<uint8_t>(0xE01, readyBits, 0x15); }

// ------------------------------------------------------------------ I/O pins

int8_t PinSetModes(uint8_t pin0Mode, uint8_t pin1Mode) {
  return ModifyByte(0xE04, 0x03, static_cast<uint8_t>((pin0Mode & 1) | ((pin1Mode & 1) << 1)));
}
int8_t PinStandbyEnable(bool on) { return ModifyByte(0xE04, 0x40, on ? 0x40 : 0); }
int8_t PinSetLatch(uint8_t pin, bool high) {
  if (pin > 1) return -1;
  const uint8_t bit = static_cast<uint8_t>(1u << pin);
  // Pin 0 uses bit 0 and pin 1 uses bit 1; any other pin is refused.
  return ModifyByte(0xE05, bit, high ? bit : 0);
}
int8_t PinReadLevel(uint8_t pin, bool& high) {
  if (pin > 1) return -1;
  uint8_t b;
  if (ReadByte(0xE06, b) != 0) return -1;
  high = ((b >> pin) & 1) != 0;
  return 0;
}
int8_t PinSetOptions(bool pin0Gpio, bool pin1Gpio, bool txOpenDrain, bool startOfFrame,
                     bool interruptOpenDrain) {
  const uint8_t set = static_cast<uint8_t>((pin0Gpio ? 0x01 : 0) | (pin1Gpio ? 0x02 : 0) |
                                           (txOpenDrain ? 0x10 : 0) | (startOfFrame ? 0x20 : 0) |
                                           (interruptOpenDrain ? 0x40 : 0));
  // The clear mask 0x73 covers exactly the five option bits, so the other bits of the byte keep
  // their values.
  return ModifyByte(0xE07, 0x73, set);
}

// ------------------------------------------------------------------ CRC and ECC

int8_t CrcReadValue(uint16_t& crc) { return ReadHalfWord(0xE08, crc) == 0 ? 0 : -1; }
int8_t CrcReadFlags(uint8_t& flags) { return ReadMasked<uint8_t>(0xE0A, flags, 0x03); }
int8_t CrcClearFlags() { return ModifyByte(0xE0A, 0x03, 0); }
int8_t CrcEnableEvents(uint8_t flags) { return ModifyByte(0xE0B, 0, flags & 0x03); }
int8_t CrcDisableEvents(uint8_t flags) { return ModifyByte(0xE0B, flags & 0x03, 0); }
int8_t EccEnable() { return ModifyByte(0xE0C, 0, 0x01); }
int8_t EccDisable() { return ModifyByte(0xE0C, 0x01, 0); }
int8_t EccEnableEvents(uint8_t flags) { return ModifyByte(0xE0C, 0, flags & 0x06); }
int8_t EccDisableEvents(uint8_t flags) { return ModifyByte(0xE0C, flags & 0x06, 0); }
int8_t EccReadParity(uint8_t& parity) { return ReadMasked<uint8_t>(0xE0D, parity, 0x7F); }
int8_t EccWriteParity(uint8_t parity) { return WriteByte(0xE0D, parity & 0x7F) == 0 ? 0 : -1; }
int8_t EccReadFlags(uint8_t& flags) { return ReadMasked<uint8_t>(0xE10, flags, 0x06); }
int8_t EccClearFlags() { return ModifyByte(0xE10, 0x06, 0); }
int8_t EccReadErrorAddress(uint16_t& address) {
  uint32_t w;
  if (ReadWord(0xE10, w) != 0) return -1;
  // The error address shares the word at 0xE10 with the flags byte and sits in the 12 bits from
  // bit 16.
  address = static_cast<uint16_t>((w >> 16) & 0x0FFF);
  return 0;
}

// ------------------------------------------------------------------ message RAM

int8_t RamFill(uint8_t value) {
  uint8_t block[96];
  std::memset(block, value, sizeof block);
  // 21 blocks of 96 bytes cover 2016 bytes, 0x400 to 0xBDF; if block i fails the result is -(i +
  // 1), e.g. -3 for the third block, and later blocks are not written.
  for (int i = 0; i < 21; ++i) {
    if (WriteByteArray(static_cast<uint16_t>(0x400 + 96 * i), block, sizeof block) != 0)
      return static_cast<int8_t>(-(i + 1));
  }
  return 0;
}

// ------------------------------------------------------------------ data length codes

uint8_t DlcFromByteCount(uint32_t bytes) {
  // Rounds up to the next length code, e.g. 3 bytes give 4, 13 bytes give 10 and 65 bytes give 0.
  if (bytes <= 4) return 4;
  if (bytes <= 8) return 8;
  if (bytes <= 12) return 9;
  if (bytes <= 16) return 10;
  if (bytes <= 20) return 11;
  if (bytes <= 24) return 12;
  if (bytes <= 32) return 13;
  if (bytes <= 48) return 14;
  if (bytes <= 64) return 15;
  return 0;
}

uint32_t ByteCountFromDlc(uint8_t dlc) {
  // Codes 0 to 8 are byte counts themselves, codes 9 to 15 index the table (e.g. 13 gives 32), and
  // anything higher gives 0.
  static const uint32_t kLong[7] = {12, 16, 20, 24, 32, 48, 64};
  if (dlc <= 8) return dlc;
  if (dlc <= 15) return kLong[dlc - 9];
  return 0;
}

}  // namespace canfd
