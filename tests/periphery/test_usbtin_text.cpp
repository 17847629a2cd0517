// The hub's USBtin text command set and the MCP2515 filter images, observed
// through a recording text sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "transport/hub/CanFilterTable.h"
#include "usbtin_test_support.h"
#include "../support/Timing.h"

namespace {

// Tests CUSBTin's text-command encoders and the MCP2515 filter and mask image helpers through
// RecordingHub, which records each text instead of sending it and can be given scripted replies
// and a result. Frame builds HubCanFrameRecord values with unused data bytes zeroed, so records
// compare byte for byte. The tests cover single commands (bit rate, version, mode, acceptance,
// register reads and writes), CAN frame texts, the bounded binary batch queue and the parser for
// received frame lines. They also cover filter images written register by register and the reply
// thread that queues incoming lines and signals an event.
HubCanFrameRecord Frame(uint32_t id, bool extended, std::vector<uint8_t> data) {
  HubCanFrameRecord f;
  std::memset(&f, 0, sizeof f);
  f.id = id;
  f.flags = extended ? kHubFrameExtended : 0;
  f.length = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
  return f;
}

// The base CUSBTin sends nothing and reports success with an empty reply. ReadRegister fails here
// because it needs reply text to parse.
TEST(UsbTinText, DefaultSenderSendsNothingAndSucceeds) {
  CUSBTin hub;
  std::string reply = "stale";
  EXPECT_TRUE(hub.SendText("O\r", 1000, &reply));
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(hub.OpenCanChannel(1000));
  EXPECT_TRUE(hub.SetAcceptance(1, 0x12345678));
  uint8_t value = 0x77;
  EXPECT_FALSE(hub.ReadRegister(0x2A, value));  // the empty reply reads nothing
  EXPECT_EQ(value, 0x77);
}

TEST(UsbTinText, BitRateTexts) {
  // Each supported bit rate in kbit/s maps to one of the codes S0 to S8.
  const std::pair<uint32_t, const char*> rates[] = {{10, "S0\r"},  {20, "S1\r"},  {50, "S2\r"},
                                                    {100, "S3\r"}, {125, "S4\r"}, {250, "S5\r"},
                                                    {500, "S6\r"}, {800, "S7\r"}, {1000, "S8\r"}};
  RecordingHub hub;
  for (const auto& r : rates) {
    EXPECT_TRUE(hub.SetBitRate(r.first, 2000));
    EXPECT_EQ(hub.Texts().back(), r.second);
  }
  EXPECT_FALSE(hub.SetBitRate(300, 2000));
  EXPECT_EQ(hub.Texts().back(), "");
}

TEST(UsbTinText, CommandTexts) {
  RecordingHub hub;
  std::string version = "x";
  // Each pushed reply answers the next command that waits for one, in order.
  hub.replies.push_back("V1010");
  EXPECT_TRUE(hub.ReadVersion(version, 1000));
  EXPECT_EQ(version, "V1010");
  EXPECT_TRUE(hub.OpenCanChannel(1000));
  EXPECT_TRUE(hub.SwitchMode(0, 1000));
  EXPECT_TRUE(hub.SwitchMode(0x80, 1000));
  // A mode other than 0 ("PO") or 0x80 ("PC") has no text. The sender gets an empty text and the
  // call still reports success.
  EXPECT_TRUE(hub.SwitchMode(5, 1000));
  // Flag 1 selects the "M" command and 0 selects "m", each followed by the value as eight hex
  // digits.
  EXPECT_TRUE(hub.SetAcceptance(1, 0xABCD));
  EXPECT_TRUE(hub.SetAcceptance(0, 0x1FFFFFFF));
  EXPECT_TRUE(hub.SetFilterWord(0x7E8));
  const uint8_t block[3] = {0x0A, 0xFF, 0x00};
  EXPECT_TRUE(hub.WriteRegisterBlock(0x2B, block, 3));
  EXPECT_FALSE(hub.WriteRegisterBlock(0xFE, block, 3));  // runs past register 0xFF
  EXPECT_TRUE(hub.WriteRegister(0x0F, 0x80));
  uint8_t value = 0;
  hub.replies.push_back("3c\r");
  // The reply is read as hex with the trailing "\r" ignored, so "3c\r" gives 0x3C.
  EXPECT_TRUE(hub.ReadRegister(0x0E, value));
  EXPECT_EQ(value, 0x3C);
  hub.replies.push_back("Z1");
  // "Z1" is not hex, so the read fails, but its "G0E" command was still sent, which is why it
  // appears twice below.
  EXPECT_FALSE(hub.ReadRegister(0x0E, value));
  const std::vector<std::string> expected = {
      "V\r", "O\r", "PO\r", "PC\r", "", "M0000ABCD\r", "m1FFFFFFF\r", "PF000007E8\r\n",
      "PS2B0AFF00\r\n", "W0F80\r\n", "G0E\r\n", "G0E\r\n"};
  EXPECT_EQ(hub.Texts(), expected);
}

TEST(UsbTinText, CanFrameTexts) {
  RecordingHub hub;
  HubCanFrameRecord standard = Frame(0x123, false, {0x11, 0x22});
  HubCanFrameRecord extended = Frame(0x18DAF110, true, {});
  EXPECT_TRUE(hub.WriteCanFrame(&standard, true));
  // With the flush flag set, each frame goes out at once as its own text. Nine data bytes are
  // refused whether or not the flag is set.
  EXPECT_TRUE(hub.WriteCanFrame(&extended, true));
  HubCanFrameRecord tooLong = Frame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_FALSE(hub.WriteCanFrame(&tooLong, true));
  EXPECT_FALSE(hub.WriteCanFrame(&tooLong, false));
  const std::vector<std::string> expected = {"t12321122\r\n", "T18DAF1100\r\n"};
  EXPECT_EQ(hub.Texts(), expected);
}

TEST(UsbTinText, QueuedFramesGoOutAsOneBatch) {
  RecordingHub hub;
  HubCanFrameRecord a = Frame(0x7E0, false, {0x02, 0x10, 0x03});
  HubCanFrameRecord b = Frame(0x18DB33F1, true, {0xAA});
  EXPECT_TRUE(hub.WriteCanFrame(&a, false));
  EXPECT_TRUE(hub.WriteCanFrame(&b, false));
  EXPECT_TRUE(hub.Texts().empty());
  // A null frame with the flush flag adds nothing and sends the whole queue as one text. The text
  // is "B" followed by 20 bytes per frame: a word that is 0 for the standard frame and 2 for the
  // extended one, the little-endian ID, the little-endian length and 8 zero-padded data bytes.
  EXPECT_TRUE(hub.WriteCanFrame(nullptr, true));
  ASSERT_EQ(hub.Texts().size(), 1u);
  const std::string expected =
      std::string("B") +
      std::string("\x00\x00\x00\x00" "\xE0\x07\x00\x00" "\x03\x00\x00\x00" "\x02\x10\x03\x00\x00\x00\x00\x00", 20) +
      std::string("\x02\x00\x00\x00" "\xF1\x33\xDB\x18" "\x01\x00\x00\x00" "\xAA\x00\x00\x00\x00\x00\x00\x00", 20);
  EXPECT_EQ(hub.Texts()[0], expected);
  // The queue is bounded.
  for (size_t i = 0; i < CUSBTin::kMaxQueuedCanFrames; ++i) ASSERT_TRUE(hub.WriteCanFrame(&a, false));
  EXPECT_FALSE(hub.WriteCanFrame(&a, false));
}

TEST(UsbTinText, ParseCanRead) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t id;
    uint8_t flags;
    std::vector<uint8_t> data;
  };
  // A line is a type letter, a 3- or 8-digit hex ID, one length digit and twice that many hex data
  // digits. Upper or lower case hex and a trailing "\r" are accepted, while a length of 9 or a
  // short or non-hex field is refused.
  const Row rows[] = {
      {"t1232AABB", true, 0x123, 0, {0xAA, 0xBB}},
      {"T18DAF1103010203\r", true, 0x18DAF110, kHubFrameExtended, {0x01, 0x02, 0x03}},
      {"t7E88a1b2c3d4e5f60718", true, 0x7E8, 0, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}},
      {"t0000", true, 0, 0, {}},
      {"r1232", true, 0x123, kHubFrameRemote, {}},
      {"R18DAF1100", true, 0x18DAF110, kHubFrameRemote | kHubFrameExtended, {}},
      {"", false, 0, 0, {}},
      {"x1232AABB", false, 0, 0, {}},
      {"t12", false, 0, 0, {}},
      {"t123", false, 0, 0, {}},
      {"t1232AA", false, 0, 0, {}},
      {"t123G", false, 0, 0, {}},
      {"t1232AAZZ", false, 0, 0, {}},
      {"t1239000102030405060708", false, 0, 0, {}},
      {"T18DAF1109000102030405060708", false, 0, 0, {}},
  };
  for (const Row& r : rows) {
    HubCanFrameRecord f;
    // The 0xEE fill shows that the parser itself sets every unused data byte to zero.
    std::memset(&f, 0xEE, sizeof f);
    EXPECT_EQ(CUSBTin::ParseCanRead(r.text, f), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(f.id, r.id) << r.text;
    EXPECT_EQ(f.flags, r.flags) << r.text;
    ASSERT_EQ(f.length, r.data.size()) << r.text;
    if (!r.data.empty()) {
      EXPECT_EQ(0, std::memcmp(f.data, r.data.data(), r.data.size())) << r.text;
    }
    for (size_t i = r.data.size(); i < sizeof f.data; ++i) EXPECT_EQ(f.data[i], 0) << r.text;
  }
}

