// The ROM loader's request frames and the USBtin CAN channel over a hub
// with a recording text sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "transport/hub/RomLoader.h"
#include "transport/hub/USBTinCanChannel.h"
#include "usbtin_test_support.h"
#include "../support/Timing.h"

namespace {

// Tests CRomLoader's checksum, error names and framed requests, and CUSBTinCanChannel's path from
// PASSTHRU_MSG to USBtin text commands and back. The channel writes through a RecordingHub that
// records every text it sends. It reads frames that the hub's reply thread parsed from pushed text
// lines. Pair lists are checked two ways: as a static encoder and parser of a little-endian
// count-plus-pairs payload, and as device commands over a RecordingLink. CanMsg builds messages in
// the layout the channel expects: a big-endian 4-byte CAN ID followed by the data bytes.
typedef std::vector<uint8_t> Bytes;

// Checksum starts at 0xEF and XORs in each byte. Empty input gives 0xEF, a single 0xEF cancels to
// 0, and 0xEF^0x01^0x02^0x04 = 0xE8. Codes 5 to 11 have names, while 12, 0 and 4 fall back to
// "UNKNOWN ERROR".
TEST(RomLoader, ChecksumAndErrorNames) {
  EXPECT_EQ(CRomLoader::Checksum(nullptr, 0), 0xEFu);
  const uint8_t ef = 0xEF;
  EXPECT_EQ(CRomLoader::Checksum(&ef, 1), 0u);
  const uint8_t bytes[] = {0x01, 0x02, 0x04};
  EXPECT_EQ(CRomLoader::Checksum(bytes, 3), 0xE8u);
  const std::pair<uint32_t, const char*> names[] = {
      {5, "INVALID_COMMAND"}, {6, "COMMAND_FAILED"}, {7, "INVALID_CRC"},  {8, "FLASH_WRITE_ERR"},
      {9, "FLASH_READ_ERR"},  {10, "READ_LENGTH_ERR"}, {11, "DEFLATE_ERROR"}, {12, "UNKNOWN ERROR"},
      {0, "UNKNOWN ERROR"},   {4, "UNKNOWN ERROR"}};
  for (const auto& n : names) EXPECT_STREQ(CRomLoader::ErrorName(n.first), n.second);
  EXPECT_EQ(CRomLoader::NoOpMethod(), 0);
  EXPECT_EQ(CRomLoader::NoOpMethod(0xF002, 2000), 0);
  CRomLoader loader;
  EXPECT_EQ(loader.Reserved1(), 0);
  EXPECT_EQ(loader.Reserved2(), 0);
}

TEST(RomLoader, FramedRequest) {
  CRomLoader loader;
  // A fresh loader starts at sequence 0 and counts up once per accepted request.
  EXPECT_EQ(loader.NextSequence(), 0u);
  const uint8_t data[] = {0xC0, 0xDB, 0x01};
  ASSERT_EQ(loader.SendData(data, 3), 0);
  // Checksum 0xEF ^ 0xC0 ^ 0xDB ^ 0x01 = 0xF5; size 3 + 16 = 0x13; sequence 0.
  const Bytes expected = {0xC0, 0x00, 0x07, 0x13, 0x00, 0xF5, 0x00, 0x00, 0x00,  // header
                          0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // length, sequence
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // two zero words
                          0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0};
  // The frame is bounded by 0xC0 at both ends. Inside it, a data 0xC0 becomes DB DC and a data
  // 0xDB becomes DB DD, so neither can be mistaken for the delimiter.
  EXPECT_EQ(loader.LastFrame(), expected);
  ASSERT_EQ(loader.SendData(data, 1), 0);
  const Bytes second = loader.LastFrame();
  ASSERT_GE(second.size(), 17u);
  // Offset 13 holds the low byte of the little-endian sequence word, right after the 4-byte data
  // length; the second frame carries 1.
  EXPECT_EQ(second[13], 0x01);  // the sequence number went up
  EXPECT_EQ(loader.NextSequence(), 2u);
  // A checksum byte that needs escaping is escaped too (0xEF ^ 0x2F = 0xC0).
  const uint8_t c = 0x2F;
  ASSERT_EQ(loader.SendData(&c, 1), 0);
  const Bytes third = loader.LastFrame();
  // Offsets 5 and 6 are where the escaped checksum 0xC0 sits, written as DB DC.
  EXPECT_EQ(third[5], 0xDB);
  EXPECT_EQ(third[6], 0xDC);
  // Refused: no data with a length, a size field that cannot hold the length.
  EXPECT_EQ(loader.SendData(nullptr, 4), 1);
  std::vector<uint8_t> big(CRomLoader::kMaxDataLength + 1, 0);
  EXPECT_EQ(loader.SendData(big.data(), static_cast<uint32_t>(big.size())), 1);
  // Refused requests use no sequence number: after three sent frames the next one is still 3.
  EXPECT_EQ(loader.NextSequence(), 3u);
  EXPECT_EQ(CRomLoader::GetInstance(), CRomLoader::GetInstance());
}

PASSTHRU_MSG CanMsg(uint32_t id, std::vector<uint8_t> data) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof m);
  m.ProtocolID = CAN;
  m.Data[0] = static_cast<uint8_t>(id >> 24);
  m.Data[1] = static_cast<uint8_t>(id >> 16);
  m.Data[2] = static_cast<uint8_t>(id >> 8);
  m.Data[3] = static_cast<uint8_t>(id);
  if (!data.empty()) std::memcpy(m.Data + 4, data.data(), data.size());
  // DataSize counts the four ID bytes plus the data, so an empty payload gives 4.
  m.DataSize = 4 + data.size();
  return m;
}

