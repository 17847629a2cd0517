// J1939 transport transfers through the exports keep their parameter group:
// each reassembled transfer is read under its own identifier (the priority
// of its TP.CM, the PGN the TP.CM announced, its destination and source),
// never under the identifier of its last TP.DT frame. The expected
// identifiers come from the emulator's own J1939 codec.
#include <string>
#include <vector>

#include "J2534Harness.h"
#include "emulator/adapter_j1939.h"
#include "../support/PassThruMsg.h"

namespace j2534test {
namespace {

using testsupport::DataOf;
using testsupport::Msg;
using tlemu::Bytes;
using tlemu::CanFrame;

constexpr uint8_t kUs = 0xF9;  // the application's source address
constexpr uint8_t kGlobal = 0xFF;

Bytes IdBytes(uint32_t id) {
  return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

Bytes Body(uint8_t base, size_t size) {
  Bytes b;
  for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(base + i));
  return b;
}

struct TransferCase {
  const char* name;
  uint8_t sa;
  uint8_t da;        // kGlobal: a BAM, else an RTS to da
  uint32_t pgn;      // announced by the TP.CM
  uint8_t priority;  // of the TP.CM (the TP.DT frames keep priority 7)
  size_t size;
};

class J1939PgnTest : public J2534Test {
 protected:
  void SetUp() override {
    J2534Test::SetUp();
    OpenQuietAdapter();
    model_->Can().SetOneFrameForm(true);
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 250000, &ch_));
    // A Request sent from kUs makes kUs one of the application's addresses,
    // so that RTS transfers to it are collected.
    PASSTHRU_MSG request = Msg(J1939_PS, {0x18, 0xEA, 0x00, kUs, 0xEC, 0xFE, 0x00});
    unsigned long n = 1;
    ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(ch_, &request, &n, 1000));
  }
  // The frames of one transfer, its TP.CM sent at the case's priority.
  static std::vector<CanFrame> Frames(const TransferCase& c) {
    const Bytes body = Body(static_cast<uint8_t>(c.pgn), c.size);
    std::vector<CanFrame> frames = c.da == kGlobal ? tlemu::BuildBamTransfer(c.sa, c.pgn, body)
                                                   : tlemu::BuildRtsTransfer(c.sa, c.da, c.pgn, body);
    frames[0].id = tlemu::J1939Id(c.priority, tlemu::kPgnTpCm, c.da, c.sa);
    return frames;
  }
  // What the application reads for the case: the transfer's identifier,
  // then its data.
  static Bytes Expected(const TransferCase& c) {
    Bytes out = IdBytes(tlemu::J1939Id(c.priority, c.pgn, c.da, c.sa));
    const Bytes body = Body(static_cast<uint8_t>(c.pgn), c.size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  Bytes ReadOne() {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    const long r = pt_.ReadMsgs(ch_, &m, &n, 5000);
    EXPECT_EQ(STATUS_NOERROR, r);
    if (r != STATUS_NOERROR || n != 1) return {};
    EXPECT_EQ(static_cast<unsigned long>(J1939_PS), m.ProtocolID);
    return DataOf(m);
  }

  unsigned long ch_ = 0;
};

// Two BAMs from one source, of PGN FECA (DM1) and FEEC (vehicle
// identification), and transfers of other PGNs, priorities and
// destinations: each read under its own identifier.
TEST_F(J1939PgnTest, EachTransferIsReadUnderItsOwnIdentifier) {
  const TransferCase cases[] = {
      {"BAM of FECA", 0x00, kGlobal, 0xFECA, 6, 17},
      {"BAM of FEEC", 0x00, kGlobal, 0xFEEC, 6, 17},
      {"BAM of FEEC at priority 7 from 0x3D", 0x3D, kGlobal, 0xFEEC, 7, 9},
      {"RTS of a PDU1 PGN (EF00) to the application", 0x00, kUs, 0xEF00, 5, 20},
      {"RTS of a PDU2 PGN (FEDA) to the application", 0x17, kUs, 0xFEDA, 3, 30},
      {"BAM of a PGN on data page 1 (1FECA)", 0x21, kGlobal, 0x1FECA, 7, 12},
  };
  for (const TransferCase& c : cases) {
    ASSERT_TRUE(tlemu::SendJ1939Frames(*emu_, Frames(c))) << c.name;
    EXPECT_EQ(Expected(c), ReadOne()) << c.name;
  }
}

// Two BAMs of the two PGNs from two sources at once, their packets
// interleaved: both arrive whole, each under its own PGN.
TEST_F(J1939PgnTest, InterleavedBamsOfTwoPgnsStayApart) {
  const TransferCase dm1 = {"FECA", 0x00, kGlobal, 0xFECA, 6, 17};
  const TransferCase vin = {"FEEC", 0x01, kGlobal, 0xFEEC, 7, 17};
  const std::vector<CanFrame> a = Frames(dm1);
  const std::vector<CanFrame> b = Frames(vin);
  std::vector<CanFrame> frames = {a[0], b[0]};
  for (size_t i = 1; i < a.size(); ++i) {
    frames.push_back(a[i]);
    frames.push_back(b[i]);
  }
  ASSERT_TRUE(tlemu::SendJ1939Frames(*emu_, frames));
  const Bytes first = ReadOne();
  const Bytes second = ReadOne();
  EXPECT_EQ(Expected(dm1), first);
  EXPECT_EQ(Expected(vin), second);
}

}  // namespace
}  // namespace j2534test