TEST(McpImages, ImageForms) {
  // Extended 0x18DAF110: SIDH = id>>21 = 0xC6. SIDL = ((id>>18)&7)<<5 = 0xC0, plus 0x08 and
  // (id>>16)&3 = 2, giving 0xCA. Without the second flag the 0x08 is left out, giving 0xC2.
  EXPECT_EQ(McpExtendedImage(0x18DAF110), (McpImage{{0xC6, 0xCA, 0xF1, 0x10}}));
  EXPECT_EQ(McpExtendedImage(0x18DAF110, false), (McpImage{{0xC6, 0xC2, 0xF1, 0x10}}));
  EXPECT_EQ(McpExtendedImage(0x1FFFFFFF), (McpImage{{0xFF, 0xEB, 0xFF, 0xFF}}));
  EXPECT_EQ(McpStandardImage(0x7E8, 0x12, 0x34), (McpImage{{0xFD, 0x00, 0x12, 0x34}}));
  // Standard 0x123: SIDH = 0x123>>3 = 0x24 and SIDL = (0x123&7)<<5 = 0x60. The packed form takes
  // the ID from the upper 16 bits and the two data bytes from the lower 16.
  EXPECT_EQ(McpStandardImage(0x123), (McpImage{{0x24, 0x60, 0x00, 0x00}}));
  EXPECT_EQ(McpPackedStandardImage(0x07FF0102), (McpImage{{0xFF, 0xE0, 0x01, 0x02}}));
  // Filter register bases run 0x00, 0x04, 0x08, 0x10, 0x14, 0x18 for filters 0 to 5 and 0x20, 0x24
  // for masks 0 and 1. An index out of range gives -1.
  EXPECT_EQ(McpFilterAddress(3), 0x10);
  EXPECT_EQ(McpFilterAddress(6), -1);
  EXPECT_EQ(McpMaskAddress(1), 0x24);
  EXPECT_EQ(McpMaskAddress(2), -1);
}