TEST(UsbTinCanChannel, CommandsGoThroughTheHub) {
  RecordingHub hub;
  CUSBTinCanChannel channel(&hub, 5);
  EXPECT_TRUE(channel.Open());
  EXPECT_TRUE(channel.SetBitRate(500));
  // 300 kbit/s has no bit-rate code and is refused; the sender still receives an empty text for
  // it, which is the "" entry below.
  EXPECT_FALSE(channel.SetBitRate(300));
  PASSTHRU_MSG standard = CanMsg(0x7E0, {0x02, 0x10, 0x03});
  PASSTHRU_MSG extended = CanMsg(0x18DAF110, {});
  PASSTHRU_MSG edge = CanMsg(0x800, {0xFF});
  EXPECT_TRUE(channel.WriteMsg(&standard));
  EXPECT_TRUE(channel.WriteMsg(&extended));
  EXPECT_TRUE(channel.WriteMsg(&edge));
  const size_t sent = hub.Texts().size();
  PASSTHRU_MSG shortMsg = CanMsg(0x7E0, {});
  shortMsg.DataSize = 3;
  PASSTHRU_MSG longMsg = CanMsg(0x7E0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // A DataSize of 3 is too short to hold the ID, nine data bytes exceed the 8 a CAN frame allows,
  // and a null message is refused. None of them reaches the hub.
  EXPECT_FALSE(channel.WriteMsg(&shortMsg));
  EXPECT_FALSE(channel.WriteMsg(&longMsg));
  EXPECT_FALSE(channel.WriteMsg(nullptr));
  EXPECT_EQ(hub.Texts().size(), sent);
  // IDs up to 0x7FF go out as "t" with three hex digits and longer IDs as "T" with eight, so 0x800
  // becomes T00000800. Frame texts end in "\r\n", while the open and bit-rate commands end in "\r"
  // only.
  const std::vector<std::string> expected = {"O\r", "S6\r", "", "t7E03021003\r\n", "T18DAF1100\r\n",
                                             "T00000800" "1FF\r\n"};
  EXPECT_EQ(hub.Texts(), expected);

  // Without a hub, open and write fail, and a read reports an empty buffer with the count reset to
  // 0.
  CUSBTinCanChannel orphan(nullptr, 5);
  EXPECT_FALSE(orphan.Open());
  EXPECT_FALSE(orphan.WriteMsg(&standard));
  uint32_t read = 9;
  EXPECT_EQ(orphan.ReadMsgs(&standard, 1, read), ERR_BUFFER_EMPTY);
  EXPECT_EQ(read, 0u);
}

TEST(UsbTinCanChannel, ReadsDeliverRecordsInOrderUpToTheCount) {
  RecordingHub hub;
  hub.StartTextReplyThread();
  CUSBTinCanChannel channel(&hub, 5);
  hub.PushTextLine("t1232AABB");
  hub.PushTextLine("noise");
  hub.PushTextLine("T18DAF1101EE");
  hub.PushTextLine("t7E80");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hub.TextReplyCount() >= 4; }));
  // All four lines are queued, the unparseable one included. It is dropped at read time, so the
  // reads yield three frames in push order.
  ASSERT_EQ(hub.TextReplyCount(), 4u);
  PASSTHRU_MSG msgs[5];
  uint32_t read = 0;
  ASSERT_EQ(channel.ReadMsgs(msgs, 2, read), STATUS_NOERROR);
  ASSERT_EQ(read, 2u);
  EXPECT_EQ(msgs[0].ProtocolID, static_cast<unsigned long>(CAN));
  EXPECT_EQ(msgs[0].DataSize, 6u);
  // The standard ID 0x123 is returned as big-endian 00 00 01 23 ahead of its data bytes.
  EXPECT_EQ(0, std::memcmp(msgs[0].Data, "\x00\x00\x01\x23\xAA\xBB", 6));
  EXPECT_EQ(msgs[1].DataSize, 5u);
  EXPECT_EQ(0, std::memcmp(msgs[1].Data, "\x18\xDA\xF1\x10\xEE", 5));
  // Five are requested but only the one remaining frame is delivered.
  ASSERT_EQ(channel.ReadMsgs(msgs, 5, read), STATUS_NOERROR);
  ASSERT_EQ(read, 1u);
  EXPECT_EQ(msgs[0].DataSize, 4u);
  EXPECT_EQ(0, std::memcmp(msgs[0].Data, "\x00\x00\x07\xE8", 4));
  EXPECT_EQ(channel.ReadMsgs(msgs, 5, read), ERR_BUFFER_EMPTY);
  EXPECT_EQ(read, 0u);
  hub.StopTextReplyThread();
}

