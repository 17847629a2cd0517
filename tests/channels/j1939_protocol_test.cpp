// The J1939 channel's own protocol pieces in-process: identifier fields,
// the DM14 rebuild, the filter payload, and the receive side (application
// and ECU transport sessions, DM16/DM15, bounds of every buffer).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/J1939Protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds one frame; returns what it delivered (empty when nothing).
Bytes Feed(j1939::CJ1939Receiver& rx, uint32_t id, const Bytes& data) {
  Bytes out;
  rx.OnFrame(id, data.data(), data.size(), out);
  return out;
}

Bytes Seq(uint8_t n, uint8_t fill) { return Bytes{n, fill, fill, fill, fill, fill, fill, fill}; }

struct IdCase {
  uint32_t id;
  uint8_t priority;
  bool edp;
  uint32_t pgn;
  uint8_t da;
  uint8_t sa;
};

TEST(J1939Protocol, IdentifierFields) {
  const IdCase cases[] = {
      {0x18FEF100, 6, false, 0xFEF1, 255, 0x00},  // PDU2: broadcast
      {0x18EA00F9, 6, false, 0xEA00, 0x00, 0xF9},  // PDU1: DA in PS, PGN without it
      {0x1CECFFF9, 7, false, 0xEC00, 0xFF, 0xF9},
      {0x0B00F1F9, 2, true, 0x30000, 0xF1, 0xF9},  // both data page bits, PF 0
  };
  for (const IdCase& c : cases) {
    const j1939::IdFields f = j1939::DecodeId(c.id);
    EXPECT_EQ(f.priority, c.priority) << std::hex << c.id;
    EXPECT_EQ(f.extendedDataPage, c.edp) << std::hex << c.id;
    EXPECT_EQ(f.pgn, c.pgn) << std::hex << c.id;
    EXPECT_EQ(f.da, c.da) << std::hex << c.id;
    EXPECT_EQ(f.sa, c.sa) << std::hex << c.id;
  }
}

TEST(J1939Protocol, Dm14RebuildKeepsTheFieldsAndSetsTheReservedBit) {
  const Bytes request = {0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12};
  const j1939::Dm14Fields f = j1939::ParseDm14(request.data(), request.size());
  EXPECT_EQ(f.length, 0x101);
  EXPECT_EQ(f.command, 1);
  EXPECT_EQ(f.pointerType, 0);
  EXPECT_EQ(f.pointer, 0x1000u);
  EXPECT_EQ(f.key, 0x1234);
  EXPECT_EQ(j1939::BuildDm14(f), request);
  // Reserved bit clear, pointer type set, longest length: only bit 0 changes.
  const Bytes other = {0xFF, 0xF4, 0x56, 0x34, 0x12, 0x07, 0xCD, 0xAB};
  const Bytes rebuilt = j1939::BuildDm14(j1939::ParseDm14(other.data(), other.size()));
  EXPECT_EQ(rebuilt, (Bytes{0xFF, 0xF5, 0x56, 0x34, 0x12, 0x07, 0xCD, 0xAB}));
  EXPECT_EQ(j1939::Dm14Id(0x00, 0xF9), 0x18D900F9u);
}

TEST(J1939Protocol, FilterPayloadIsPatternThenMaskLittleEndian) {
  const uint8_t mask[] = {0x00, 0xFF, 0xFF, 0x00};
  const uint8_t pattern[] = {0x18, 0xFE, 0xCA, 0x00};
  const std::string p = j1939::BuildFilterPayload(mask, pattern);
  EXPECT_EQ(Bytes(p.begin(), p.end()), (Bytes{0x00, 0xCA, 0xFE, 0x18, 0x00, 0xFF, 0xFF, 0x00}));
}

TEST(J1939Protocol, ApplicationBamThenTransferFromItsAddressDeliversTheSize) {
  j1939::CJ1939Receiver rx;
  const Bytes bam = {0x20, 0x11, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00};
  rx.OpenTransmitSession(0x1CECFFF9, bam.data(), bam.size());
  EXPECT_TRUE(rx.HasSession(0xF9));
  EXPECT_TRUE(Feed(rx, 0x1CEBFFF9, Seq(1, 0xA1)).empty());
  EXPECT_TRUE(Feed(rx, 0x1CEBFFF9, Seq(2, 0xA2)).empty());
  const Bytes got = Feed(rx, 0x1CEBFFF9, Seq(3, 0xA3));
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[0], 0xA1);
  EXPECT_EQ(got[7], 0xA2);
  EXPECT_EQ(got[16], 0xA3);
  EXPECT_FALSE(rx.HasSession(0xF9));  // the session ends with its delivery
  // Without a session TP.DT frames deliver nothing.
  EXPECT_TRUE(Feed(rx, 0x1CEBFFF9, Seq(1, 1)).empty());
  EXPECT_TRUE(Feed(rx, 0x1CEBFFF9, Seq(2, 1)).empty());
  EXPECT_TRUE(Feed(rx, 0x1CEBFFF9, Seq(3, 1)).empty());
}