TEST(McpImages, FilterTable) {
  CCanFilterTable table(3, {{0, McpStandardImage(0x7E0)}, {2, McpExtendedImage(0x18DAF110)}},
                        McpImage{{0xFF, 0xE0, 0, 0}});
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Mode(), 3u);
  uint8_t out[4] = {9, 9, 9, 9};
  // Key 1 is absent, so the copy fails and leaves out unchanged; a null target fails as well.
  EXPECT_FALSE(table.CopyFilterImage(1, out));
  EXPECT_EQ(out[0], 9);
  EXPECT_FALSE(table.CopyFilterImage(0, nullptr));
  EXPECT_FALSE(table.CopyImage(nullptr));
  EXPECT_TRUE(table.CopyFilterImage(2, out));
  EXPECT_EQ(0, std::memcmp(out, "\xC6\xCA\xF1\x10", 4));
  EXPECT_TRUE(table.CopyImage(out));
  EXPECT_EQ(0, std::memcmp(out, "\xFF\xE0\x00\x00", 4));
}

TEST(McpImages, FilterAndMaskSetters) {
  RecordingHub hub;
  EXPECT_TRUE(hub.SetFilterImage(0, 0x18DAF110, true));
  // With the flag false, 0x07E80000 is taken as a packed standard image, FD 00 00 00, and written
  // at filter 5's address 0x18.
  EXPECT_TRUE(hub.SetFilterImage(5, 0x07E80000, false));
  // Without the third argument, the value's size picks the form: 0x123 fits 11 bits and is written
  // as a standard image, while 0x18DAF110 is written as an extended image.
  EXPECT_TRUE(hub.SetFilterImage(3, 0x123));        // fits 11 bits: standard identifier
  EXPECT_TRUE(hub.SetFilterImage(4, 0x18DAF110));   // above 2047: extended
  EXPECT_TRUE(hub.SetMaskImage(1, 0x07FF0000));
  EXPECT_TRUE(hub.SetMaskImage(0, 0x1FFFFFFF, true));
  const size_t sent = hub.Texts().size();
  EXPECT_FALSE(hub.SetFilterImage(6, 1, true));
  EXPECT_FALSE(hub.SetFilterImage(-1, 1));
  EXPECT_FALSE(hub.SetMaskImage(2, 1));
  // Out-of-range filter and mask indexes send nothing.
  EXPECT_EQ(hub.Texts().size(), sent);
  const std::vector<std::string> expected = {"PS00C6CAF110\r\n", "PS18FD000000\r\n",
                                             "PS1024600000\r\n", "PS14C6CAF110\r\n",
                                             "PS24FFE00000\r\n", "PS20FFEBFFFF\r\n"};
  EXPECT_EQ(hub.Texts(), expected);
  // With the recording sender failing, the setter reports failure too.
  hub.result = false;
  EXPECT_FALSE(hub.SetFilterImage(0, 1, true));
}

