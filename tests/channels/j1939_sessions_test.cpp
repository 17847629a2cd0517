// J1939 transport sessions in-process on j1939::CJ1939Receiver (with a
// clock of the test's own): a transfer is delivered whole, with exactly its
// announced size, or not at all; sessions are kept per source and
// destination; transfers between two other nodes are not collected; gaps,
// duplicates, restarts, aborts and J1939-21 time-outs drop a transfer and
// are counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/J1939Protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t g_nowMs = 1000;
uint64_t TestClock() { return g_nowMs; }

constexpr uint8_t kEcu = 0x00;
constexpr uint8_t kUs = 0xF9;
constexpr uint8_t kOther = 0x33;
constexpr uint8_t kGlobal = 0xFF;

uint32_t TpCmId(uint8_t sa, uint8_t da) { return 0x1CEC0000u | (uint32_t{da} << 8) | sa; }
uint32_t TpDtId(uint8_t sa, uint8_t da) { return 0x1CEB0000u | (uint32_t{da} << 8) | sa; }

Bytes Announce(uint8_t control, uint16_t size, uint8_t packets, uint32_t pgn = 0xFEEC) {
  return {control, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), packets,
          static_cast<uint8_t>(control == 16 ? packets : 0xFF), static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)};
}

// Seventeen bytes: three packets, the last one carrying 3.
Bytes Body(uint8_t base) {
  Bytes b;
  for (uint8_t i = 0; i < 17; ++i) b.push_back(static_cast<uint8_t>(base + i));
  return b;
}

// Packet n (1-based) of a body, padded with 0xFF to 8 bytes.
Bytes Packet(const Bytes& body, uint8_t n) {
  Bytes p = {n};
  for (size_t i = 0; i < 7; ++i) {
    const size_t at = static_cast<size_t>(n - 1) * 7 + i;
    p.push_back(at < body.size() ? body[at] : 0xFF);
  }
  return p;
}

class J1939Sessions : public ::testing::Test {
 protected:
  void SetUp() override { g_nowMs = 1000; }
  // Feeds one frame; the delivered transfers are collected in delivered_.
  void Feed(uint32_t id, const Bytes& data) {
    Bytes out;
    if (rx_.OnFrame(id, data.data(), data.size(), out)) delivered_.push_back(out);
  }
  // A 3-packet transfer from sa to da (BAM when da is global): its TP.CM,
  // then the packets in the given order.
  void Play(uint8_t sa, uint8_t da, const Bytes& body, const std::vector<uint8_t>& order,
            uint16_t announcedSize = 17) {
    Feed(TpCmId(sa, da), Announce(da == kGlobal ? 32 : 16, announcedSize, 3));
    for (uint8_t n : order) Feed(TpDtId(sa, da), Packet(body, n));
  }

  j1939::CJ1939Receiver rx_{&TestClock};
  std::vector<Bytes> delivered_;
};

struct OrderCase {
  const char* name;
  std::vector<uint8_t> order;
  uint16_t announced;
  bool delivered;
};

// The session table, for a BAM and for an RTS to us: the exact bytes or
// nothing.
TEST_F(J1939Sessions, ThreePacketSessionDeliversTheExactBytesOrNothing) {
  const OrderCase cases[] = {
      {"in order", {1, 2, 3}, 17, true},
      {"duplicate", {1, 2, 2, 3}, 17, false},
      {"2-1-3", {2, 1, 3}, 17, false},
      {"gap 1-3", {1, 3}, 17, false},
      {"1-3-2-3", {1, 3, 2, 3}, 17, false},
      {"size > N x 7", {1, 2, 3}, 100, false},
      {"size < (N-1) x 7", {1, 2, 3}, 14, false},
  };
  for (uint8_t da : {kGlobal, kUs}) {
    for (const OrderCase& c : cases) {
      j1939::CJ1939Receiver rx(&TestClock);
      rx.AddOwnAddress(kUs);
      const Bytes body = Body(0x40);
      std::vector<Bytes> got;
      auto feed = [&](uint32_t id, const Bytes& d) {
        Bytes out;
        if (rx.OnFrame(id, d.data(), d.size(), out)) got.push_back(out);
      };
      feed(TpCmId(kEcu, da), Announce(da == kGlobal ? 32 : 16, c.announced, 3));
      for (uint8_t n : c.order) feed(TpDtId(kEcu, da), Packet(body, n));
      const std::string what = std::string(c.name) + (da == kGlobal ? " (BAM)" : " (RTS)");
      if (c.delivered) {
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(got[0], body) << what;
        EXPECT_EQ(rx.Dropped().Total(), 0u) << what;
      } else {
        EXPECT_TRUE(got.empty()) << what;
        // Late packets of a dropped transfer deliver nothing either.
        for (uint8_t n : {1, 2, 3}) feed(TpDtId(kEcu, da), Packet(body, n));
        EXPECT_TRUE(got.empty()) << what;
        EXPECT_EQ(rx.Dropped().Total(), 1u) << what;
      }
      EXPECT_EQ(rx.SessionCount(), 0u) << what;
    }
  }
}

