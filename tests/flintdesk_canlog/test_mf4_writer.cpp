// The MF4 writer against the tests' own structural reader, and byte for
// byte against the worked example of the MDF 4.1 CAN layout.
#include <filesystem>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/TestSupport.h"
#include "Mf4Logger.h"
#include "Mf4Reader.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each byte becomes two uppercase hex digits, high nibble first, so {0x01, 0xAA} gives "01AA";
// comparing such strings makes a failing byte comparison print readably.
std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) s += std::string{d[b >> 4], d[b & 15]};
  return s;
}

// Keeps only hex digits, so the spaces and line breaks of an expected text are ignored, then reads
// them in pairs; an odd trailing digit is dropped by the i + 1 bound.
std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Little-endian read of eight bytes at `at`: bytes 18 00 00 00 00 00 00 00 give 24. There is no
// bounds check, so at + 8 must not exceed b.size().
uint64_t U64At(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

// A program folder with the built template in APPconfig/.
class Mf4Fixture : public ::testing::Test {
 protected:
  // The template built into TIDELINK_OUT_DIR is copied into the temporary folder's APPconfig, and
  // TIDELINK_HOST_DIR points the logger at that folder, so a test may damage or remove its copy
  // without touching the build output.
  void SetUp() override {
    const char* out = std::getenv("TIDELINK_OUT_DIR");
    ASSERT_NE(out, nullptr);
    templateBytes = ReadFile(std::string(out) + "/APPconfig/basehdr.mf4");
    ASSERT_GT(templateBytes.size(), 64u);
    ASSERT_EQ(0, mkdir(dir.file("APPconfig").c_str(), 0755));
    WriteFile(dir.file("APPconfig/basehdr.mf4"), templateBytes);
    setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
  }
  // Unset so that a later test does not inherit this test's folder.
  void TearDown() override { unsetenv("TIDELINK_HOST_DIR"); }

  // EXPECT rather than ASSERT: a read failure is reported with the reader's message, and the test
  // goes on with whatever the reader filled in.
  mf4test::File ReadBack(const std::string& path) {
    mf4test::File f;
    mf4test::Reader r(ReadFile(path));
    EXPECT_TRUE(r.Read(f)) << r.error();
    return f;
  }

  TempDir dir;
  std::string templateBytes;
};

// The worked example: 0x123 01 02 at 0.25 s, 0x18DAF110 AA at 1.5 s.
TEST_F(Mf4Fixture, WorkedExampleRecordsAndFinalisation) {
  const std::string path = dir.file("ex.mf4");
  {
    CMf4Logger w;
    ASSERT_TRUE(w.NewFile(path)) << w.LastError();
    const uint8_t a[] = {0x01, 0x02}, b[] = {0xAA};
    ASSERT_TRUE(w.WriteCanFrame(0.25, 0.25, true, 0x123, 1, 2, a));
    ASSERT_TRUE(w.WriteCanFrame(1.5, 1.5, false, 0x18DAF110, 0, 1, b));
    ASSERT_TRUE(w.ReleaseFile());
  }
  const std::string file = ReadFile(path);
  const size_t n = templateBytes.size();
  // Each CAN record is 1 identifier byte plus 30 data bytes, and each payload record is 1
  // identifier byte, a 4-byte length and the payload, so the two frames add 31 + 7 + 31 + 6 = 75
  // bytes.
  ASSERT_EQ(n + 75, file.size());
  // In the first record, 8D 04 00 00 read little-endian is 0x48D: its low 2 bits give bus channel
  // 1, and 0x48D >> 2 gives ID 0x123. The next byte, 04, holds DataLength 2 in bits 1-7, and 08
  // holds DLC 2 in bits 2-5. D0 3F ends the double 0.25 and F8 3F the double 1.5. The second
  // record's offset field, 06, points just past the first payload record's 4 + 2 bytes.
  const std::vector<uint8_t> expected = Unhex(
      "01 00 00 00 00 00 00 D0 3F 8D 04 00 00 04 08 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "02 02 00 00 00 01 02"
      "01 00 00 00 00 00 00 F8 3F 41 C4 6B 63 02 04 AA 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00"
      "02 01 00 00 00 AA");
  EXPECT_EQ(Hex(expected), Hex(std::vector<uint8_t>(file.begin() + long(n), file.end())));
  // Everything before the records is the template but the patched fields.
  EXPECT_EQ("MDF     ", file.substr(0, 8));
  // Bytes 60 and 61 hold the unfinalised flags, 0x25 in the template; finalising clears them.
  EXPECT_EQ(0, file[60] | file[61]);

  mf4test::File f = ReadBack(path);
  // The data block's 24-byte header stays where the template put it, at its end, and its length
  // grows from 24 to 24 + 75 = 99.
  EXPECT_EQ(n - 24, f.dtAt);
  EXPECT_EQ(99u, f.dtLength);
  ASSERT_EQ(2u, f.groups.size());
  EXPECT_EQ(2u, f.groups[0].cycles);
  EXPECT_EQ(0x0002, f.groups[0].flags);
  EXPECT_EQ(30u, f.groups[0].dataBytes);
  EXPECT_EQ(2u, f.groups[1].cycles);
  // Only payload bytes count here, 2 + 1; the 4-byte length prefixes do not.
  EXPECT_EQ(3u, f.groups[1].dataBytes);
  EXPECT_EQ("CAN1", f.groups[0].sourceName);
  EXPECT_EQ(2, f.groups[0].sourceType);
  EXPECT_EQ(2, f.groups[0].busType);
  ASSERT_EQ(2u, f.frames.size());
  EXPECT_DOUBLE_EQ(0.25, f.frames[0].time);
  EXPECT_EQ(0x123u, f.frames[0].id);
  EXPECT_EQ(1u, f.frames[0].busChannel);
  EXPECT_EQ(2u, f.frames[0].dataLength);
  EXPECT_EQ(2u, f.frames[0].dlc);
  EXPECT_EQ("0102000000000000", Hex(f.frames[0].bytes8));
  EXPECT_EQ("0102", Hex(f.frames[0].full));
  EXPECT_DOUBLE_EQ(1.5, f.frames[1].time);
  EXPECT_EQ(0x18DAF110u, f.frames[1].id);
  EXPECT_EQ("AA", Hex(f.frames[1].full));
  EXPECT_EQ(0u, f.frames[1].ide);
  EXPECT_EQ(0u, f.frames[1].dir);
}

// The template as shipped: every block the reader reaches is sound, the
// channels are the bus-logging set, and it is an unfinalised empty file.
TEST_F(Mf4Fixture, TemplateDescribesTheRecords) {
  mf4test::File f;
  mf4test::Reader r(templateBytes);
  ASSERT_TRUE(r.Read(f)) << r.error();
  EXPECT_EQ("UnFinMF ", f.idFile);
  EXPECT_EQ("4.10    ", f.version);
  EXPECT_EQ(410, f.idVer);
  EXPECT_EQ(0x0025, f.unfinFlags);
  EXPECT_EQ(0, f.customFlags);
  EXPECT_EQ(24u, f.dtLength);
  // Records are appended right after the template, so the empty data block has to end the file.
  EXPECT_EQ(templateBytes.size(), f.dtAt + 24) << "the data block must be the last block";
  EXPECT_NE(std::string::npos, f.fhComment.find("<FHcomment"));
  ASSERT_EQ(2u, f.groups.size());
  const mf4test::Group& g = f.groups[0];
  EXPECT_EQ(1u, g.recordId);
  EXPECT_EQ('.', g.separator);
  EXPECT_EQ(2u, f.groups[1].recordId);
  EXPECT_EQ(0x0001, f.groups[1].flags);
  struct Want {
    const char* name;
    uint8_t type, dataType;
    uint32_t byte;
    uint8_t bit;
    uint32_t bits;
  };
  // This is the layout the worked example encodes. ID takes bits 2-30 of the 32-bit word at byte
  // 8, and IDE takes its bit 31. DataLength has 7 bits, so 127 is the longest payload.
  // DataBytesFull is a 64-bit offset into the second group's records.
  const Want want[] = {
      {"Timestamp", 2, 4, 0, 0, 64},
      {"CAN_DataFrame.BusChannel", 0, 0, 8, 0, 2},
      {"CAN_DataFrame.ID", 0, 0, 8, 2, 29},
      {"CAN_DataFrame.IDE", 0, 0, 11, 7, 1},
      {"CAN_DataFrame.Dir", 0, 0, 12, 0, 1},
      {"CAN_DataFrame.DataLength", 0, 0, 12, 1, 7},
      {"CAN_DataFrame.DLC", 0, 0, 13, 2, 4},
      {"CAN_DataFrame.DataBytes", 0, 10, 14, 0, 64},
      {"CAN_DataFrame.DataBytesFull", 1, 10, 22, 0, 64},
  };
  ASSERT_EQ(9u, g.channels.size());
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(want[i].name, g.channels[i].name);
    EXPECT_EQ(want[i].type, g.channels[i].type);
    EXPECT_EQ(want[i].dataType, g.channels[i].dataType);
    EXPECT_EQ(want[i].byte, g.channels[i].byteOffset);
    EXPECT_EQ(want[i].bit, g.channels[i].bitOffset);
    EXPECT_EQ(want[i].bits, g.channels[i].bitCount);
    EXPECT_EQ(i == 0 ? 0u : 0x400u, g.channels[i].flags);
  }
  EXPECT_EQ("s", g.channels[0].unit);
  EXPECT_EQ(1, g.channels[0].sync);
}