TEST(UsbTinCanChannel, PairLists) {
  std::string payload;
  // The payload is a 16-bit little-endian pair count followed by each pair as two little-endian
  // 32-bit words: 2 + 2×8 = 18 bytes.
  ASSERT_TRUE(CUSBTinCanChannel::BuildPairsPayload({{0x01020304, 0x0A0B0C0D}, {1, 2}}, payload));
  EXPECT_EQ(payload, std::string("\x02\x00" "\x04\x03\x02\x01\x0D\x0C\x0B\x0A" "\x01\x00\x00\x00\x02\x00\x00\x00", 18));
  std::vector<CUSBTinCanChannel::Pair> tooMany(CUSBTinCanChannel::kMaxPairs + 1);
  EXPECT_FALSE(CUSBTinCanChannel::BuildPairsPayload(tooMany, payload));

  CUSBTinCanChannel::PairList list;
  ASSERT_TRUE(CUSBTinCanChannel::ParsePairs(std::string("\x01\x00" "\x04\x03\x02\x01\x08\x07\x06\x05", 10), list));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].first, 0x01020304u);
  EXPECT_EQ(list.items[0].second, 0x05060708u);
  // A count that the text cannot hold is refused and the list kept.
  EXPECT_FALSE(CUSBTinCanChannel::ParsePairs(std::string("\x02\x00" "\x04\x03\x02\x01\x08\x07\x06\x05", 10), list));
  // A single byte cannot even hold the count, so it is refused and the one-item list stays as it
  // was.
  EXPECT_FALSE(CUSBTinCanChannel::ParsePairs(std::string("\x01", 1), list));
  EXPECT_EQ(list.items.size(), 1u);
  // A zero count is valid and empties the list.
  ASSERT_TRUE(CUSBTinCanChannel::ParsePairs(std::string("\x00\x00", 2), list));
  EXPECT_TRUE(list.items.empty());
}

TEST(UsbTinCanChannel, DeviceCommandsReachTheLink) {
  RecordingHub hub;
  CUSBTinCanChannel channel(&hub, 5);
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {});
  PASSTHRU_MSG pattern = CanMsg(0x7E8, {});
  EXPECT_FALSE(channel.SetupFilters(&mask, &pattern, nullptr));  // no link
  RecordingLink* link = new RecordingLink;
  hub.AttachLink(link);
  EXPECT_TRUE(channel.SetupFilters(&mask, &pattern, nullptr));
  // SetupFilters sends two link messages: a command carrying the channel number 5 as address, then
  // the pattern message.
  EXPECT_EQ(link->WriteCount(), 2u);
  PASSTHRU_MSG bad = mask;
  bad.DataSize = PASSTHRU_MSG_DATA_SIZE + 1;
  // A DataSize larger than PASSTHRU_MSG_DATA_SIZE is refused before anything is written.
  EXPECT_FALSE(channel.SetupFilters(&bad, nullptr, nullptr));
  EXPECT_EQ(link->WriteCount(), 2u);
  EXPECT_TRUE(channel.WritePairs({{1, 2}}));
  EXPECT_EQ(link->WriteCount(), 3u);
  const std::vector<tlemu::Message> msgs = link->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].command, 0x2010u);
  EXPECT_EQ(msgs[0].argument, 1u);
  EXPECT_EQ(msgs[0].address, 5u);
  // Six header words of the pattern message, then its four data bytes.
  const tlemu::Bytes header = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                               0x00, 0x00, 0x07, 0xE8};
  EXPECT_EQ(msgs[1].payload, header);
  EXPECT_EQ(msgs[2].command, 0x1007u);
  // WritePairs sends command 0x1007 with the same count-plus-pairs layout that BuildPairsPayload
  // produces.
  EXPECT_EQ(msgs[2].payload, (tlemu::Bytes{1, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  CUSBTinCanChannel::PairList list;
  EXPECT_FALSE(channel.ReadPairs(list));  // the hub hands back no reply text
  // Closing the channel also closes the hub's link.
  EXPECT_TRUE(channel.CloseChannel());
  EXPECT_FALSE(hub.IsLinkOpen());
}

}  // namespace