TEST_F(J1939Sessions, BamAndRtsInterleavedFromOneSourceAreTwoTransfers) {
  rx_.AddOwnAddress(kUs);
  const Bytes a = Body(0x10);
  const Bytes b = Body(0xA0);
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  EXPECT_TRUE(rx_.HasSession(kEcu, kGlobal));
  EXPECT_TRUE(rx_.HasSession(kEcu, kUs));
  for (uint8_t n = 1; n <= 3; ++n) {
    Feed(TpDtId(kEcu, kGlobal), Packet(a, n));
    Feed(TpDtId(kEcu, kUs), Packet(b, n));
  }
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], a);
  EXPECT_EQ(delivered_[1], b);
  EXPECT_EQ(rx_.Dropped().Total(), 0u);
}

TEST_F(J1939Sessions, TransfersBetweenTwoOtherNodesAreNotCollected) {
  rx_.AddOwnAddress(kUs);
  const Bytes body = Body(0x20);
  Play(kEcu, kOther, body, {1, 2, 3});  // RTS from 00 to 33
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(rx_.SessionCount(), 0u);
  // Without an own address an RTS to F9 is between two other nodes too.
  j1939::CJ1939Receiver fresh(&TestClock);
  const Bytes cm = Announce(16, 17, 3);
  Bytes out;
  fresh.OnFrame(TpCmId(kEcu, kUs), cm.data(), cm.size(), out);
  EXPECT_EQ(fresh.SessionCount(), 0u);
  // A BAM goes to everyone: collected from any node.
  Play(kOther, kGlobal, body, {1, 2, 3});
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], body);
  // The application's own transfer (from F9 to 33) seen back is collected.
  Play(kUs, kOther, body, {1, 2, 3});
  ASSERT_EQ(delivered_.size(), 2u);
}

TEST_F(J1939Sessions, ANewTpCmForTheSameSessionDropsIt) {
  const Bytes first = Body(0x01);
  const Bytes second = Body(0x81);
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  Feed(TpDtId(kEcu, kGlobal), Packet(first, 1));
  Play(kEcu, kGlobal, second, {1, 2, 3});  // restarts: only the second whole
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], second);
  EXPECT_EQ(rx_.Dropped().restarted, 1u);
  // The same announcement repeated before any packet is no restart.
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  Play(kEcu, kGlobal, first, {1, 2, 3});
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1], first);
  EXPECT_EQ(rx_.Dropped().restarted, 1u);
  // A TP.CM of the other kind from the same source is another session.
  rx_.AddOwnAddress(kUs);
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  Feed(TpDtId(kEcu, kGlobal), Packet(first, 1));
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kGlobal), Packet(first, 2));
  Feed(TpDtId(kEcu, kGlobal), Packet(first, 3));
  ASSERT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(rx_.Dropped().restarted, 1u);
}

TEST_F(J1939Sessions, ConnectionAbortEitherWayDropsTheSession) {
  rx_.AddOwnAddress(kUs);
  const Bytes body = Body(0x50);
  const Bytes abort = {255, 3, 0xFF, 0xFF, 0xFF, 0xEC, 0xFE, 0x00};
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  Feed(TpCmId(kEcu, kUs), abort);  // the sender gives up
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  EXPECT_TRUE(delivered_.empty());
  // The application (the receiver) aborts it.
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  rx_.OpenTransmitSession(TpCmId(kUs, kEcu), abort.data(), abort.size());
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(rx_.Dropped().aborted, 2u);
}

