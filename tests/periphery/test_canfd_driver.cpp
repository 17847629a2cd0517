// The CAN-FD register driver against a recording SPI fake: a byte-addressed
// register memory that answers reads and takes writes, records every frame
// and chip-select call, and can fail its k-th access.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "transport/hub/CanFdDriver.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Bitwise CRC-16 (poly 0x8005, init 0xFFFF, not reflected, no final XOR).
uint16_t RefCrc(const Bytes& data) {
  // Each byte is XORed into the top of the register, then shifted out bit by bit, so the test has
  // a CRC of its own to check the driver's CRC and to build the frames it expects.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Every Transfer call is recorded before the failure check, so a failed access still counts toward
// frames.size(). The failAt setting and the tests' frame counts both rely on that.
class FakeSpi {
 public:
  std::vector<Bytes> frames;
  // One entry per chip-select call, in call order: true for select, false for release.
  std::vector<bool> selects;
  // Compared with frames.size() after the new frame is recorded, so failAt = frames.size() + k
  // makes the k-th access from now fail.
  int failAt = 0;  // 1-based access that fails; 0: none
  bool corruptCrc = false;
  // Sparse memory: addresses never written read as 0 through At.
  std::map<uint16_t, uint8_t> memory;

  void Install() {
    // Both hooks capture this fake, so they must be cleared before the fake is destroyed; the
    // fixture's TearDown does that.
    canfd::SetSpiTransfer([this](const uint8_t* tx, uint8_t* rx, size_t n) { return Transfer(tx, rx, n); });
    canfd::SetChipSelect([this](bool on) { selects.push_back(on); });
  }
  // Stores the word low byte first. PutWord(0x010, 0xA1B2C3D4) puts D4, C3, B2, A1 at
  // 0x010..0x013, which is why ReadHalfWord(0x012) later gives 0xA1B2.
  void PutWord(uint16_t address, uint32_t v) {
    for (int i = 0; i < 4; ++i) memory[address + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Uses count first so that a read never inserts a key into the map, as operator[] would.
  uint8_t At(uint16_t address) { return memory.count(address) ? memory[address] : 0; }

 private:
  // The first two tx bytes hold the instruction in the top nibble and a 12-bit address below it.
  // Frame {0x3E, 0x0A, 0x00} is instruction 3 at address 0xE0A. On a failed access rx is left as
  // it was.
  bool Transfer(const uint8_t* tx, uint8_t* rx, size_t n) {
    frames.emplace_back(tx, tx + n);
    if (failAt != 0 && static_cast<int>(frames.size()) == failAt) return false;
    std::memset(rx, 0, n);
    const uint8_t instruction = tx[0] >> 4;
    const uint16_t address = static_cast<uint16_t>(((tx[0] & 0x0F) << 8) | tx[1]);
    // Plain read: data bytes start after the two-byte header, one register byte each.
    if (instruction == 0x3) {
      for (size_t i = 2; i < n; ++i) rx[i] = At(static_cast<uint16_t>(address + i - 2));
    } else if (instruction == 0x2) {
      for (size_t i = 2; i < n; ++i) memory[static_cast<uint16_t>(address + i - 2)] = tx[i];
    } else if (instruction == 0xB) {
      // CRC read: the third header byte is the length. The reply's last two bytes are a CRC, high
      // byte first, over the three header bytes and the data returned. corruptCrc flips its lowest
      // bit so the driver sees a mismatch.
      Bytes covered(tx, tx + 3);
      for (size_t i = 3; i + 2 < n; ++i) {
        rx[i] = At(static_cast<uint16_t>(address + i - 3));
        covered.push_back(rx[i]);
      }
      uint16_t crc = RefCrc(covered);
      if (corruptCrc) crc ^= 1;
      rx[n - 2] = static_cast<uint8_t>(crc >> 8);
      rx[n - 1] = static_cast<uint8_t>(crc);
    }
    return true;
  }
};

// The hooks are installed fresh for each test, so frames, selects and memory start empty each
// time.
class CanFdDriver : public ::testing::Test {
 protected:
  void SetUp() override { spi.Install(); }
  void TearDown() override {
    canfd::SetSpiTransfer(nullptr);
    canfd::SetChipSelect(nullptr);
  }
  FakeSpi spi;
};

TEST(CanFdCrc, CheckValueAndTable) {
  const char* text = "123456789";
  // The standard check input "123456789" and a 256-byte pattern; the second compares the driver
  // against RefCrc.
  EXPECT_EQ(canfd::FrameCrc16(reinterpret_cast<const uint8_t*>(text), 9), 0xAEE7);
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i * 7 + 3));
  EXPECT_EQ(canfd::FrameCrc16(all.data(), all.size()), RefCrc(all));
}

// With no transfer hook, every primitive reports failure and leaves its output argument unchanged.
// The higher-level calls return -1, the same code as a failing first step.
TEST(CanFdDefaultHook, EveryAccessFailsAndOutputsStay) {
  canfd::SetSpiTransfer(nullptr);
  uint8_t b = 0x5A;
  uint32_t w = 0x12345678;
  EXPECT_NE(canfd::ReadByte(0xE0A, b), 0);
  EXPECT_EQ(b, 0x5A);
  EXPECT_NE(canfd::ReadWord(0x010, w), 0);
  EXPECT_EQ(w, 0x12345678u);
  EXPECT_NE(canfd::WriteByte(0x041, 1), 0);
  EXPECT_EQ(canfd::ConfigureBitTime(0, 0), -1);
  EXPECT_EQ(canfd::RequestOperationMode(4), -1);
  EXPECT_EQ(canfd::RamFill(0), -1);
}

TEST_F(CanFdDriver, PrimitiveFrames) {
  uint8_t b;
  uint16_t h;
  uint32_t w;
  spi.memory[0xE0A] = 0x03;
  ASSERT_EQ(canfd::ReadByte(0xE0A, b), 0);
  EXPECT_EQ(b, 0x03);
  ASSERT_EQ(canfd::WriteByte(0x041, 0x04), 0);
  // The expected frame shows the data sent low byte first: 0x003E0F0F goes out as 0F 0F 3E 00.
  ASSERT_EQ(canfd::WriteWord(0x004, 0x003E0F0F), 0);
  ASSERT_EQ(canfd::WriteHalfWord(0x01C, 0xABCD), 0);
  spi.PutWord(0x010, 0xA1B2C3D4);
  ASSERT_EQ(canfd::ReadWord(0x010, w), 0);
  EXPECT_EQ(w, 0xA1B2C3D4u);
  ASSERT_EQ(canfd::ReadHalfWord(0x012, h), 0);
  EXPECT_EQ(h, 0xA1B2);
  ASSERT_EQ(canfd::Reset(), 0);
  // Reads send zeros after the header for the reply bytes. Reset is the two-byte frame of
  // instruction 0.
  const std::vector<Bytes> expected = {
      {0x3E, 0x0A, 0x00},
      {0x20, 0x41, 0x04},
      {0x20, 0x04, 0x0F, 0x0F, 0x3E, 0x00},
      {0x20, 0x1C, 0xCD, 0xAB},
      {0x30, 0x10, 0, 0, 0, 0},
      {0x30, 0x12, 0, 0},
      {0x00, 0x00},
  };
  EXPECT_EQ(spi.frames, expected);
  // Chip select asserted before and released after every frame.
  ASSERT_EQ(spi.selects.size(), 2 * expected.size());
  for (size_t i = 0; i < spi.selects.size(); ++i) EXPECT_EQ(spi.selects[i], i % 2 == 0);
}

TEST_F(CanFdDriver, CrcAndSafeFrames) {
  const Bytes data = {0x11, 0x22, 0x33, 0x44};
  // Header {0xA4, 0x00, 0x01} is instruction 0xA at 0x400, with length 1: with the last argument
  // true, the four data bytes count as one word. The CRC over header and data is appended high
  // byte first.
  ASSERT_EQ(canfd::WriteByteArrayWithCrc(0x400, data.data(), data.size(), true), 0);
  Bytes head = {0xA4, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
  uint16_t crc = RefCrc(head);
  head.push_back(static_cast<uint8_t>(crc >> 8));
  head.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(spi.frames.back(), head);

  // Safe writes use instruction 0xC with no length byte; the CRC covers the header and data.
  ASSERT_EQ(canfd::WriteByteSafe(0xE0D, 0x55), 0);
  Bytes safe = {0xCE, 0x0D, 0x55};
  crc = RefCrc(safe);
  safe.push_back(static_cast<uint8_t>(crc >> 8));
  safe.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(spi.frames.back(), safe);

  ASSERT_EQ(canfd::WriteWordSafe(0x004, 0x01020304), 0);
  Bytes safeWord = {0xC0, 0x04, 0x04, 0x03, 0x02, 0x01};
  crc = RefCrc(safeWord);
  safeWord.push_back(static_cast<uint8_t>(crc >> 8));
  safeWord.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(spi.frames.back(), safeWord);

  spi.PutWord(0x400, 0xDDCCBBAA);
  uint8_t out[4] = {0};
  bool matched = false;
  // The read header starts with 0xB4. Its length byte is 4 for false (bytes) and 1 for true
  // (words).
  ASSERT_EQ(canfd::ReadByteArrayWithCrc(0x400, out, 4, false, matched), 0);
  EXPECT_TRUE(matched);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(spi.frames.back()[0], 0xB4);
  EXPECT_EQ(spi.frames.back()[2], 4);  // length in bytes
  spi.corruptCrc = true;
  // A bad CRC still returns 0; the mismatch is reported only through matched.
  ASSERT_EQ(canfd::ReadByteArrayWithCrc(0x400, out, 4, true, matched), 0);
  EXPECT_FALSE(matched);
  EXPECT_EQ(spi.frames.back()[2], 1);  // length in words
}

// The limits shown: 98 bytes or 24 words (96 bytes) are taken, and one more is refused. A CRC read
// of 96 bytes is refused, as is a word-counted CRC write of 6 bytes. Refused calls make no SPI
// access at all, which the unchanged frame count checks.
TEST_F(CanFdDriver, ArrayLengthsAreCheckedAgainstTheFrameBuffer) {
  uint8_t bytes[128] = {0};
  uint32_t words[32] = {0};
  EXPECT_EQ(canfd::ReadByteArray(0x400, bytes, 98), 0);
  EXPECT_EQ(canfd::WriteWordArray(0x400, words, 24), 0);
  const size_t accesses = spi.frames.size();
  EXPECT_NE(canfd::ReadByteArray(0x400, bytes, 99), 0);
  EXPECT_NE(canfd::WriteByteArray(0x400, bytes, 128), 0);
  EXPECT_NE(canfd::ReadWordArray(0x400, words, 25), 0);
  EXPECT_NE(canfd::WriteWordArray(0x400, words, 25), 0);
  bool matched;
  EXPECT_NE(canfd::ReadByteArrayWithCrc(0x400, bytes, 96, false, matched), 0);
  EXPECT_NE(canfd::WriteByteArrayWithCrc(0x400, bytes, 6, true), 0);  // not whole words
  EXPECT_EQ(spi.frames.size(), accesses);
}

TEST_F(CanFdDriver, BitTimingWritesAndRejections) {
  struct Row {
    uint8_t index, clock;
    uint32_t nominal, data, compensation;
  };
  const Row rows[] = {
      {0, 0, 0x003E0F0F, 0x001E0707, 0x00021F00}, {7, 0, 0x003E0F0F, 0x00010000, 0x00020200},
      {8, 0, 0x007E1F1F, 0x011E0707, 0x00001F00}, {9, 1, 0x003E0F0F, 0x00110404, 0x00001200},
      {11, 1, 0x003E0F0F, 0x00080202, 0x00020900}, {12, 2, 0x001E0707, 0x00020000, 0x00020300},
      {15, 1, 0x000E0303, 0x00020000, 0x00020300}, {16, 0, 0x001E0707, 0x00020000, 0x00020301},
      {17, 2, 0x003E0F0F, 0x000E0303, 0x00000F00}, {6, 0, 0x003E0F0F, 0x00020000, 0x00020301},
  };
  // Builds a write frame using only the low address byte, which is enough because all three
  // registers lie below 0x100.
  auto word = [](uint16_t address, uint32_t v) {
    return Bytes{0x20, static_cast<uint8_t>(address), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  };
  for (const Row& r : rows) {
    spi.frames.clear();
    // Each accepted pair writes exactly three words, in the order 0x004, 0x008, 0x00C, and reads
    // nothing.
    ASSERT_EQ(canfd::ConfigureBitTime(r.index, r.clock), 0) << int(r.index) << "/" << int(r.clock);
    const std::vector<Bytes> expected = {word(0x004, r.nominal), word(0x008, r.data),
                                         word(0x00C, r.compensation)};
    EXPECT_EQ(spi.frames, expected) << int(r.index) << "/" << int(r.clock);
  }
  spi.frames.clear();
  // Rejected pairs give -1 before any access, so no frame is recorded.
  const uint8_t rejected[][2] = {{2, 1}, {2, 2}, {5, 1}, {13, 2}, {4, 2}, {0, 3}, {18, 0}};
  for (const auto& r : rejected) EXPECT_EQ(canfd::ConfigureBitTime(r[0], r[1]), -1);
  EXPECT_TRUE(spi.frames.empty());
  // A failing k-th write gives -k.
  for (int k = 1; k <= 3; ++k) {
    // Example: with k = 2 the first write goes through, the second fails, and the call returns -2.
    // The frames from failed calls stay recorded, so failAt is always counted from the current
    // size.
    spi.failAt = static_cast<int>(spi.frames.size()) + k;
    EXPECT_EQ(canfd::ConfigureBitTime(0, 0), -k);
  }
}

TEST_F(CanFdDriver, ReadModifyWriteAndStepCodes) {
  spi.memory[0x003] = 0xF8;
  // Read-modify-write: 0x003 holds 0xF8 and gets 0xFA, so the upper bits are kept and the mode's
  // low bits are set to 2.
  ASSERT_EQ(canfd::RequestOperationMode(2), 0);
  EXPECT_EQ(spi.frames.back(), (Bytes{0x20, 0x03, 0xFA}));
  spi.memory[0x002] = 0xC0;  // mode 6
  uint8_t mode = 0;
  // Traced: 0xC0 >> 5 = 6, so the mode comes from the top three bits of 0x002.
  ASSERT_EQ(canfd::ReadOperationMode(mode), 0);
  EXPECT_EQ(mode, 6);
  spi.memory[0x1D2] = 0x05;
  // The register's old 0x05 is replaced by 0x87: the filter's low bits become 7 and the top bit is
  // set for true.
  ASSERT_EQ(canfd::FilterLink(2, 7, true), 0);
  EXPECT_EQ(spi.frames.back(), (Bytes{0x21, 0xD2, 0x87}));
  spi.memory[0x01E] = 0xFF;
  spi.memory[0x01F] = 0xFF;
  ASSERT_EQ(canfd::DisableInterrupts(0xFFFF), 0);
  EXPECT_EQ(spi.frames.back(), (Bytes{0x20, 0x1E, 0xE0, 0x00}));
  ASSERT_EQ(canfd::ClearInterruptFlags(0x0003), 0);
  EXPECT_EQ(spi.frames.back(), (Bytes{0x20, 0x1C, 0x1C, 0xFF}));
  ASSERT_EQ(canfd::ClearBusDiagnostics(), 0);
  // Clearing the diagnostics writes eight zero bytes from 0x038 in one frame.
  EXPECT_EQ(spi.frames.back(), (Bytes{0x20, 0x38, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(canfd::FifoUpdate(3, true), 0);
  EXPECT_EQ(spi.frames.back(), (Bytes{0x20, 0x75, 0x03}));
  // Read fails: -1; write fails: -2.
  spi.failAt = static_cast<int>(spi.frames.size()) + 1;
  // Failing the next access (the read) gives -1; failing the one after it (the write) gives -2.
  EXPECT_EQ(canfd::AbortAllTransmissions(), -1);
  spi.failAt = static_cast<int>(spi.frames.size()) + 2;
  EXPECT_EQ(canfd::AbortAllTransmissions(), -2);
  EXPECT_EQ(canfd::PinSetLatch(2, true), -1);
  // FIFO 0 is rejected with this status; FifoGetMessage does the same below.
  EXPECT_EQ(canfd::FifoEnableReceiveEvents(0, 1), canfd::kStatusNotFifo);
  EXPECT_EQ(static_cast<uint8_t>(canfd::kStatusNotFifo), 0x9C);
}

TEST_F(CanFdDriver, InterruptCodesAreClamped) {
  struct Row {
    uint8_t icode, tx, rx;
    uint8_t eIcode, eTx, eRx;
  };
  const Row rows[] = {{74, 31, 64, 74, 31, 64}, {75, 32, 33, 75, 65, 65}, {40, 64, 100, 75, 64, 65},
                      {64, 0, 0, 64, 0, 0}, {31, 65, 31, 31, 65, 31}};
  for (const Row& r : rows) {
    // The four code bytes are read from 0x018..0x01B. The filter byte passes through unchanged,
    // while out-of-range values come back as the table's replacements; for example, a receive code
    // of 100 becomes 65.
    spi.memory[0x018] = r.icode;
    spi.memory[0x019] = 0x1F;
    spi.memory[0x01A] = r.tx;
    spi.memory[0x01B] = r.rx;
    canfd::InterruptCodes c;
    ASSERT_EQ(canfd::ReadInterruptCodes(c), 0);
    EXPECT_EQ(c.interrupt, r.eIcode);
    EXPECT_EQ(c.filterHit, 0x1F);
    EXPECT_EQ(c.transmit, r.eTx);
    EXPECT_EQ(c.receive, r.eRx);
  }
}

TEST_F(CanFdDriver, FifoMessageRead) {
  // FIFO 2: receive FIFO with time stamps, user address 0x0A0 (RAM 0x4A0).
  const uint16_t base = 0x050 + 12 * 2;
  spi.PutWord(base, 1u << 5);
  spi.PutWord(base + 8, 0x000A0);
  spi.PutWord(0x4A0, 0x000007E8);
  spi.PutWord(0x4A4, 0x00000005);
  spi.PutWord(0x4A8, 0xCAFEBABE);
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  for (int i = 0; i < 5; ++i) spi.memory[0x4AC + i] = payload[i];
  uint32_t id = 0, flags = 0, stamp = 0;
  uint8_t data[8] = {0};
  ASSERT_EQ(canfd::FifoGetMessage(2, id, flags, stamp, data, 5), 0);
  EXPECT_EQ(id, 0x7E8u);
  EXPECT_EQ(flags, 5u);
  EXPECT_EQ(stamp, 0xCAFEBABEu);
  EXPECT_EQ(0, std::memcmp(data, payload, 5));
  ASSERT_EQ(spi.frames.size(), 3u);
  EXPECT_EQ(spi.frames[0].size(), 2u + 12u);               // three words
  EXPECT_EQ(spi.frames[1][0], 0x34);                       // read at 0x4A0
  EXPECT_EQ(spi.frames[1][1], 0xA0);
  EXPECT_EQ(spi.frames[1].size(), 2u + 20u);               // 5 + 12 rounded up to 20
  // The last access writes 0x01 to base + 1 (0x069).
  EXPECT_EQ(spi.frames[2], (Bytes{0x20, 0x69, 0x01}));     // increment

  spi.frames.clear();
  // With bit 7 set the call returns -2 after only the control read.
  spi.PutWord(base, 1u << 7);  // set up for transmission
  EXPECT_EQ(canfd::FifoGetMessage(2, id, flags, stamp, data, 5), -2);
  EXPECT_EQ(spi.frames.size(), 1u);
  EXPECT_EQ(canfd::FifoGetMessage(0, id, flags, stamp, data, 5), canfd::kStatusNotFifo);
  spi.PutWord(base, 0);
  // After the clear and the one frame above, failAt = 4 is the third access of the next call, the
  // increment write, so the call returns -3.
  spi.failAt = static_cast<int>(spi.frames.size()) + 3;
  EXPECT_EQ(canfd::FifoGetMessage(2, id, flags, stamp, data, 8), -3);

  // Transmit event FIFO: 8 bytes without time stamp, from 0x040.
  spi.frames.clear();
  spi.failAt = 0;
  // The transmit event FIFO's control block is at 0x040. Its user address 0x010 maps to 0x410, and
  // its 8-byte header has no time stamp, so the increment goes to 0x041.
  spi.PutWord(0x040, 0);
  spi.PutWord(0x048, 0x010);
  spi.PutWord(0x410, 0x123);
  ASSERT_EQ(canfd::TefGetEvent(id, flags, stamp), 0);
  EXPECT_EQ(id, 0x123u);
  EXPECT_EQ(spi.frames[1].size(), 2u + 8u);
  EXPECT_EQ(spi.frames[2], (Bytes{0x20, 0x41, 0x01}));
}

TEST_F(CanFdDriver, RamFillFrames) {
  ASSERT_EQ(canfd::RamFill(0xA5), 0);
  // 21 frames of 96 data bytes cover 2016 bytes from 0x400. Byte 2015 is therefore the last one
  // filled, and byte 2016 stays 0.
  ASSERT_EQ(spi.frames.size(), 21u);
  for (size_t i = 0; i < spi.frames.size(); ++i) {
    const Bytes& f = spi.frames[i];
    const uint16_t address = static_cast<uint16_t>(0x400 + 96 * i);
    ASSERT_EQ(f.size(), 98u);
    // The address's top nibble rides in the instruction byte. Frame 20 is at 0x400 + 1920 = 0xB80,
    // so it starts 0x2B, 0x80.
    EXPECT_EQ(f[0], 0x20 | (address >> 8));
    EXPECT_EQ(f[1], address & 0xFF);
    for (size_t j = 2; j < f.size(); ++j) ASSERT_EQ(f[j], 0xA5);
  }
  EXPECT_EQ(spi.At(0x400 + 2015), 0xA5);
  EXPECT_EQ(spi.At(0x400 + 2016), 0x00);
  spi.frames.clear();
  spi.failAt = 1;
  // The first failed frame ends the fill: one frame is recorded and the call returns -1.
  EXPECT_EQ(canfd::RamFill(0), -1);
  EXPECT_EQ(spi.frames.size(), 1u);
}

TEST(CanFdDlc, Conversions) {
  // Counts up to 64 map to the listed codes; for example, 13 through 16 all give 10. Counts above
  // 64 give 0.
  const std::pair<uint32_t, uint8_t> toCode[] = {{0, 4},   {4, 4},   {5, 8},   {8, 8},   {9, 9},
                                                 {12, 9},  {13, 10}, {16, 10}, {20, 11}, {24, 12},
                                                 {25, 13}, {32, 13}, {33, 14}, {48, 14}, {49, 15},
                                                 {64, 15}, {65, 0},  {1000, 0}};
  for (const auto& c : toCode) EXPECT_EQ(canfd::DlcFromByteCount(c.first), c.second) << c.first;
  // Codes 0 to 8 map to themselves and 9 to 15 to the longer lengths. Code 16, and 255 below, give
  // 0.
  const uint32_t toBytes[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64, 0};
  for (uint8_t dlc = 0; dlc < 17; ++dlc) EXPECT_EQ(canfd::ByteCountFromDlc(dlc), toBytes[dlc]) << int(dlc);
  EXPECT_EQ(canfd::ByteCountFromDlc(255), 0u);
}

TEST(CanFdController, ConfigurationWord) {
  canfd::ControllerConfig c;
  canfd::ControllerConfigReset(c);
  // A freshly reset configuration must encode to exactly the reset value; changing two fields must
  // give the listed word.
  EXPECT_EQ(canfd::ControllerWord(c), canfd::kControllerResetValue);
  c.txBandwidthSharing = 0xA;
  c.isoCrcEnable = false;
  EXPECT_EQ(canfd::ControllerWord(c), 0xA4980740u);
}

}  // namespace
