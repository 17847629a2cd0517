// Register driver of an external CAN-FD controller of the MCP2517FD /
// MCP2518FD kind, driven through its SPI instruction set.
//
// Every access builds its instruction frame in a buffer of its own call
// (nothing is shared between calls or threads), asserts chip select, hands
// the frame to the SPI transfer hook, releases chip select. The default
// transfer hook reports failure, so without an installed bus every access
// fails. Install hooks before any access from several threads; the hooks
// themselves are called under no lock of the driver.
//
// Status convention: an access primitive returns 0 on success and non-zero
// on failure. A composite operation returns 0 on success, -1, -2, -3 or -4
// when its first, second, third or fourth access fails, -1 for an argument
// outside its table, kStatusNotFifo (-100) when FIFO 0 is given to an
// operation that needs a receive FIFO, and -2 when a message is to be read
// from a FIFO set up for transmission. Read primitives leave their outputs
// unchanged on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace canfd {

// Size of one SPI instruction frame; longer arrays are refused.
constexpr size_t kSpiBufferSize = 100;
constexpr int8_t kStatusNotFifo = -100;

// ---- SPI hooks
// Sends length bytes of tx and fills length bytes of rx with what came
// back; true on success.
typedef std::function<bool(const uint8_t* tx, uint8_t* rx, size_t length)> SpiTransfer;
// Chip select: true asserts (before the transfer), false releases.
typedef std::function<void(bool asserted)> ChipSelect;
// Installs the hooks; an empty function restores the default (the
// transfer fails, chip select does nothing).
void SetSpiTransfer(SpiTransfer transfer);
void SetChipSelect(ChipSelect select);

// ---- instructions and frame CRC
enum Instruction : uint8_t {
  kInstrReset = 0x0,
  kInstrWrite = 0x2,
  kInstrRead = 0x3,
  kInstrWriteCrc = 0xA,
  kInstrReadCrc = 0xB,
  kInstrWriteSafe = 0xC,
};
// CRC-16 of the instruction frames: polynomial 0x8005, not reflected,
// initial value 0xFFFF, no final XOR.
uint16_t FrameCrc16(const uint8_t* data, size_t length);

// ---- access primitives (0 success, non-zero failure)
int8_t Reset();
int8_t ReadByte(uint16_t address, uint8_t& out);
int8_t ReadHalfWord(uint16_t address, uint16_t& out);
int8_t ReadWord(uint16_t address, uint32_t& out);
int8_t ReadWordArray(uint16_t address, uint32_t* out, size_t count);
int8_t ReadByteArray(uint16_t address, uint8_t* out, size_t count);
int8_t WriteByte(uint16_t address, uint8_t value);
int8_t WriteHalfWord(uint16_t address, uint16_t value);
int8_t WriteWord(uint16_t address, uint32_t value);
int8_t WriteWordArray(uint16_t address, const uint32_t* values, size_t count);
int8_t WriteByteArray(uint16_t address, const uint8_t* values, size_t count);
// Read / write with CRC: the length byte is count, or count / 4 when
// inWords (count must then be a multiple of 4). crcMatched reports whether
// the received CRC matched.
int8_t ReadByteArrayWithCrc(uint16_t address, uint8_t* out, size_t count, bool inWords,
                            bool& crcMatched);
int8_t WriteByteArrayWithCrc(uint16_t address, const uint8_t* values, size_t count, bool inWords);
int8_t WriteByteSafe(uint16_t address, uint8_t value);
int8_t WriteWordSafe(uint16_t address, uint32_t value);

// ---- controller (0x000 .. 0x003)
struct ControllerConfig {
  uint8_t dataNetFilterCount;       // bits 0..4
  bool isoCrcEnable;                // bit 5
  bool protocolExceptionDisable;    // bit 6
  bool wakeUpFilterEnable;          // bit 8
  uint8_t wakeUpFilterTime;         // bits 9..10
  bool bitRateSwitchDisable;        // bit 12
  bool restrictRetransmission;      // bit 16
  bool esiInGatewayMode;            // bit 17
  bool systemErrorToListenOnly;     // bit 18
  bool storeInTransmitEventFifo;    // bit 19
  bool transmitQueueEnable;         // bit 20
  uint8_t txBandwidthSharing;       // bits 28..31
};
constexpr uint32_t kControllerResetValue = 0x04980760;
// The controller word of a record: the reset value with the record's fields.
uint32_t ControllerWord(const ControllerConfig& config);
void ControllerConfigReset(ControllerConfig& config);
int8_t ControllerConfigure(const ControllerConfig& config);
int8_t RequestOperationMode(uint8_t mode);            // bits 26..24
int8_t ReadOperationMode(uint8_t& mode);              // bits 23..21
int8_t AbortAllTransmissions();                       // bit 27
int8_t SetBandwidthSharing(uint8_t value);            // bits 31..28
int8_t SetControllerByte0Options(uint8_t bits5to7);   // bits 7..5 of byte 0

