// Device message framing, SLIP codec, channel router and port naming,
// checked against the byte vectors of the device link and against the
// emulator's own codec (written separately from the library's).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <platform/serial.h>
#include <platform/winapi.h>

#include "device/router/ChannelRouter.h"
#include "emulator/Wire.h"
#include "transport/wire/MicroADB.h"
#include "transport/wire/SlipCodec.h"
#include "transport/hub/USBTin.h"
#include "transport_test_support.h"

using tltest::B;
using tltest::Bytes;

namespace {

// ---------------------------------------------------------------- helpers

std::vector<Bytes> DecodeAll(CSlipCodec& codec, const Bytes& stream) {
  // Feeds the stream one byte at a time. A nonzero return from DecodeByte marks a finished frame,
  // and that count is handed to GetFrameList to copy it out. Frames come back in stream order, and
  // a partial frame at the end stays inside the codec, so calling this again on the same codec
  // carries on where it stopped.
  std::vector<Bytes> frames;
  for (uint8_t b : stream) {
    uint32_t n = codec.DecodeByte(b);
    if (n) {
      SlipFrame f;
      codec.GetFrameList(n, f);
      frames.push_back(f);
    }
  }
  return frames;
}

// Stream -> library SLIP decoder -> library parser -> messages.
std::vector<DeviceMessage> ParseStream(const Bytes& stream) {
  // A fresh codec and parser on each call, so no decoder or parser state leaks from one stream to
  // the next. BeginFrame must come before the first byte of each decoded frame.
  CSlipCodec codec;
  CMicroADB adb;
  std::vector<DeviceMessage> out;
  for (const Bytes& f : DecodeAll(codec, stream)) {
    adb.BeginFrame(f.data(), f.size());
    for (uint8_t b : f) {
      if (adb.ParseFrameByte(b)) {
        DeviceMessage m;
        // Each true from ParseFrameByte must leave exactly one message to pop.
        EXPECT_EQ(1u, adb.PopMessage(&m));
        out.push_back(m);
      }
    }
  }
  // Once the stream ends, no accepted message may be left unpopped.
  EXPECT_EQ(0u, adb.PopMessage(nullptr));
  return out;
}

// The message the library encodes, decoded by the emulator.
Bytes LibraryFrameOf(CMicroADB& adb) {
  // Pops the one queued encoded frame and decodes it with the emulator's decoder. It requires
  // exactly one frame, opened and closed by an END byte (0xC0), and returns its unescaped bytes.
  SlipFrame encoded;
  EXPECT_TRUE(adb.PopFrame(encoded));
  tlemu::SlipDecoder dec;
  Bytes frame, last;
  int frames = 0;
  for (uint8_t b : encoded)
    if (dec.Feed(b, frame)) {
      last = frame;
      ++frames;
    }
  EXPECT_EQ(1, frames);
  EXPECT_EQ(0xC0, encoded.front());
  EXPECT_EQ(0xC0, encoded.back());
  return last;
}

// The payload carries 0xC0 and 0xDB, so every encoding of this message goes through SLIP escaping.
// Tests tell messages apart by payload[0], the sequence byte.
tlemu::Message CanFrames(uint8_t seq) {
  return tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, 5, Bytes{seq, 0xC0, 0xDB, seq});
}

}  // namespace

// ---------------------------------------------------------------- the two codecs against the vectors