// Builds the four "W" register-write texts that store a 4-byte image at consecutive addresses
// starting at address.
std::vector<std::string> ImageWrites(int address, const char* image) {
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "W%02X%02X\r\n", address + i, static_cast<uint8_t>(image[i]));
    out.push_back(text);
  }
  return out;
}

TEST(McpImages, SetFilterWritesTheTable) {
  RecordingHub hub;
  // A null table writes zero images to both masks, eight single-register writes, and touches no
  // filter.
  ASSERT_TRUE(hub.SetFilter(nullptr));
  std::vector<std::string> expected = ImageWrites(0x20, "\0\0\0\0");
  auto more = ImageWrites(0x24, "\0\0\0\0");
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(hub.Texts(), expected);

  RecordingHub hub2;
  const McpImage f0 = {{0x01, 0x02, 0x03, 0x04}};
  const McpImage f1 = {{0x11, 0x12, 0x13, 0x14}};
  const McpImage f2 = {{0x21, 0x22, 0x23, 0x24}};
  const McpImage f5 = {{0x51, 0x52, 0x53, 0x54}};
  CCanFilterTable table(0, {{0, f0}, {1, f1}, {2, f2}, {5, f5}}, McpImage{{0xFF, 0xE0, 0, 0}});
  ASSERT_TRUE(hub2.SetFilter(&table));
  expected.clear();
  // Buffer 0 gets its mask at 0x20 and then keys 0 and 1 in its two filter slots. Buffer 1 gets
  // its mask at 0x24 and then again takes keys from 0 upward, so key 5 is never written.
  const std::pair<int, const char*> writes[] = {
      {0x20, "\xFF\xE0\0\0"}, {0x00, "\x01\x02\x03\x04"}, {0x04, "\x11\x12\x13\x14"},
      {0x24, "\xFF\xE0\0\0"}, {0x08, "\x01\x02\x03\x04"}, {0x10, "\x11\x12\x13\x14"},
      {0x14, "\x21\x22\x23\x24"}};  // key 3 is absent: buffer 1 stops there
  for (const auto& w : writes) {
    auto part = ImageWrites(w.first, w.second);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hub2.Texts(), expected);
}