// ---- bit timing (0x004, 0x008, 0x00C)
enum Clock : uint8_t { kClock40MHz = 0, kClock20MHz = 1, kClock10MHz = 2 };
constexpr uint8_t kBitRateIndexCount = 18;
// Table look-up: false for an index or clock outside the tables.
bool BitTimeWords(uint8_t index, uint8_t clock, uint32_t& nominal, uint32_t& data,
                  uint32_t& compensation);
// Nominal word, then data word, then delay compensation.
int8_t ConfigureBitTime(uint8_t index, uint8_t clock);

// ---- interrupts (0x018 .. 0x01F)
struct InterruptCodes {
  uint8_t interrupt;
  uint8_t filterHit;
  uint8_t transmit;
  uint8_t receive;
};
constexpr uint16_t kInterruptMask = 0xFF1F;
int8_t ReadInterruptCodes(InterruptCodes& codes);
int8_t ReadInterruptFlags(uint16_t& flags);
int8_t ClearInterruptFlags(uint16_t flags);
int8_t EnableInterrupts(uint16_t flags);
int8_t DisableInterrupts(uint16_t flags);

// ---- event bits (0x020 .. 0x030)
int8_t ReadReceiveFlags(uint32_t& flags);
int8_t ReadTransmitFlags(uint32_t& flags);
int8_t ReadReceiveOverflowFlags(uint32_t& flags);
int8_t ReadTransmitAttemptFlags(uint32_t& flags);
int8_t ReadTransmitRequests(uint32_t& bits);
int8_t WriteTransmitRequests(uint32_t bits);

// ---- errors (0x034 .. 0x03F)
int8_t ReadReceiveErrorCount(uint8_t& count);
int8_t ReadTransmitErrorCount(uint8_t& count);
int8_t ReadErrorState(uint8_t& state);  // mask 0x3F
int8_t ReadErrorCountsAndState(uint8_t& receive, uint8_t& transmit, uint8_t& state);
int8_t ReadBusDiagnostics(uint32_t& word0, uint32_t& word1);
int8_t ClearBusDiagnostics();

// ---- transmit event FIFO (0x040 .. 0x04B)
struct TefConfig {
  uint8_t size;    // 1 .. 32 entries
  bool timeStamp;
};
void TefConfigReset(TefConfig& config);
int8_t TefConfigure(const TefConfig& config);
int8_t TefEnableEvents(uint8_t flags);   // 4 bits
int8_t TefDisableEvents(uint8_t flags);
int8_t TefReset();                        // command byte 4
int8_t TefIncrement();                    // command byte 1
int8_t TefClearOverflow();
int8_t TefReadStatus(uint8_t& status);    // 4 bits
int8_t TefGetEvent(uint32_t& identifier, uint32_t& flags, uint32_t& timeStamp);

// ---- FIFOs and transmit queue (0x050 + 12 * n; n = 0 is the queue)
constexpr uint8_t kFifoCount = 32;
struct TxFifoConfig {
  bool remoteEnable;
  uint8_t priority;      // 5 bits
  uint8_t attempts;      // 2 bits
  uint8_t size;          // 1 .. 32
  uint8_t payloadSize;   // 3-bit code
};
struct RxFifoConfig {
  bool timeStamp;
  uint8_t size;
  uint8_t payloadSize;
};
void TxFifoConfigReset(TxFifoConfig& config);
void RxFifoConfigReset(RxFifoConfig& config);
int8_t ConfigureTxFifo(uint8_t fifo, const TxFifoConfig& config);
int8_t ConfigureRxFifo(uint8_t fifo, const RxFifoConfig& config);
int8_t FifoEnableReceiveEvents(uint8_t fifo, uint8_t flags);    // 4 bits
int8_t FifoDisableReceiveEvents(uint8_t fifo, uint8_t flags);
int8_t FifoEnableTransmitEvents(uint8_t fifo, uint8_t flags);   // mask 0x17
int8_t FifoDisableTransmitEvents(uint8_t fifo, uint8_t flags);
int8_t FifoReadStatus(uint8_t fifo, uint8_t& status);
int8_t FifoClearOverflow(uint8_t fifo);
int8_t FifoClearAttempts(uint8_t fifo);
int8_t FifoReadMessageIndex(uint8_t fifo, uint8_t& index);   // 5 bits
int8_t FifoReset(uint8_t fifo);             // command byte 4
int8_t FifoIncrement(uint8_t fifo);         // command byte 1
int8_t FifoRequestTransmit(uint8_t fifo);   // command byte 2
int8_t FifoClearCommand(uint8_t fifo);      // command byte 0
int8_t FifoUpdate(uint8_t fifo, bool requestTransmit);  // 1, or 3
// Reads one received message: identifier word, flags word, time stamp
// (when the FIFO stamps) and dataLength data bytes (at most 64).
int8_t FifoGetMessage(uint8_t fifo, uint32_t& identifier, uint32_t& flags, uint32_t& timeStamp,
                      uint8_t* data, uint8_t dataLength);

