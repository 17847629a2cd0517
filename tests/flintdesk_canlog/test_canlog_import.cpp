// CAN log import: a sample log to a text list and to an MF4 file, the
// output path, and failures that must be reported.
#include <cstring>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/FileWriterSupport.h"
#include "../support/TestSupport.h"
#include "CanLogImport.h"
#include "Mf4Reader.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string k256Digits(256, 'A');

// Sample log: accepted and skipped lines of both forms.
const std::string kLog =
    "INFO (17.250): OUT (can0) 123 0102\n"
    "INFO (17.500):OUT(can0)18DAF110 AABBCCDDEEFF00112233\n"
    "INFO (18.001):IN(can0)7E8 0341\n"
    " INFO (18.100):OUT(can0)123 01\n"
    "INFO (18.200):LogCANMsg(can0)123 01\n"
    "DEBUG (18.300):OUT(can0)123 01\n"
    "INFO (18.4):OUT(can0)123 012\n"
    "INFO (x.5):OUT(can0)123 01\n"
    "INFO no parentheses: here\n"
    "INFO (19.000):RX(can0)ZZZ 01\n"
    "INFO (20.250):OUT(can0)100 11\r\n"
    "INFO (21.000):OUT(can0)123 " + k256Digits + "\n"
    "INFO (21.5):OUT(can0)20000000 01\n"
    "\n"
    "INFO (22.000):OUT(can0)7DF 02010D";  // no line end at the end

const std::string kText =
    "17.250 Tx   123 0102\n"
    "17.500 Tx  18DAF110 AABBCCDDEEFF00112233\n"
    "18.001 Rx  7E8 0341\n"
    "18.4 Tx  123 012\n"
    "x.5 Tx  123 01\n"
    "19.000 Rx  ZZZ 01\n"
    "20.250 Tx  100 11\n"
    "21.000 Tx  123 " + k256Digits + "\n"
    "21.5 Tx  20000000 01\n"
    "22.000 Tx  7DF 02010D\n";

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* out = std::getenv("TIDELINK_OUT_DIR");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(0, mkdir(dir.file("APPconfig").c_str(), 0755));
    WriteFile(dir.file("APPconfig/basehdr.mf4"), ReadFile(std::string(out) + "/APPconfig/basehdr.mf4"));
    setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
    ASSERT_EQ(0, mkdir(dir.file("logs.2024").c_str(), 0755));
    log = dir.file("logs.2024/can");
    WriteFile(log, kLog);
  }
  void TearDown() override { unsetenv("TIDELINK_HOST_DIR"); }

  TempDir dir;
  std::string log;
  CCanLogImport import;
};