TEST(McpImages, SetAllFilters) {
  RecordingHub hub;
  ASSERT_TRUE(hub.SetAllFilters(0x18DAF110, 1, 3));
  ASSERT_TRUE(hub.SetAllFilters(0x7E8, 1, 0));
  ASSERT_TRUE(hub.SetAllFilters(0x18DAF110, 0, 3));
  std::vector<std::string> expected;
  // With second argument 1 the image goes to all six filter registers, and with 0 to both masks.
  // The masks carry SIDL 0xC2 where the filters carried 0xCA.
  for (const char* a : {"00", "04", "08", "10", "14", "18"}) expected.push_back(std::string("PS") + a + "C6CAF110\r\n");
  for (const char* a : {"00", "04", "08", "10", "14", "18"}) expected.push_back(std::string("PS") + a + "FD000000\r\n");
  expected.push_back("PS20C6C2F110\r\n");
  expected.push_back("PS24C6C2F110\r\n");
  EXPECT_EQ(hub.Texts(), expected);
}

TEST(UsbTinText, ReplyThreadQueuesLinesAndWakes) {
  RecordingHub hub;
  // A manual-reset event, initially unsignalled, that the reply thread sets once lines arrive.
  HANDLE replyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  hub.SetReplyEvent(&replyEvent);
  hub.StartTextReplyThread();
  hub.StartTextReplyThread();  // a second start does nothing
  hub.PushTextLine("t1232AABB");
  hub.PushTextLine("garbage");
  ASSERT_EQ(WaitForSingleObject(replyEvent, testsupport::kHangMs), WAIT_OBJECT_0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hub.TextReplyCount() >= 2; }));
  EXPECT_EQ(hub.TextReplyCount(), 2u);
  HubCanFrameRecord f;
  ASSERT_TRUE(hub.PopTextReplyFrame(f));
  EXPECT_EQ(f.id, 0x123u);
  EXPECT_FALSE(hub.PopTextReplyFrame(f));  // "garbage" is no frame
  EXPECT_FALSE(hub.PopTextReplyFrame(f));  // empty
  hub.PushTextLine("t1230");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hub.TextReplyCount() >= 1; }));
  // Flush drops every queued line.
  hub.Flush();
  EXPECT_EQ(hub.TextReplyCount(), 0u);
  hub.StopTextReplyThread();
  hub.StopTextReplyThread();
  // The hub's event pointer is cleared before the handle is closed, so the hub no longer refers to
  // it.
  hub.SetReplyEvent(nullptr);
  CloseHandle(replyEvent);
}

TEST(UsbTinText, RecordTextsPerLink) {
  std::vector<HubCanFrameRecord> records = {Frame(0x123, false, {0xAB})};
  // 22 bytes: 23 01 00 00 | 00 | 01 | AB 00.. -> base64 by hand.
  EXPECT_EQ(CUSBTin::LinkRecordsText(0, records), "PSIwEAAAABqwAAAAAAAAAAAAAAAAAAAA==\r\n");
  EXPECT_EQ(CUSBTin::LinkRecordsText(1, records), "PS\r\n");
  // Link 1 gives "PS\r\n" with no payload, and link 2 gives a bare "PS".
  EXPECT_EQ(CUSBTin::LinkRecordsText(2, records), "PS");
  RecordingHub hub;
  EXPECT_FALSE(hub.SendFrameRecords(records));  // no link open
  RecordingLink* link = new RecordingLink;
  hub.AttachLink(link);
  EXPECT_TRUE(hub.SendFrameRecords(records));
  ASSERT_EQ(link->WriteCount(), 1u);
  // The attached link receives the same text that LinkRecordsText produces for link 1.
  EXPECT_EQ(std::string(link->writes[0].begin(), link->writes[0].end()), "PS\r\n");
}

TEST(UsbTinText, TextInstanceIsOneHub) {
  CUSBTin* a = CUSBTin::GetTextInstance();
  // Repeated GetTextInstance calls return the same hub, and a second release is accepted.
  EXPECT_EQ(a, CUSBTin::GetTextInstance());
  CUSBTin::ReleaseTextInstance();
  CUSBTin::ReleaseTextInstance();
}

}  // namespace