// ---- filters (0x1D0 .. , objects and masks at 0x1F0 + 8 * n)
constexpr uint8_t kFilterCount = 32;
struct FilterObject {
  uint16_t standardId;    // 11 bits
  uint32_t extendedId;    // 18 bits
  bool sid11;
  bool extended;          // match extended frames only
};
uint32_t FilterObjectWord(const FilterObject& object);
int8_t FilterEnable(uint8_t filter);
int8_t FilterDisable(uint8_t filter);
int8_t FilterLink(uint8_t filter, uint8_t fifo, bool enable);
int8_t FilterWriteObject(uint8_t filter, const FilterObject& object);
int8_t FilterWriteMask(uint8_t filter, const FilterObject& mask);

// ---- time stamp (0x010 .. 0x016)
int8_t TimeStampRead(uint32_t& counter);
int8_t TimeStampWrite(uint32_t counter);
int8_t TimeStampSetPrescaler(uint16_t prescaler);   // 10 bits
int8_t TimeStampEnable();
int8_t TimeStampDisable();
int8_t TimeStampSetMode(uint8_t mode);              // 2 bits

// ---- oscillator (0xE00, 0xE01)
struct OscillatorConfig {
  bool pllEnable;
  bool oscillatorDisable;
  uint8_t systemClockDivide;   // 1 bit
  uint8_t clockOutDivide;      // 2 bits
};
int8_t OscillatorWrite(const OscillatorConfig& config);
int8_t OscillatorSetBit3();
int8_t OscillatorClearBit3();
int8_t OscillatorEnable();                       // clears bit 2
int8_t OscillatorReadReady(uint8_t& readyBits);  // mask 0x15

// ---- I/O pins (0xE04 .. 0xE07)
int8_t PinSetModes(uint8_t pin0Mode, uint8_t pin1Mode);   // 1 input, 0 output
int8_t PinStandbyEnable(bool on);                          // bit 6
int8_t PinSetLatch(uint8_t pin, bool high);
int8_t PinReadLevel(uint8_t pin, bool& high);
// Top byte: pin functions (bits 0, 1), TXCAN open drain (bit 4),
// start-of-frame on CLKO (bit 5), interrupt open drain (bit 6).
int8_t PinSetOptions(bool pin0Gpio, bool pin1Gpio, bool txOpenDrain, bool startOfFrame,
                     bool interruptOpenDrain);

// ---- CRC and ECC (0xE08 .. 0xE13)
int8_t CrcReadValue(uint16_t& crc);
int8_t CrcReadFlags(uint8_t& flags);
int8_t CrcClearFlags();
int8_t CrcEnableEvents(uint8_t flags);
int8_t CrcDisableEvents(uint8_t flags);
int8_t EccEnable();
int8_t EccDisable();
int8_t EccEnableEvents(uint8_t flags);    // bits 1, 2
int8_t EccDisableEvents(uint8_t flags);
int8_t EccReadParity(uint8_t& parity);
int8_t EccWriteParity(uint8_t parity);
int8_t EccReadFlags(uint8_t& flags);
int8_t EccClearFlags();
int8_t EccReadErrorAddress(uint16_t& address);   // bits 16 .. 27

// ---- message RAM (0x400, 2048 bytes)
// 21 writes of 96 bytes of value from 0x400 upward.
int8_t RamFill(uint8_t value);

// ---- data length codes
uint8_t DlcFromByteCount(uint32_t bytes);
uint32_t ByteCountFromDlc(uint8_t dlc);

}  // namespace canfd