TEST(J1939Protocol, EcuRtsToUsOrBamOpensASessionUnderTheEcusAddress) {
  for (uint8_t control : {uint8_t{16}, uint8_t{32}}) {
    j1939::CJ1939Receiver rx;
    rx.AddOwnAddress(0xF9);  // the application sends from F9
    const uint32_t cm = control == 16 ? 0x1CECF900 : 0x1CECFF00;
    const uint32_t dt = control == 16 ? 0x1CEBF900 : 0x1CEBFF00;
    EXPECT_TRUE(Feed(rx, cm, {control, 0x0A, 0x00, 0x02, 0x02, 0xEC, 0xFE, 0x00}).empty());
    EXPECT_TRUE(rx.HasSession(0x00));
    EXPECT_TRUE(rx.HasSession(0x00, control == 16 ? 0xF9 : 0xFF));
    EXPECT_TRUE(Feed(rx, dt, {1, 'V', 'I', 'N', '0', '1', '2', '3'}).empty());
    EXPECT_EQ(Feed(rx, dt, {2, '4', '5', '6', 0xFF, 0xFF, 0xFF, 0xFF}),
              (Bytes{'V', 'I', 'N', '0', '1', '2', '3', '4', '5', '6'}))
        << "control " << int(control);
  }
  // CTS and EndOfMsgACK from an ECU answer our transfer: no session.
  j1939::CJ1939Receiver rx;
  Feed(rx, 0x1CECF900, {17, 2, 1, 0xFF, 0xFF, 0xEC, 0xFE, 0x00});
  Feed(rx, 0x1CECF900, {19, 10, 0, 2, 0xFF, 0xEC, 0xFE, 0x00});
  EXPECT_EQ(rx.SessionCount(), 0u);
}