// Frames of every length the records can describe, long ones included,
// and a 0-byte frame in the middle: all read back, offsets and totals exact.
TEST_F(Mf4Fixture, LongAndEmptyFramesReadBack) {
  const std::string path = dir.file("long.mf4");
  std::vector<std::vector<uint8_t>> payloads;
  // The lengths fill the fixed 8-byte field exactly, exceed it (12, 64), reach the 7-bit maximum
  // of 127, or are zero or one. Each byte is i * 7 + L cut to 8 bits, so no two payloads are
  // alike.
  for (uint32_t L : {8u, 12u, 0u, 64u, 127u, 1u}) {
    std::vector<uint8_t> p(L);
    for (uint32_t i = 0; i < L; ++i) p[i] = uint8_t(i * 7 + L);
    payloads.push_back(p);
  }
  CMf4Logger w;
  ASSERT_TRUE(w.NewFile(path));
  for (size_t i = 0; i < payloads.size(); ++i)
    ASSERT_TRUE(w.WriteCanFrame(10.0 + i, 0, false, 0x1FFFFFFF - uint32_t(i), 0, uint32_t(payloads[i].size()),
                                payloads[i].data()));
  // A length of 128 needs an eighth bit in the 7-bit DataLength field, so the write is refused,
  // and nothing from it is expected in the file.
  EXPECT_FALSE(w.WriteCanFrame(20.0, 0, false, 1, 0, 128, payloads[4].data())) << "128 bytes do not fit";
  ASSERT_TRUE(w.ReleaseFile());
  mf4test::File f = ReadBack(path);
  ASSERT_EQ(payloads.size(), f.frames.size());
  uint64_t total = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(10.0 + i, f.frames[i].time);
    EXPECT_EQ(0x1FFFFFFFu - i, f.frames[i].id);
    // The masks match the field widths: 127 keeps DataLength 127, while DLC holds only 4 bits, so
    // 12 stays 12, 64 reads 0 and 127 reads 15.
    EXPECT_EQ(payloads[i].size() & 0x7F, f.frames[i].dataLength);
    EXPECT_EQ(payloads[i].size() & 0x0F, f.frames[i].dlc);
    EXPECT_EQ(Hex(payloads[i]), Hex(f.frames[i].full));
    // The fixed DataBytes field carries the first eight bytes, zero-padded when shorter, so a
    // 0-byte frame reads as sixteen zero digits in hex.
    std::vector<uint8_t> first8(payloads[i].begin(), payloads[i].begin() + long(std::min<size_t>(8, payloads[i].size())));
    first8.resize(8, 0);
    EXPECT_EQ(Hex(first8), Hex(f.frames[i].bytes8));
    total += payloads[i].size();
  }
  EXPECT_EQ(total, f.groups[1].dataBytes);
}