TEST_F(J1939Sessions, TimeOutsOfJ1939_21DropTheTransfer) {
  rx_.AddOwnAddress(kUs);
  const Bytes body = Body(0x60);
  // BAM: T1 (750 ms) after the announcement and after each packet.
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  g_nowMs += 700;
  Feed(TpDtId(kEcu, kGlobal), Packet(body, 1));
  g_nowMs += 750;
  Feed(TpDtId(kEcu, kGlobal), Packet(body, 2));
  g_nowMs += 751;
  Feed(TpDtId(kEcu, kGlobal), Packet(body, 3));
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(rx_.Dropped().timedOut, 1u);
  // A session past its time-out is dropped without another frame, too.
  Feed(TpCmId(kEcu, kGlobal), Announce(32, 17, 3));
  g_nowMs += 751;
  rx_.ExpireSessions();
  EXPECT_EQ(rx_.SessionCount(), 0u);
  EXPECT_EQ(rx_.Dropped().timedOut, 2u);
  // RTS: T3 + T2 (2500 ms) for the first packet, T2 (1250 ms) after one.
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  g_nowMs += 2500;
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  g_nowMs += 1250;
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  g_nowMs += 1250;
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], body);
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  g_nowMs += 1251;
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(rx_.Dropped().timedOut, 3u);
}

TEST_F(J1939Sessions, ACtsAskingForPacketsAgainRewindsTheSession) {
  rx_.AddOwnAddress(kUs);
  const Bytes body = Body(0x70);
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  // The receiver (the application, or another tool on its behalf) asks for
  // packets from 2 again: 2 is then no duplicate.
  const Bytes cts = {17, 2, 2, 0xFF, 0xFF, 0xEC, 0xFE, 0x00};
  rx_.OpenTransmitSession(TpCmId(kUs, kEcu), cts.data(), cts.size());
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], body);
  EXPECT_EQ(rx_.Dropped().Total(), 0u);
  // A CTS seen on the bus keeps an RTS session alive for T2.
  Feed(TpCmId(kEcu, kUs), Announce(16, 17, 3));
  Feed(TpDtId(kEcu, kUs), Packet(body, 1));
  g_nowMs += 1200;
  Feed(TpCmId(kUs, kEcu), {17, 2, 2, 0xFF, 0xFF, 0xEC, 0xFE, 0x00});
  g_nowMs += 1200;
  Feed(TpDtId(kEcu, kUs), Packet(body, 2));
  Feed(TpDtId(kEcu, kUs), Packet(body, 3));
  ASSERT_EQ(delivered_.size(), 2u);
}

TEST_F(J1939Sessions, ApplicationTransfersOpenTheirOwnSession) {
  const Bytes body = Body(0x30);
  const Bytes bam = Announce(32, 17, 3);
  rx_.OpenTransmitSession(TpCmId(kUs, kGlobal), bam.data(), bam.size());
  EXPECT_TRUE(rx_.IsOwnAddress(kUs));
  EXPECT_TRUE(rx_.HasSession(kUs, kGlobal));
  // The application's BAM seen back is the same announcement: no restart.
  Feed(TpCmId(kUs, kGlobal), bam);
  for (uint8_t n = 1; n <= 3; ++n) Feed(TpDtId(kUs, kGlobal), Packet(body, n));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], body);
  EXPECT_EQ(rx_.Dropped().Total(), 0u);
  // A BAM to one address or an RTS to global is no transfer.
  const Bytes rts = Announce(16, 17, 3);
  Feed(TpCmId(kEcu, kUs), bam);
  Feed(TpCmId(kEcu, kGlobal), rts);
  EXPECT_EQ(rx_.SessionCount(), 0u);
}

TEST_F(J1939Sessions, SessionsAreBoundedInNumber) {
  // BAMs from every source to global, then RTS transfers to us: at most
  // kMaxSessions at a time, the rest refused and counted.
  rx_.AddOwnAddress(kUs);
  for (int sa = 0; sa < 255; ++sa) Feed(TpCmId(static_cast<uint8_t>(sa), kGlobal), Announce(32, 1785, 255));
  for (int sa = 0; sa < 255; ++sa) Feed(TpCmId(static_cast<uint8_t>(sa), kUs), Announce(16, 1785, 255));
  EXPECT_EQ(rx_.SessionCount(), j1939::CJ1939Receiver::kMaxSessions);
  EXPECT_EQ(rx_.Dropped().badAnnouncement, 510u - j1939::CJ1939Receiver::kMaxSessions);
  rx_.Clear();
  EXPECT_EQ(rx_.SessionCount(), 0u);
  EXPECT_EQ(rx_.Dropped().Total(), 0u);
}

}  // namespace