TEST(J1939Protocol, Dm16BlocksAreDeliveredByDm15Completed) {
  j1939::CJ1939Receiver rx;
  EXPECT_TRUE(Feed(rx, 0x18D7F900, {7, 1, 2, 3, 4, 5, 6, 7}).empty());
  EXPECT_TRUE(Feed(rx, 0x18D7F900, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).empty());
  EXPECT_TRUE(Feed(rx, 0x18D8F900, {9, 0x03, 0, 0, 0, 0, 0xFF, 0xFF}).empty());  // busy
  const Bytes got = Feed(rx, 0x18D8F900, {9, 0x09, 0, 0, 0, 0, 0xFF, 0xFF});  // completed
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(rx.Dm16BufferCount(), 0u);
  // "Proceed" drops what was collected; "completed" then has nothing.
  Feed(rx, 0x18D7F900, {3, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF});
  Feed(rx, 0x18D8F900, {0, 0x01, 0, 0, 0, 0, 0xFF, 0xFF});
  EXPECT_TRUE(Feed(rx, 0x18D8F900, {9, 0x09, 0, 0, 0, 0, 0xFF, 0xFF}).empty());
  // Byte 0 = 255: not supported, nothing kept.
  Feed(rx, 0x18D7F900, {255, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(rx.Dm16BufferCount(), 0u);
}

TEST(J1939Protocol, BroadcastsAndOtherPgnsDeliverNothing) {
  j1939::CJ1939Receiver rx;
  const Bytes dm1 = {0x00, 0xFF, 0x6E, 0x00, 0x05, 0x01, 0xFF, 0xFF};
  for (uint32_t id : {0x18FECA00u, 0x18FECB00u, 0x18EA00F9u, 0x18D900F9u, 0x18EEFF00u, 0x18FEF100u}) {
    EXPECT_TRUE(Feed(rx, id, dm1).empty()) << std::hex << id;
  }
  EXPECT_EQ(rx.SessionCount(), 0u);
}

// Hostile sizes and numbers stay inside the buffers (run under ASan).
TEST(J1939Protocol, BoundsOfEveryBuffer) {
  {  // sequence 0 is a bad sequence number: the transfer is dropped
    j1939::CJ1939Receiver rx;
    Feed(rx, 0x1CECFF00, {32, 14, 0, 2, 0xFF, 0, 0xEF, 0});
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(0, 0xEE)).empty());
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(1, 0x11)).empty());
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(2, 0x22)).empty());
    EXPECT_EQ(rx.Dropped().sequence, 1u);
  }
  {  // the largest transfer (1785 bytes, 255 packets) is delivered whole;
     // a session announcing 65535 bytes is refused
    j1939::CJ1939Receiver rx;
    Feed(rx, 0x1CECFF00, {32, 0xF9, 0x06, 0xFF, 0xFF, 0, 0xEF, 0});
    Bytes got;
    for (int n = 1; n <= 255; ++n) got = Feed(rx, 0x1CEBFF00, Seq(static_cast<uint8_t>(n), static_cast<uint8_t>(n)));
    ASSERT_EQ(got.size(), j1939::kTpBufferSize);
    EXPECT_EQ(got.back(), 255);
    Feed(rx, 0x1CECFF00, {32, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0});
    EXPECT_EQ(rx.SessionCount(), 0u);
    for (int n = 1; n <= 255; ++n) EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(static_cast<uint8_t>(n), 1)).empty());
    EXPECT_EQ(rx.Dropped().badAnnouncement, 1u);
  }
  {  // a packet without the bytes it must carry drops the transfer: no byte
     // that never arrived is ever delivered (no zero fill)
    j1939::CJ1939Receiver rx;
    Feed(rx, 0x1CECFF00, {32, 9, 0, 2, 0xFF, 0, 0xEF, 0});
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, {1}).empty());
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(2, 0x77)).empty());
    EXPECT_EQ(rx.Dropped().shortPacket, 1u);
    // A frame longer than a CAN frame is not a packet either.
    Feed(rx, 0x1CECFF00, {32, 9, 0, 2, 0xFF, 0, 0xEF, 0});
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(1, 0x11)).empty());
    Bytes longFrame(100, 0x77);
    longFrame[0] = 2;
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, longFrame).empty());
    EXPECT_EQ(rx.Dropped().shortPacket, 2u);
    // The last packet needs only what is left of the size (2 bytes here).
    Feed(rx, 0x1CECFF00, {32, 9, 0, 2, 0xFF, 0, 0xEF, 0});
    EXPECT_TRUE(Feed(rx, 0x1CEBFF00, Seq(1, 0x11)).empty());
    EXPECT_EQ(Feed(rx, 0x1CEBFF00, {2, 0x22, 0x23}),
              (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x23}));
    Feed(rx, 0x1CECFF00, {32});  // a TP.CM cut short announces 0 bytes: refused
    EXPECT_EQ(rx.SessionCount(), 0u);
    Feed(rx, 0x18D7F900, {});
  }
  {  // DM16: byte 0 beyond the frame, many frames, count x 7 beyond the buffer
    j1939::CJ1939Receiver rx;
    Feed(rx, 0x18D7F900, {200, 1, 2});
    for (int i = 0; i < 300; ++i) Feed(rx, 0x18D7F900, Bytes(40, static_cast<uint8_t>(i)));
    const Bytes got = Feed(rx, 0x18D8F900, {0xFF, 0xE9, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(got.size(), j1939::kDm16BufferSize);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 0);
  }
}

TEST(J1939Protocol, SinglePacketSessionDeliversExactlyItsSize) {
  j1939::CJ1939Receiver rx;
  const Bytes bam = {0x20, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xEF, 0x00};
  rx.OpenTransmitSession(0x1CECFFF9, bam.data(), bam.size());
  EXPECT_EQ(Feed(rx, 0x1CEBFFF9, Seq(1, 1)), (Bytes{1, 1, 1, 1, 1}));
  EXPECT_FALSE(rx.HasSession(0xF9));
}

TEST(J1939Protocol, TpCmRecordsRoundTrip) {
  j1939::TpSession s;
  s.control = 16;
  s.totalSize = 0x123;
  s.packets = 42;
  s.pgn = 0xFEEC;
  const Bytes b = j1939::BuildTpCm(s);
  EXPECT_EQ(b, (Bytes{16, 0x23, 0x01, 42, 0xFF, 0xEC, 0xFE, 0x00}));
  const j1939::TpSession back = j1939::ParseTpCm(b.data(), b.size(), 0x33);
  EXPECT_EQ(back.totalSize, 0x123);
  EXPECT_EQ(back.packets, 42);
  EXPECT_EQ(back.pgn, 0xFEECu);
  EXPECT_EQ(back.address, 0x33);
}

}  // namespace