// While frames are appended the new file (the file writer's temporary file
// beside the path; the path itself appears only at release) is a valid
// unfinalised file; the records reach it in pieces, so a large recording
// does not sit in memory.
TEST_F(Mf4Fixture, UnfinalisedWhileWriting) {
  const std::string path = dir.file("open.mf4");
  CMf4Logger w;
  ASSERT_TRUE(w.NewFile(path));
  const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each frame takes 31 bytes in the CAN group and 1 + 4 + 8 = 13 in the payload group, 44 in all,
  // so 40000 frames come to 1,760,000 bytes, well over the 1,000,000 checked below before release.
  for (int i = 0; i < 40000; ++i) ASSERT_TRUE(w.WriteCanFrame(i * 0.001, 0, true, 0x100, 0, 8, d));
  EXPECT_FALSE(FileExists(path)) << "the output appears only when it is complete";
  std::string temp;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 is a prefix test: the temporary file's name starts with
    // ".open.mf4.tmp".
    if (e.path().filename().string().rfind(".open.mf4.tmp", 0) == 0) temp = e.path().string();
  }
  ASSERT_FALSE(temp.empty());
  std::string during = ReadFile(temp);
  EXPECT_EQ("UnFinMF ", during.substr(0, 8));
  EXPECT_EQ(0x25, uint8_t(during[60]));
  EXPECT_GT(during.size(), templateBytes.size() + 1000000) << "records are written as they come";
  // The DT header starts 24 bytes before the template's end, and its length field sits 8 bytes
  // into it; a value still at 24 shows that the length is written only at release.
  EXPECT_EQ(24u, U64At(during, templateBytes.size() - 24 + 8)) << "DT length patched only at release";
  ASSERT_TRUE(w.ReleaseFile());
  mf4test::File f = ReadBack(path);
  EXPECT_EQ("MDF     ", f.idFile);
  EXPECT_EQ(0, f.unfinFlags);
  EXPECT_EQ(40000u, f.frames.size());
  EXPECT_EQ(24u + 40000u * 44u, f.dtLength);
}