TEST(DeviceMessageVectors, CrcAndTheWrteMessageMatchOnBothSides) {
  // Both sides must agree on these fixed CRC results before the frames built from them are
  // compared.
  const std::string digits = "123456789", abc = "abc";
  EXPECT_EQ(0x53CC, tlemu::Crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()));
  EXPECT_EQ(0xE2B1, tlemu::Crc16(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(0x24B5, tlemu::Crc16(B({1, 2, 3, 4})));

  // The emulator's serialisation of the vector message.
  tlemu::Message e;
  e.command = 0x1003;
  e.argument = 10;
  e.address = 5;
  e.payload = B({1, 2, 3, 4});
  // The emulator's serialisation must equal the shared reference vector byte for byte.
  EXPECT_EQ(tltest::Vector52(), tlemu::Serialize(e));

  // The library's: built with BuildWrite, decoded by the emulator.
  CMicroADB adb;
  DeviceMessage m;
  // Zeroed so that fields BuildWrite leaves alone add no stray bytes to the frame compared below.
  std::memset(&m, 0, sizeof m);
  m.count = 4;
  std::memcpy(m.payload, "\x01\x02\x03\x04", 4);
  m.address = 5;
  // BuildWrite queues one frame and rewrites the record: count is cleared, while length, crc and
  // check are filled in from the 4-byte payload.
  EXPECT_EQ(1u, adb.BuildWrite(m, 0x1003, 10));
  EXPECT_EQ(0u, m.count);
  EXPECT_EQ(4u, m.length);
  EXPECT_EQ(0x24B5u, m.crc);
  EXPECT_EQ(0xBAABADA8u, m.check);
  EXPECT_EQ(tltest::Vector52(), LibraryFrameOf(adb));

  // And parsed back by the library.
  auto msgs = ParseStream(tlemu::SlipEncode(tltest::Vector52()));
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(DEVMSG_TAG_WRTE, msgs[0].tag);
  EXPECT_EQ(0x1003u, msgs[0].command);
  EXPECT_EQ(10u, msgs[0].argument);
  EXPECT_EQ(4u, msgs[0].count);
  EXPECT_EQ(0, std::memcmp(msgs[0].payload, "\x01\x02\x03\x04", 4));
}

TEST(DeviceMessageVectors, HeaderFieldsDecodeLittleEndian) {
  // Each parameter gets a distinct byte pattern, so a swapped, shifted or wrongly ordered field
  // shows up in the checks below.
  tlemu::Message e = tlemu::MakeMessage(tlemu::kTagFail, 0x1003, 0x22, 5, std::string("bad"));
  e.reserved = 0x11111111;
  e.param1 = 0xA1B2C3D4;
  e.param64 = 0x0807060504030201ull;
  e.param2 = 0x55667788;
  Bytes raw = tlemu::Serialize(e);
  EXPECT_EQ(B({0x4C, 0x49, 0x41, 0x46}), Bytes(raw.begin(), raw.begin() + 4));  // "LIAF"
  // param64 sits at offset 32, stored least significant byte first.
  EXPECT_EQ(B({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(raw.begin() + 32, raw.begin() + 40));
  auto msgs = ParseStream(tlemu::SlipEncode(raw));
  ASSERT_EQ(1u, msgs.size());
  const DeviceMessage& m = msgs[0];
  EXPECT_EQ(DEVMSG_TAG_FAIL, m.tag);
  // MakeMessage was given 5, yet the parsed address carries 0xF002 in its upper half; the channel
  // sits in the low half.
  EXPECT_EQ(0xF0020005u, m.address);
  EXPECT_EQ(0x11111111u, m.reserved);
  EXPECT_EQ(0xA1B2C3D4u, m.param1);
  EXPECT_EQ(0x0807060504030201ull, m.param64);
  EXPECT_EQ(0x55667788u, m.param2);
  // Both checks return 0 when the message passes and -1 when it fails (see CheckFunctions).
  EXPECT_EQ(0u, CMicroADB::CheckMagic(m));
  EXPECT_EQ(0u, CMicroADB::CheckCrc(m));
}

// With zero command and argument passed, BuildWrite keeps the record's own 0x77 and 0x66, as the
// offsets below show.
TEST(DeviceMessageBuild, ZeroArgumentsKeepTheRecordAndOversizeIsRefused) {
  CMicroADB adb;
  DeviceMessage m;
  std::memset(&m, 0, sizeof m);
  m.command = 0x77;
  m.argument = 0x66;
  adb.BuildWrite(m, 0, 0);
  Bytes f = LibraryFrameOf(adb);
  // No payload, so the frame is the 48-byte header alone: command at offset 4, argument at 8, crc
  // word at 16.
  ASSERT_EQ(48u, f.size());
  EXPECT_EQ(0x77, f[4]);
  EXPECT_EQ(0x66, f[8]);
  EXPECT_EQ(B({0, 0, 0, 0}), Bytes(f.begin() + 16, f.begin() + 20));  // no payload: crc 0

  // OKAY without payload.
  std::memset(&m, 0, sizeof m);
  // An OKAY built with no payload must still parse cleanly on the emulator side.
  adb.BuildOkay(m, 0x1000, 7);
  tlemu::ParsedFrame p = tlemu::ParseFrame(LibraryFrameOf(adb));
  EXPECT_TRUE(p.ok) << p.problem;
  EXPECT_EQ(tlemu::kTagOkay, p.msg.tag);

  // A payload above 4128 bytes is never serialised.
  std::memset(&m, 0, sizeof m);
  // One byte over DEVMSG_MAX_PAYLOAD: BuildWrite returns 0 and queues nothing to pop.
  m.count = DEVMSG_MAX_PAYLOAD + 1;
  EXPECT_EQ(0u, adb.BuildWrite(m, 1, 0));
  SlipFrame none;
  EXPECT_FALSE(adb.PopFrame(none));

  // The largest payload goes out whole and parses on the adapter side.
  std::memset(&m, 0, sizeof m);
  m.count = DEVMSG_MAX_PAYLOAD;
  // A changing byte pattern, so a lost or shifted byte would break the emulator's crc check.
  for (uint32_t i = 0; i < m.count; ++i) m.payload[i] = static_cast<uint8_t>(i * 7);
  adb.BuildWrite(m, 0xA004, 0);
  p = tlemu::ParseFrame(LibraryFrameOf(adb));
  EXPECT_TRUE(p.ok) << p.problem;
  EXPECT_EQ(DEVMSG_MAX_PAYLOAD, p.msg.payload.size());
}

// ---------------------------------------------------------------- SLIP

TEST(SlipCodec, Encode) {
  // Worked size: 5 input bytes become END, 01, DB DC (for C0), 02, DB DD (for DB), 03, END, which
  // is 9 bytes.
  CSlipCodec codec;
  SlipFrame out;
  Bytes in = B({0x01, 0xC0, 0x02, 0xDB, 0x03});
  EXPECT_EQ(9u, codec.Encode(in.data(), 5, &out));
  EXPECT_EQ(B({0xC0, 0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03, 0xC0}), out);
  EXPECT_EQ(tlemu::SlipEncode(in), out);
  // An empty payload still yields two ENDs. This list is reused below to show that Encode appends:
  // 2 + 9 = 11.
  SlipFrame empty;
  EXPECT_EQ(2u, codec.Encode(nullptr, 0, &empty));
  EXPECT_EQ(B({0xC0, 0xC0}), empty);
  // A null output list returns 0.
  EXPECT_EQ(0u, codec.Encode(in.data(), 5, nullptr));
  // Appends to what the list holds.
  EXPECT_EQ(11u, codec.Encode(in.data(), 5, &empty));
}

// One input stream and the frames it must decode to, in order.
struct SlipCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> frames;
};

TEST(SlipCodec, DecodeCases) {
  // Rules the cases pin down: bytes before the first END are ignored. An ESC before an ordinary
  // byte is dropped and the byte is kept. DB DC and DB DD stand for C0 and DB. An END straight
  // after an ESC still ends the frame. Empty frames between ENDs produce nothing.
  const std::vector<SlipCase> cases = {
      {"escapes", B({0xC0, 0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03, 0xC0}),
       {B({0x01, 0xC0, 0x02, 0xDB, 0x03})}},
      {"stray ESC dropped", B({0xC0, 0x41, 0xDB, 0x42, 0xC0}), {B({0x41, 0x42})}},
      {"second ESC escapes", B({0xC0, 0x41, 0xDB, 0xDB, 0xDC, 0xC0}), {B({0x41, 0xC0})}},
      {"END after ESC ends", B({0xC0, 0x41, 0xDB, 0xC0}), {B({0x41})}},
      {"back to back", B({0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0}), {B({0x01}), B({0x02})}},
      {"starts mid frame", B({0x05, 0x06, 0xC0, 0x01, 0x02, 0xC0, 0xC0, 0x03, 0xC0}),
       {B({0x01, 0x02}), B({0x03})}},
      // Every END ends a frame and begins the next: a lost END (here the one
      // before 02) costs no frame, and a lone END never shifts the framing.
      {"opening END missing", B({0xC0, 0x01, 0xC0, 0x02, 0xC0, 0x03, 0xC0}),
       {B({0x01}), B({0x02}), B({0x03})}},
      {"C0 C0 stays inside", B({0xC0, 0xC0, 0x07, 0xC0}), {B({0x07})}},
      {"stray END between frames", B({0xC0, 0x01, 0xC0, 0xC0, 0xC0, 0x02, 0xC0, 0xC0, 0x03, 0xC0}),
       {B({0x01}), B({0x02}), B({0x03})}},
      {"tail of a cut frame", B({0x09, 0xDB, 0xDC, 0x08, 0xC0, 0xC0, 0x02, 0xC0}), {B({0x02})}},
  };
  // A new codec per case, so no case starts inside a frame left open by the one before.
  for (const auto& c : cases) {
    CSlipCodec codec;
    EXPECT_EQ(c.frames, DecodeAll(codec, c.stream)) << c.name;
  }
}

// 8193 bytes exceed the limit and 8192 bytes fit exactly, so the largest decoded frame is 8192
// bytes.
TEST(SlipCodec, OversizeFrameIsDroppedWholeAndResetLeavesTheFrame) {
  CSlipCodec codec;
  Bytes stream{0xC0};
  stream.insert(stream.end(), 8193, 0x11);
  stream.push_back(0xC0);
  EXPECT_TRUE(DecodeAll(codec, stream).empty());
  // The same codec recovers after the dropped frame; the next frame decodes normally.
  auto next = DecodeAll(codec, B({0xC0, 0x05, 0xC0}));
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ(B({0x05}), next[0]);

  Bytes full{0xC0};
  full.insert(full.end(), 8192, 0x22);
  full.push_back(0xC0);
  auto frames = DecodeAll(codec, full);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(8192u, frames[0].size());

  // Cut in the middle of a frame: Reset puts the decoder outside, so the
  // rest of the cut frame is ignored and the next frame comes through.
  DecodeAll(codec, B({0xC0, 0x31, 0x32}));
  codec.Reset();
  // After Reset, 33 34 are ignored. The first C0 opens a frame, C0 C0 gives an empty frame, and 35
  // C0 yields {35}. Without Reset, 31 32 33 34 would have come out as one frame.
  frames = DecodeAll(codec, B({0x33, 0x34, 0xC0, 0xC0, 0x35, 0xC0}));
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(B({0x35}), frames[0]);
}

// ---------------------------------------------------------------- parser drops and recoveries

TEST(DeviceMessageParser, DamageIsDroppedAndTheNextMessageAccepted) {
  // Damage is applied to a (and, for some kinds, c). b is always appended undamaged, so a correct
  // parser accepts at least b.
  const tlemu::Message a = CanFrames(1), b = CanFrames(2), c = CanFrames(3);
  struct Case {
    const char* name;
    tlemu::Damage damage;
    std::vector<uint8_t> expect;  // first payload byte of each accepted message
  };
  const Case cases[] = {
      {"bad check word", tlemu::Damage::BadCheckWord, {2}},
      {"bad crc", tlemu::Damage::BadCrc, {2}},
      {"crc upper bits", tlemu::Damage::CrcUpperBits, {2}},
      {"length 4129", tlemu::Damage::Length4129, {2}},
      {"split over two frames", tlemu::Damage::SplitOverTwoFrames, {1, 2}},
      {"two in one frame", tlemu::Damage::TwoInOneFrame, {1, 3, 2}},
      {"stray END", tlemu::Damage::StrayEnd, {1, 2}},
      {"foreign device type (parser keeps it)", tlemu::Damage::ForeignDeviceType, {1, 2}},
      {"payload byte missing", tlemu::Damage::MissingPayloadByte, {2}},
      {"header byte missing", tlemu::Damage::MissingHeaderByte, {2}},
      {"byte extra", tlemu::Damage::ExtraByte, {2}},
      {"damaged length field", tlemu::Damage::DamagedLength, {2}},
      {"oversized header with its payload", tlemu::Damage::OversizedWithPayload, {2}},
  };
  for (const auto& k : cases) {
    // Damaged prefix followed by one clean b. The expected list gives the surviving messages in
    // arrival order; "two in one frame", for example, keeps a and c from the shared frame, then b.
    Bytes stream = tlemu::BuildDamaged(k.damage, a, c);
    Bytes good = tlemu::SlipEncode(tlemu::Serialize(b));
    stream.insert(stream.end(), good.begin(), good.end());
    auto msgs = ParseStream(stream);
    std::vector<uint8_t> got;
    for (auto& m : msgs) got.push_back(m.payload[0]);
    EXPECT_EQ(k.expect, got) << k.name;
  }
}

// Any single byte of a message's wire form lost, added (a plain byte, an
// END or an ESC) or with one bit flipped, END and escape bytes included:
// the damage costs at most that message, and the two after it arrive.
TEST(DeviceMessageParser, AnySingleByteDamageCostsAtMostItsOwnMessage) {
  // a is damaged in every variant; rest holds b then c, which must always survive.
  const Bytes a = tlemu::SlipEncode(tlemu::Serialize(CanFrames(1)));
  Bytes rest = tlemu::SlipEncode(tlemu::Serialize(CanFrames(2)));
  const Bytes c = tlemu::SlipEncode(tlemu::Serialize(CanFrames(3)));
  rest.insert(rest.end(), c.begin(), c.end());
  std::vector<std::pair<std::string, Bytes>> variants;
  // The loop runs to a.size() inclusive, so a byte can also be inserted after the last one. For an
  // n-byte frame that gives 3(n+1) insertions, n deletions and 8n bit flips.
  for (size_t i = 0; i <= a.size(); ++i) {
    const std::string at = " at " + std::to_string(i);
    for (uint8_t x : {0x55, 0xC0, 0xDB}) {
      Bytes v = a;
      v.insert(v.begin() + i, x);
      variants.push_back({"extra " + std::to_string(x) + at, v});
    }
    // Deletion and bit flips need an existing byte, so the extra pass past the end stops after the
    // insertions.
    if (i == a.size()) break;
    Bytes v = a;
    v.erase(v.begin() + i);
    variants.push_back({"missing" + at, v});
    for (int bit = 0; bit < 8; ++bit) {
      Bytes f = a;
      f[i] ^= static_cast<uint8_t>(1u << bit);
      variants.push_back({"bit " + std::to_string(bit) + " flipped" + at, f});
    }
  }
  for (const auto& v : variants) {
    Bytes stream = v.second;
    stream.insert(stream.end(), rest.begin(), rest.end());
    std::vector<uint8_t> got;
    for (const DeviceMessage& m : ParseStream(stream)) got.push_back(m.payload[0]);
    // a may survive some damage (for example an extra END between frames), so 2 or 3 messages
    // arrive, but the last two must always be b and c in order.
    ASSERT_GE(got.size(), 2u) << v.first;
    EXPECT_LE(got.size(), 3u) << v.first;
    EXPECT_EQ((std::vector<uint8_t>{2, 3}), std::vector<uint8_t>(got.end() - 2, got.end()))
        << v.first;
  }
}

// Every drop is counted by its reason.
TEST(DeviceMessageParser, DropsAreCountedByReason) {
  // Each kind of damage must bump exactly its own drop counter. The other counters stay at zero,
  // and the clean message after it is the one accepted.
  struct Case {
    const char* name;
    tlemu::Damage damage;
    uint64_t checkWord, crc, length, cut;
  } cases[] = {
      {"bad check word", tlemu::Damage::BadCheckWord, 1, 0, 0, 0},
      {"bad crc", tlemu::Damage::BadCrc, 0, 1, 0, 0},
      {"length 4129", tlemu::Damage::Length4129, 0, 0, 1, 0},
      {"payload byte missing", tlemu::Damage::MissingPayloadByte, 0, 0, 0, 1},
      {"oversized header with its payload", tlemu::Damage::OversizedWithPayload, 0, 0, 1, 0},
  };
  // A fresh codec and parser per case, so the counters start at zero.
  for (const auto& c : cases) {
    CSlipCodec codec;
    CMicroADB adb;
    Bytes stream = tlemu::BuildDamaged(c.damage, CanFrames(1));
    Bytes good = tlemu::SlipEncode(tlemu::Serialize(CanFrames(2)));
    stream.insert(stream.end(), good.begin(), good.end());
    int accepted = 0;
    for (const Bytes& f : DecodeAll(codec, stream)) {
      adb.BeginFrame(f.data(), f.size());
      for (uint8_t b : f) accepted += adb.ParseFrameByte(b) ? 1 : 0;
    }
    EXPECT_EQ(1, accepted) << c.name;
    const CMicroADB::ParserDrops d = adb.DropCounts();
    EXPECT_EQ(c.checkWord, d.checkWord) << c.name;
    EXPECT_EQ(c.crc, d.crc) << c.name;
    EXPECT_EQ(c.length, d.length) << c.name;
    EXPECT_EQ(c.cut, d.cut) << c.name;
  }
}

TEST(DeviceMessageParser, LengthLimitsAndEmptyPayloads) {
  // 4128 is accepted.
  tlemu::Message big = tlemu::MakeMessage(tlemu::kTagWrte, 0xA0004, 0, 6, Bytes(4128, 0x5A));
  // A payload of exactly 4128 bytes is accepted, and both length and count report it.
  auto msgs = ParseStream(tlemu::SlipEncode(tlemu::Serialize(big)));
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(4128u, msgs[0].length);
  EXPECT_EQ(4128u, msgs[0].count);

  // Length 0: any crc word is fine when the check word is right.
  tlemu::Message z = tlemu::MakeMessage(tlemu::kTagOkay, 0x1001, 0, 5);
  // The check word is the bitwise NOT of the tag. With length 0 the crc word is not checked, but
  // flipping one bit of the check word gets the same message rejected.
  z.crc = 0xDEADBEEF;
  z.check = ~z.tag;
  EXPECT_EQ(1u, ParseStream(tlemu::SlipEncode(tlemu::Serialize(z, false))).size());
  z.check ^= 1;
  EXPECT_EQ(0u, ParseStream(tlemu::SlipEncode(tlemu::Serialize(z, false))).size());

  // A 4129 header with its would-be payload after it: the rest of the frame
  // is skipped, the parser never stores more than 4128.
  tlemu::Message over = tlemu::MakeMessage(tlemu::kTagWrte, 1, 0, 5);
  // A header claiming 4129 bytes, followed by that many bytes in the same frame. Nothing is
  // accepted, and the next message would start clean.
  over.length = 4129;
  over.check = ~over.tag;
  Bytes raw = tlemu::Serialize(over, false);
  raw.insert(raw.end(), 4129, 0x00);
  EXPECT_EQ(0u, ParseStream(tlemu::SlipEncode(raw)).size());
}

// All three checks return 0 on pass and -1 on fail.
TEST(DeviceMessageParser, CheckFunctions) {
  DeviceMessage m;
  std::memset(&m, 0, sizeof m);
  m.tag = DEVMSG_TAG_OKAY;
  m.check = ~m.tag;
  EXPECT_EQ(0, CMicroADB::CheckHeader(m));
  m.length = 4129;
  // A valid tag and check word still fail CheckHeader once length exceeds 4128.
  EXPECT_EQ(-1, CMicroADB::CheckHeader(m));
  m.check = 0;
  EXPECT_EQ(-1, CMicroADB::CheckMagic(m));
  m.length = 3;
  std::memcpy(m.payload, "abc", 3);
  m.crc = 0xE2B1;
  EXPECT_EQ(0, CMicroADB::CheckCrc(m));
  // The low 16 bits still equal the crc of "abc", but the upper bits must be zero, so the whole
  // 32-bit word is compared.
  m.crc = 0x1E2B1;
  EXPECT_EQ(-1, CMicroADB::CheckCrc(m));
}

// ---------------------------------------------------------------- packing

TEST(PackPassThruMsg, RecordLayout) {
  // out starts as "x", showing that PackPassThruMsg appends. The byte after 19 is 27, which
  // matches the 27 bytes that follow the first five.
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  PassThruMsgDesc d{3, 5, 0x11, 0x40, 0x12345678, 3, 0, data};
  std::string out = "x";
  CUSBTin::PackPassThruMsg(5, 19, d, out);
  Bytes got(out.begin() + 1, out.end());
  // From byte 5 on, the descriptor's second field onward is written as 32-bit little-endian words,
  // and the three data bytes close the record.
  Bytes want = B({0x05, 0x00, 19, 27, 0x00, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x40, 0, 0, 0,
                  0x78, 0x56, 0x34, 0x12, 3, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(want, got);
  PassThruMsgDesc two[2] = {d, d};
  std::string batch;
  CUSBTin::PackPassThruMsgs(5, 19, 2, two, batch);
  // A batch of two is exactly two of these records placed back to back.
  EXPECT_EQ(2 * want.size(), batch.size());
}

// ---------------------------------------------------------------- router

class RouterTest : public ::testing::Test {
 protected:
  // Manual-reset events that start unsignalled, so a set event stays visible until it is reset.
  void SetUp() override {
    for (auto& e : ev) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    for (auto& e : ev) CloseHandle(e);
  }
  // A message with recognisable payload bytes and param64, so each consumer's copy can be checked
  // field by field.
  static RoutedMessage Msg(uint8_t first, uint32_t command = 0x1007) {
    RoutedMessage m;
    std::memset(&m, 0, sizeof m);
    m.tag = DEVMSG_TAG_WRTE;
    m.command = command;
    m.length = m.count = 2;
    m.payload[0] = first;
    m.payload[1] = 0xEE;
    m.param64 = 0x1122334455667788ull;
    return m;
  }
  // A zero-timeout wait polls without blocking. On a manual-reset event it doesn't clear the
  // signal.
  bool Signalled(int i) { return WaitForSingleObject(ev[i], 0) == WAIT_OBJECT_0; }
  HANDLE ev[4];
};

TEST_F(RouterTest, ChannelFiveFansOutToEveryConsumer) {
  CChannelRouter r;
  r.Register(5, &ev[0]);       // CAN channel
  r.Register(5, &ev[1]);       // J1939 channel
  r.Register(0xF002, &ev[2]);  // ECU simulation: also a channel-5 consumer
  r.Register(5, &ev[1]);       // registering twice keeps one registration
  r.Register(6, &ev[3]);
  // Three consumers: ev[0], ev[1] once despite the duplicate, and ev[2] through 0xF002. Channel
  // 6's ev[3] is not counted.
  EXPECT_EQ(3u, r.ConsumerCount(5));

  RoutedMessage m = Msg(7);
  ASSERT_TRUE(r.Push(5, &m));
  // Each consumer gets its own copy, with the trailer zeroed. The second Pop comes back empty, so
  // each copy is handed out once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Signalled(i)) << i;
    RoutedMessage out;
    ASSERT_TRUE(r.Pop(5, &out, &ev[i])) << i;
    EXPECT_EQ(7, out.payload[0]);
    EXPECT_EQ(0xEE, out.payload[1]);
    EXPECT_EQ(0x1122334455667788ull, out.param64);
    EXPECT_EQ(0u, out.trailer[0]);
    EXPECT_EQ(0u, out.trailer[1]);
    EXPECT_FALSE(r.Pop(5, &out, &ev[i]));
  }
  EXPECT_FALSE(Signalled(3));

  // Leaving removes only the caller's own registration.
  EXPECT_TRUE(r.Unregister(5, &ev[1]));
  EXPECT_FALSE(r.Unregister(5, &ev[1]));
  ResetEvent(ev[0]);
  ResetEvent(ev[1]);
  m = Msg(8);
  r.Push(5, &m);
  EXPECT_TRUE(Signalled(0));
  EXPECT_FALSE(Signalled(1));
  RoutedMessage out;
  EXPECT_TRUE(r.Pop(5, &out, &ev[0]));
  EXPECT_TRUE(r.Pop(5, &out, &ev[2]));
  EXPECT_FALSE(r.Pop(5, &out, &ev[1]));
}

TEST_F(RouterTest, UnservedChannelsAndEarlyMessagesAreDropped) {
  CChannelRouter r;
  RoutedMessage m = Msg(1), out;
  // Push reports success even when no one is registered, but nothing is kept for a later
  // registrant.
  EXPECT_TRUE(r.Push(5, &m));  // nobody registered: dropped
  r.Register(5, &ev[0]);
  EXPECT_FALSE(r.Pop(5, &out, &ev[0]));
  // (A registration on channel 3 would stop a debug build:
  // tests/device/router_unserved_test.cpp.)
  r.Register(5, nullptr);
  EXPECT_EQ(1u, r.ConsumerCount(5));
  // Pushes to channel 3 and to 0xF002, neither with a registrant, are accepted. They reach no
  // queue, including the channel-5 one.
  EXPECT_TRUE(r.Push(3, &m));
  EXPECT_TRUE(r.Push(0xF002, &m));
  EXPECT_FALSE(Signalled(1));
  EXPECT_FALSE(r.Pop(3, &out));
  EXPECT_FALSE(r.Pop(0xF002, &out));
  EXPECT_FALSE(r.Pop(5, &out, &ev[0]));
  // A null message or a null output pointer is refused.
  EXPECT_FALSE(r.Push(5, nullptr));
  EXPECT_FALSE(r.Pop(5, nullptr, &ev[0]));
  // Without a consumer pointer the channel's first registrant is meant.
  r.Register(0xF001, &ev[2]);
  r.Push(0xF001, &m);
  EXPECT_TRUE(r.Pop(0xF001, &out));
  EXPECT_EQ(1, out.payload[0]);
}

TEST_F(RouterTest, FullQueueDropsTheOldestAndCountsIt) {
  // Each consumer queue holds 4 messages. Ten pushes leave each consumer with 6..9 and 6 drops.
  // DropCount without a consumer adds both queues: 6 + 6 = 12.
  CChannelRouter r(4);
  r.Register(5, &ev[0]);
  r.Register(5, &ev[1]);
  for (uint8_t i = 0; i < 10; ++i) {
    RoutedMessage m = Msg(i);
    r.Push(5, &m);
  }
  EXPECT_EQ(4u, r.QueuedCount(5, &ev[0]));
  EXPECT_EQ(6u, r.DropCount(5, &ev[0]));
  EXPECT_EQ(12u, r.DropCount(5));
  // The other consumer pops; its queue refills without affecting the first.
  RoutedMessage out;
  // Popping ev[1]'s queue gives the newest four in order and leaves ev[0]'s queue untouched.
  for (uint8_t want = 6; want < 10; ++want) {
    ASSERT_TRUE(r.Pop(5, &out, &ev[1]));
    EXPECT_EQ(want, out.payload[0]);
  }
  EXPECT_EQ(4u, r.QueuedCount(5, &ev[0]));
}

// ---------------------------------------------------------------- hub without a link

TEST(HubWithoutLink, SendsReportFailureAndForeignHandlesAreRefused) {
  // With no link, every send form returns false, whatever its size.
  CUSBTin hub;
  uint8_t p[4] = {1, 2, 3, 4};
  EXPECT_FALSE(hub.SendCommand(100, 0x1003, 0, 5, 4, p));
  EXPECT_FALSE(hub.SendCommandEx(100, 0x1001, 0, 5, 0, 0, 0, nullptr));
  EXPECT_FALSE(hub.SendCommand64(100, 0x2012, 1, -1, 5, 0, nullptr));
  std::vector<uint8_t> big(DEVMSG_MAX_PAYLOAD + 1);
  EXPECT_FALSE(hub.SendCommand(100, 0x2014, 0, 5, static_cast<uint32_t>(big.size()), big.data()));
  EXPECT_FALSE(hub.SendMessage(0, nullptr, 0));
  EXPECT_FALSE(hub.IsLinkOpen());

  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  RoutedMessage out;
  // Only HUB_DEVICE_ESP32S3 is accepted as a device type. Other values are refused both when
  // registering and when popping.
  EXPECT_FALSE(hub.RegisterListener(0xF0010000, 5, &e));
  EXPECT_FALSE(hub.PopDeviceMessage(0xF0030000, 5, &out));
  EXPECT_TRUE(hub.RegisterListener(HUB_DEVICE_ESP32S3, 5, &e));
  EXPECT_FALSE(hub.PopDeviceMessage(HUB_DEVICE_ESP32S3, 5, &out, &e));
  EXPECT_TRUE(hub.UnregisterListener(HUB_DEVICE_ESP32S3, 5, &e));
  // Close succeeds even with no link attached, and Flush on an empty hub leaves nothing to pop.
  EXPECT_TRUE(hub.Close(2000));
  hub.Flush();
  EXPECT_EQ(0u, hub.PopListMessage(&out));
  CloseHandle(e);
}

TEST(HubReceivePath, OnlyTheAdapterDeviceTypeIsRouted) {
  CUSBTin hub;
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(hub.RegisterListener(HUB_DEVICE_ESP32S3, 5, &e));
  tlemu::Message m = CanFrames(9);
  Bytes two = tlemu::Serialize(tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, 5, Bytes{1}));
  Bytes foreign = tlemu::Serialize(m);
  // Byte 22 holds the upper half of the address, so the first message now names another device
  // type.
  foreign[22] = 0x03;  // address 0xF0030005
  Bytes frame = foreign;
  frame.insert(frame.end(), two.begin(), two.end());
  // Both messages go in one client frame. Only the second, of the adapter's type, reaches the
  // listener, and the foreign one is dropped without a trace.
  hub.ProcessClientFrame(SlipFrame(frame.begin(), frame.end()));
  RoutedMessage out;
  ASSERT_TRUE(hub.PopDeviceMessage(HUB_DEVICE_ESP32S3, 5, &out, &e));
  EXPECT_EQ(0xF0020005u, out.address);
  EXPECT_EQ(1, out.payload[0]);
  EXPECT_FALSE(hub.PopDeviceMessage(HUB_DEVICE_ESP32S3, 5, &out, &e));
  CloseHandle(e);
}

// ---------------------------------------------------------------- port names and the USB search

TEST(SerialNames, WindowsNamesAndDevicePaths) {
  using plat::serial::ResolvePortName;
  EXPECT_EQ("/dev/pts/7", ResolvePortName("/dev/pts/7"));
  EXPECT_EQ("/dev/ttyS0", ResolvePortName("COM1"));
  EXPECT_EQ("/dev/ttyS11", ResolvePortName("com12"));
  EXPECT_EQ("/dev/ttyS9", ResolvePortName("\\\\.\\COM10"));
  EXPECT_EQ("/dev/ttyACM0", ResolvePortName("ttyACM0"));
  EXPECT_EQ("/dev/COM0", ResolvePortName("COM0"));
}

namespace {
// The path is put in single quotes for the shell. A failure stops only the calling test.
void MkDirs(const std::string& path) {
  std::string cmd = "mkdir -p '" + path + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
}
// Creates a symbolic link at "at" that points to "target".
void Link(const std::string& target, const std::string& at) { ASSERT_EQ(0, symlink(target.c_str(), at.c_str())); }
}  // namespace

// A small sysfs tree under a temporary root: each class/tty entry's device link leads to an
// interface directory, and the vendor and product files sit in a USB device directory above it.
TEST(SerialSearch, SysfsWalkMatchesVendorAndProductCaseInsensitively) {
  tltest::TempDir t;
  const std::string root = t.path();
  // ttyACM0: CDC interface directly below the USB device 303a:1001.
  MkDirs(root + "/devices/usb1/1-1/1-1:1.0");
  t.write("devices/usb1/1-1/idVendor", "303a\n");
  t.write("devices/usb1/1-1/idProduct", "1001\n");
  // ttyUSB0: a converter port one level further down, 303A:1001 in capitals.
  MkDirs(root + "/devices/usb1/1-2/1-2:1.0/ttyUSB0");
  t.write("devices/usb1/1-2/idVendor", "303A\n");
  t.write("devices/usb1/1-2/idProduct", "1001\n");
  // ttyUSB1: another device.
  MkDirs(root + "/devices/usb1/1-3/1-3:1.0/ttyUSB1");
  t.write("devices/usb1/1-3/idVendor", "1a86\n");
  t.write("devices/usb1/1-3/idProduct", "7523\n");
  // tty0: no device at all; ttyS0: 8250 port without a UART.
  MkDirs(root + "/class/tty/tty0");
  MkDirs(root + "/class/tty/ttyACM0");
  MkDirs(root + "/class/tty/ttyUSB0");
  MkDirs(root + "/class/tty/ttyUSB1");
  MkDirs(root + "/class/tty/ttyS0");
  MkDirs(root + "/devices/platform/serial8250/tty/ttyS0");
  MkDirs(root + "/bus/platform/drivers/serial8250");
  MkDirs(root + "/bus/usb/drivers/cdc_acm");
  Link(root + "/devices/usb1/1-1/1-1:1.0", root + "/class/tty/ttyACM0/device");
  Link(root + "/devices/usb1/1-2/1-2:1.0/ttyUSB0", root + "/class/tty/ttyUSB0/device");
  Link(root + "/devices/usb1/1-3/1-3:1.0/ttyUSB1", root + "/class/tty/ttyUSB1/device");
  Link(root + "/devices/platform/serial8250", root + "/class/tty/ttyS0/device");
  Link(root + "/bus/usb/drivers/cdc_acm", root + "/devices/usb1/1-1/1-1:1.0/driver");
  Link(root + "/bus/usb/drivers/cdc_acm", root + "/devices/usb1/1-2/1-2:1.0/ttyUSB0/driver");
  Link(root + "/bus/platform/drivers/serial8250", root + "/devices/platform/serial8250/driver");
  t.write("class/tty/ttyS0/type", "0\n");

  using plat::serial::FindUsbPortsIn;
  std::vector<std::string> both = {"/dev/ttyACM0", "/dev/ttyUSB0"};
  // ttyACM0 matches through its interface's parent, and ttyUSB0 through a directory one level
  // higher. Vendor matching ignores letter case on both sides.
  EXPECT_EQ(both, FindUsbPortsIn(root, "/dev", "303A", "1001"));
  EXPECT_EQ(both, FindUsbPortsIn(root, "/dev", "303a", "1001"));
  EXPECT_EQ(std::vector<std::string>{"/dev/ttyUSB1"}, FindUsbPortsIn(root, "/dev", "1A86", "7523"));
  EXPECT_TRUE(FindUsbPortsIn(root, "/dev", "303A", "1002").empty());
  // A wrong product id or an unknown vendor gives an empty list, not an error.
  EXPECT_TRUE(FindUsbPortsIn(root, "/dev", "zz", "1001").empty());

  // Listing: ports with a driver; the 8250 port without a UART is left out.
  EXPECT_EQ(both, plat::serial::ListPortsIn(root, "/dev"));
  // With a nonzero type, ttyS0 joins the list: ttyACM0, ttyUSB0 and ttyS0. ttyUSB1 has no driver
  // link and tty0 no device link, so neither is listed.
  t.write("class/tty/ttyS0/type", "4\n");
  EXPECT_EQ(3u, plat::serial::ListPortsIn(root, "/dev").size());
}

TEST(SerialSearch, EnvironmentListReplacesTheSearch) {
  {
    // Entries are trimmed of spaces and empty ones are skipped. FindUsbPorts then returns this
    // list whatever ids it is given.
    tltest::EnvGuard g("TIDELINK_COM_PORTS", " /tmp/a , /tmp/b,,");
    std::vector<std::string> want = {"/tmp/a", "/tmp/b"};
    EXPECT_EQ(want, plat::serial::ComPortsOverride());
    EXPECT_EQ(want, plat::serial::FindUsbPorts("303A", "1001"));
    CUSBTin hub;
    std::vector<std::string> found = {"first"};
    // FindComPorts appends the override to the ports the caller already holds.
    hub.FindComPorts(found, "1234", "5678");
    EXPECT_EQ((std::vector<std::string>{"first", "/tmp/a", "/tmp/b"}), found);
    std::vector<std::string> listed = plat::serial::ListPorts();
    ASSERT_GE(listed.size(), 2u);
    // ListPorts puts the override first.
    EXPECT_EQ("/tmp/a", listed[0]);
  }
  // With the variable cleared, the override list is empty and the sysfs search applies again.
  tltest::EnvGuard g("TIDELINK_COM_PORTS", nullptr);
  EXPECT_TRUE(plat::serial::ComPortsOverride().empty());
}