TEST_F(ImportFixture, TextList) {
  CanLogResult r = import.Convert(log, CCanLogImport::Mode::Text, "");
  ASSERT_TRUE(r.ok) << r.error;
  // The folder's '.' is not the file name's extension.
  EXPECT_EQ(dir.file("logs.2024/can.txt"), r.outputPath);
  EXPECT_EQ(kText, ReadFile(r.outputPath));
  EXPECT_EQ(15u, r.lines);
  EXPECT_EQ(10u, r.converted);
  EXPECT_EQ(kLog, ReadFile(log));

  // A second conversion replaces the earlier list.
  WriteFile(log, "INFO (1.5):IN(can1)321 FF\n");
  r = import.Convert(log, CCanLogImport::Mode::Text, "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ("1.5 Rx  321 FF\n", ReadFile(r.outputPath));
}

TEST_F(ImportFixture, Mf4File) {
  CanLogResult r = import.Convert(log, CCanLogImport::Mode::Mf4, "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dir.file("logs.2024/can.mf4"), r.outputPath);
  EXPECT_EQ(4u, r.converted);
  mf4test::File f;
  mf4test::Reader reader(ReadFile(r.outputPath));
  ASSERT_TRUE(reader.Read(f)) << reader.error();
  EXPECT_EQ("MDF     ", f.idFile);
  struct Want {
    double time;
    uint64_t id;
    const char* bytes;
  };
  // Whole seconds are kept: the times rise as in the log.
  const Want want[] = {
      {17.5, 0x18DAF110, "AABBCCDDEEFF00112233"},
      {18.001, 0x7E8, "0341"},
      {20.25, 0x100, "11"},
      {22.0, 0x7DF, "02010D"},
  };
  ASSERT_EQ(4u, f.frames.size());
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(want[i].time, f.frames[i].time);
    EXPECT_EQ(want[i].id, f.frames[i].id);
    std::string hex;
    for (uint8_t b : f.frames[i].full) {
      char t[3];
      snprintf(t, sizeof t, "%02X", b);
      hex += t;
    }
    EXPECT_EQ(want[i].bytes, hex);
    EXPECT_EQ(std::string(want[i].bytes).size() / 2, f.frames[i].dataLength);
  }
}

TEST(CanLogLines, Mf4LineTable) {
  struct Case {
    const char* line;
    bool ok;
    double time;
    uint32_t id;
    bool tx;
    uint32_t length;
  };
  const Case cases[] = {
      {"INFO (17.250):OUT(can0)123 0102", true, 17.25, 0x123, true, 2},
      {"INFO (17.250): OUT (can0) 123 0102", false, 0, 0, false, 0},  // seven words
      {"INFO (3):in(x)1FFFFFFF 00", true, 3.0, 0x1FFFFFFF, false, 1},
      {"INFO (.5):OUT(x)1 00", true, 0.5, 1, true, 1},
      {"INFO (1.):OUT(x)1 00", true, 1.0, 1, true, 1},
      {"INFO ( 2.5 ):OUT(x)1 00", true, 2.5, 1, true, 1},
      {"INFO (.):OUT(x)1 00", false, 0, 0, false, 0},
      {"INFO (1.2.3):OUT(x)1 00", false, 0, 0, false, 0},
      {"INFO (-1):OUT(x)1 00", false, 0, 0, false, 0},
      {"INFO (1):OUT(x)1 ", false, 0, 0, false, 0},       // no data
      {"INFO (1):OUT(x)1 0G", false, 0, 0, false, 0},     // not hexadecimal
      {"INFO (1):OUT(x)123456789 00", false, 0, 0, false, 0},
      {"INFO (1):OUT(x) 00", false, 0, 0, false, 0},      // five words
      {"INFO )1(:OUT(x)1 00", false, 0, 0, false, 0},     // ')' before '('
      {"INFO (1)OUT(x)1 00", false, 0, 0, false, 0},      // no ':'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CanLogFrame f;
    ASSERT_EQ(c.ok, CCanLogImport::ParseMf4Line(c.line, strlen(c.line), f));
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(c.time, f.time);
    EXPECT_EQ(c.id, f.id);
    EXPECT_EQ(c.tx, f.tx);
    EXPECT_EQ(c.length, f.length);
  }
  // 254 digits are the most a frame can hold.
  const std::string longest = "INFO (1):OUT(x)1 " + std::string(254, '5');
  CanLogFrame f;
  ASSERT_TRUE(CCanLogImport::ParseMf4Line(longest.data(), longest.size(), f));
  EXPECT_EQ(127u, f.length);
  EXPECT_EQ(0x55, f.data[126]);
}

TEST(CanLogPaths, DerivedFromTheFileName) {
  struct Case {
    const char* input;
    CCanLogImport::Mode mode;
    const char* output;  // nullptr: no output path
  };
  const Case cases[] = {
      {"/d/x.log", CCanLogImport::Mode::Text, "/d/x.txt"},
      {"/d/x.tar.log", CCanLogImport::Mode::Mf4, "/d/x.tar.mf4"},
      {"/d.dir/x", CCanLogImport::Mode::Text, "/d.dir/x.txt"},
      {"/d/.hidden", CCanLogImport::Mode::Mf4, "/d/.hidden.mf4"},
      {"rel.log", CCanLogImport::Mode::Text, "rel.txt"},
      {"C:\\logs.v2\\can", CCanLogImport::Mode::Text, "C:\\logs.v2\\can.txt"},
      {"/d/", CCanLogImport::Mode::Text, nullptr},
      {"", CCanLogImport::Mode::Text, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    ASSERT_EQ(c.output != nullptr, CCanLogImport::DeriveOutputPath(c.input, c.mode, out));
    if (c.output) {
      EXPECT_EQ(c.output, out);
    }
  }
}

// Conversions that cannot be done are reported, and the input survives.
TEST_F(ImportFixture, FailuresAreReported) {
  const std::string txtLog = dir.file("recorded.txt");
  WriteFile(txtLog, kLog);
  symlink(log.c_str(), dir.file("alias.mf4").c_str());
  struct Case {
    const char* what;
    std::string input;
    CCanLogImport::Mode mode;
    std::string output;
  };
  const Case cases[] = {
      {"input missing", dir.file("none.log"), CCanLogImport::Mode::Text, ""},
      {"input is a folder", dir.file("logs.2024"), CCanLogImport::Mode::Mf4, dir.file("x.mf4")},
      {"derived output is the input", txtLog, CCanLogImport::Mode::Text, ""},
      {"given output is the input", log, CCanLogImport::Mode::Mf4, log},
      {"output links to the input", log, CCanLogImport::Mode::Mf4, dir.file("alias.mf4")},
      {"output folder missing", log, CCanLogImport::Mode::Text, dir.file("no/out.txt")},
      {"MF4 output folder missing", log, CCanLogImport::Mode::Mf4, dir.file("no/out.mf4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanLogResult r = import.Convert(c.input, c.mode, c.output);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_NE(std::string::npos, CCanLogImport::FailureText(r).find(r.error));
  }
  EXPECT_EQ(kLog, ReadFile(txtLog));
  EXPECT_EQ(kLog, ReadFile(log));
  EXPECT_FALSE(FileExists(dir.file("x.mf4")));

  // Without the header template no MF4 file is written.
  unlink(dir.file("APPconfig/basehdr.mf4").c_str());
  CanLogResult r = import.Convert(log, CCanLogImport::Mode::Mf4, "");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(std::string::npos, r.error.find("template"));
  EXPECT_FALSE(FileExists(dir.file("logs.2024/can.mf4")));
}

// Times are read exactly: the same double as strtod, bit for bit.
TEST(CanLogLines, TimesAreReadExactly) {
  const char* texts[] = {"0.750", "0.1", "0.3", "17.250", "0.0001", "123456.789012",
                         "9007199254740993", "1.", ".5", "0.123456789012345678901234567890",
                         "3", "86399.999999", "0.7", "2.675"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    double got = -1;
    ASSERT_TRUE(CCanLogImport::ParseTimeText(t, strlen(t), got));
    const double want = std::strtod(t, nullptr);
    uint64_t a, b;
    std::memcpy(&a, &got, 8);
    std::memcpy(&b, &want, 8);
    EXPECT_EQ(b, a);
  }
}

// An import writes only its own output, under the file writer's one link
// policy in both modes.
TEST_F(ImportFixture, OutputIsOnlyItsOwn) {
  ASSERT_TRUE(fwtest::IsRoot());
  const std::string theirs = dir.file("theirs");
  const std::string mine = dir.file("mine");
  for (CCanLogImport::Mode mode : {CCanLogImport::Mode::Text, CCanLogImport::Mode::Mf4}) {
    const std::string ext = mode == CCanLogImport::Mode::Text ? ".txt" : ".mf4";
    SCOPED_TRACE(ext);
    const std::string out = dir.file("logs.2024/can" + ext);
    // A link to another user's file: refused, the file unchanged.
    WriteFile(theirs, "their data");
    ASSERT_EQ(0, chown(theirs.c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
    ASSERT_EQ(0, symlink(theirs.c_str(), out.c_str()));
    CanLogResult r = import.Convert(log, mode, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("their data", ReadFile(theirs));
    struct stat st {};
    ASSERT_EQ(0, lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(out.c_str());
    // A link to a file of our own: the same in both modes, the link stays.
    WriteFile(mine, "old");
    ASSERT_EQ(0, symlink(mine.c_str(), out.c_str()));
    r = import.Convert(log, mode, "");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_NE("old", ReadFile(mine));
    ASSERT_EQ(0, lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(out.c_str());
    // An empty folder at the output path stays.
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    r = import.Convert(log, mode, "");
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(0, lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(out.c_str());
    EXPECT_FALSE(fwtest::HasTemporary(dir.file("logs.2024")));
  }

  // A log whose output would be the MF4 template: refused, the template
  // whole, and later imports still work.
  const std::string tpl = dir.file("APPconfig/basehdr.mf4");
  const std::string tplBytes = ReadFile(tpl);
  const std::string trap = dir.file("APPconfig/basehdr.log");
  WriteFile(trap, kLog);
  CanLogResult r = import.Convert(trap, CCanLogImport::Mode::Mf4, "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(tplBytes, ReadFile(tpl));
  r = import.Convert(log, CCanLogImport::Mode::Mf4, "");
  EXPECT_TRUE(r.ok) << r.error;

  // The output keeps no more permissions than its input.
  ASSERT_EQ(0, chmod(log.c_str(), 0600));
  for (CCanLogImport::Mode mode : {CCanLogImport::Mode::Text, CCanLogImport::Mode::Mf4}) {
    unlink(dir.file("logs.2024/can.txt").c_str());
    unlink(dir.file("logs.2024/can.mf4").c_str());
    r = import.Convert(log, mode, "");
    ASSERT_TRUE(r.ok) << r.error;
    struct stat st {};
    ASSERT_EQ(0, stat(r.outputPath.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << r.outputPath;
  }
}

// A full disk: no output left (not even an empty one), and the count is of
// lines actually written.
TEST_F(ImportFixture, FullDiskLeavesNoOutput) {
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "INFO (1.5):OUT(can0)123 0102030405060708\n";
  WriteFile(log, big);
  for (CCanLogImport::Mode mode : {CCanLogImport::Mode::Text, CCanLogImport::Mode::Mf4}) {
    CanLogResult r;
    {
      fwtest::FileSizeLimit limit(big.size() / 4);
      r = import.Convert(log, mode, "");
    }
    SCOPED_TRACE(r.outputPath);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(FileExists(r.outputPath));
    EXPECT_LT(r.converted, 60000u);
    // Each text line is 31 bytes, each frame 44 bytes: no more counted than fit.
    EXPECT_LE(r.converted * 31, big.size() / 4);
    EXPECT_NE(std::string::npos, r.error.find(std::to_string(r.converted)));
    EXPECT_FALSE(fwtest::HasTemporary(dir.file("logs.2024")));
  }
}

}  // namespace