// Failures are reported: no template, a template that does not describe
// the records, an output that cannot be created.
TEST_F(Mf4Fixture, FailuresAreReported) {
  struct Case {
    const char* what;
    std::string templ;  // "" removes the template
    std::string out;
  };
  // Each damaged copy changes one thing. One changes the first byte of the DT identifier. The
  // other changes, at 64 + 24, the first link of the header block that follows the 64-byte
  // identification block, set to all ones so that it points past the file.
  std::string badDt = templateBytes;
  badDt[badDt.size() - 24] = 'X';  // the data block's identifier
  std::string badLink = templateBytes;
  for (int i = 0; i < 8; ++i) badLink[64 + 24 + i] = char(0xFF);  // header's data-group link
  const Case cases[] = {
      {"missing template", "", dir.file("a.mf4")},
      {"truncated template", templateBytes.substr(0, 200), dir.file("b.mf4")},
      {"data block not DT", badDt, dir.file("c.mf4")},
      {"link outside the file", badLink, dir.file("d.mf4")},
      {"template followed by bytes", templateBytes + std::string(8, '\0'), dir.file("e.mf4")},
      {"output folder missing", templateBytes, dir.file("nofolder/f.mf4")},
  };
  // The cases share one template path: the missing-template case deletes it, and the next case
  // writes it back. Each case uses a fresh logger, which must fail, give a reason and leave no
  // output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.templ.empty()) unlink(dir.file("APPconfig/basehdr.mf4").c_str());
    else WriteFile(dir.file("APPconfig/basehdr.mf4"), c.templ);
    CMf4Logger w;
    EXPECT_FALSE(w.NewFile(c.out));
    EXPECT_FALSE(w.LastError().empty());
    EXPECT_FALSE(testsupport::FileExists(c.out));
  }
}

// Without NewFile the first frame starts a time-stamped file in MF4Db.
TEST_F(Mf4Fixture, FirstFrameStartsAFileInTheMf4Folder) {
  CMf4Logger w;
  // The folder follows TIDELINK_HOST_DIR, as set in SetUp.
  EXPECT_EQ(dir.file("MF4Db"), w.Mf4Folder());
  const uint8_t d[1] = {0x55};
  ASSERT_TRUE(w.WriteCanFrame(1, 1, true, 0x7E8, 0, 1, d));
  ASSERT_EQ('_', w.FileName()[0]);
  ASSERT_TRUE(w.ReleaseFile());
  // The logger chose the name, so the file is read back from MF4Db under the name it reports.
  mf4test::File f = ReadBack(dir.file("MF4Db/" + w.FileName()));
  ASSERT_EQ(1u, f.frames.size());
  EXPECT_EQ(0x7E8u, f.frames[0].id);
}

}  // namespace
