// File logger: configuration from the registry store and the record format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/FileWriterSupport.h"
#include "common/FileLogMsg.h"
#include "test_support.h"

namespace {

using testsupport::ReadFile;

// No registry store unless a test writes one.
const bool kNoStore = [] {
  // Runs during static initialization, before any test body starts. The process id in the name
  // keeps separate test processes from pointing at one path.
  std::string path = "/tmp/tl_log_test_absent_" + std::to_string(getpid()) + ".reg";
  setenv("TIDELINK_REGISTRY", path.c_str(), 1);
  return true;
}();

// Each test gets its own temporary folder. The registry store and the log file both live in it, so
// no test sees another's log.
class FileLogMsgTest : public ::testing::Test {
 protected:
  // The values land after kLibraryKeyLine, under the key the logger reads its settings from. Each
  // call writes the whole store again, so a second Configure in one test replaces the first.
  void Configure(const std::string& values) {
    testsupport::WriteRegistry(dir_.file("store.reg"), std::string(testsupport::kLibraryKeyLine) + "\n" + values);
  }
  // Turns logging on and points Logfile2534 at this test's log. Call it before constructing a
  // CFileLogMsg, because a logger built first would not see these values.
  void Enable() { Configure("\"Enablelog\"=dword:00000001\n\"Logfile2534\"=\"" + logPath() + "\"\n"); }
  std::string logPath() const { return dir_.file("j2534_API.log"); }

  // The records of the log file: each must be CR LF, line, CR LF.
  std::vector<std::string> Records() {
    std::string content = ReadFile(logPath());
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < content.size()) {
      EXPECT_EQ(content.compare(pos, 2, "\r\n"), 0) << "record does not start with CR LF";
      size_t end = content.find("\r\n", pos + 2);
      EXPECT_NE(end, std::string::npos) << "record does not end with CR LF";
      if (end == std::string::npos) break;
      lines.push_back(content.substr(pos + 2, end - pos - 2));
      pos = end + 2;
    }
    return lines;
  }

  testsupport::TempDir dir_;
};

// An INFO line: the prefix of fixed shape, then the message.
const std::string kInfoPrefix = "INFO ####-##-##:,##:##:##:###  \t ,";

// Checks only the first kInfoPrefix.size() characters against the shape and returns everything
// after them as the message. On a false result, *message is left untouched.
bool IsInfoLine(const std::string& line, std::string* message) {
  if (line.size() < kInfoPrefix.size() ||
      !testsupport::MatchesShape(line.substr(0, kInfoPrefix.size()), kInfoPrefix))
    return false;
  *message = line.substr(kInfoPrefix.size());
  return true;
}

// A default logger's mask is LEVEL_INFO. The init line comes first and starts with "Default ". The
// formatted message follows, with %X of 0 printed as "0".
TEST_F(FileLogMsgTest, InitLineAndInfoRecordFormat) {
  Enable();
  CFileLogMsg log;
  EXPECT_EQ(log.GetMask(), CFileLogMsg::LEVEL_INFO);
  log.WriteInitLine();
  log.Log(CFileLogMsg::LEVEL_INFO, "PassThruOpen; %s(0x%X)", "STATUS_NOERROR", 0);
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Default ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Log Init :(Build Date:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Fw Version <1.0.0.0>"), std::string::npos) << lines[0];
  std::string message;
  ASSERT_TRUE(IsInfoLine(lines[1], &message)) << lines[1];
  EXPECT_EQ(message, "PassThruOpen; STATUS_NOERROR(0x0)");
}

// Six calls give exactly three records. Level 3 writes a record starting with "Default ". One more
// "Default " record comes from the other calls. A null message is logged as fixed text at INFO.
// The remaining calls write nothing.
TEST_F(FileLogMsgTest, LevelsAgainstTheLibraryMask) {
  Enable();
  CFileLogMsg log;
  log.Log(CFileLogMsg::LEVEL_WARNING, "warning");
  log.Log(CFileLogMsg::LEVEL_DEBUG, "debug");
  log.Log(CFileLogMsg::LEVEL_NONE, "none");
  log.Log(3, "three");
  log.Log(0, "zero");
  log.Log(CFileLogMsg::LEVEL_INFO, nullptr);
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Default ", 0), 0u);
  EXPECT_NE(lines[0].find(",three"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("Default ", 0), 0u);
  std::string message;
  ASSERT_TRUE(IsInfoLine(lines[2], &message)) << lines[2];
  EXPECT_EQ(message, "A NULL message is sent for logging.");
}

// The outside text goes in only as a %s argument, so "%n" and the other conversions in it reach
// the file as literal characters.
TEST_F(FileLogMsgTest, OutsideTextIsNeverAFormat) {
  Enable();
  CFileLogMsg log;
  const std::string outside = "%s%s%n%x";
  log.Log(CFileLogMsg::LEVEL_INFO, "%s", outside.c_str());
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 1u);
  std::string message;
  ASSERT_TRUE(IsInfoLine(lines[0], &message)) << lines[0];
  EXPECT_EQ(message, outside);
}

// 20000 characters are cut so that the whole record line is kLineSize - 1 characters. It still
// ends in message text. The next record after it is unharmed.
TEST_F(FileLogMsgTest, LongMessageIsCutToTheBuffer) {
  Enable();
  CFileLogMsg log;
  const std::string big(20000, 'x');
  log.Log(CFileLogMsg::LEVEL_INFO, "%s", big.c_str());
  log.Log(CFileLogMsg::LEVEL_INFO, "after");
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), CFileLogMsg::kLineSize - 1);
  EXPECT_EQ(lines[0].back(), 'x');
  EXPECT_NE(lines[1].find(",after"), std::string::npos);
}

// A record already in the file is kept. Two loggers, one after the other, each append rather than
// truncate, giving "earlier", then "one", then "two".
TEST_F(FileLogMsgTest, RecordsAreAppended) {
  testsupport::WriteFile(logPath(), "\r\nearlier\r\n");
  Enable();
  {
    CFileLogMsg log;
    log.Log(CFileLogMsg::LEVEL_INFO, "one");
  }
  CFileLogMsg again;
  again.Log(CFileLogMsg::LEVEL_INFO, "two");
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
}

// With Enablelog set to 0 or missing, the mask is 0 and no file is created. This holds even for
// WriteInitLine and for level 7.
TEST_F(FileLogMsgTest, DisabledLoggingCreatesNothing) {
  Configure("\"Enablelog\"=dword:00000000\n\"Logfile2534\"=\"" + logPath() + "\"\n");
  CFileLogMsg off;
  off.WriteInitLine();
  off.Log(CFileLogMsg::LEVEL_INFO, "x");
  off.Log(7, "x");
  EXPECT_EQ(off.GetMask(), 0u);
  EXPECT_FALSE(testsupport::FileExists(logPath()));

  Configure("\"Logfile2534\"=\"" + logPath() + "\"\n");  // no Enablelog
  CFileLogMsg missing;
  missing.WriteInitLine();
  EXPECT_FALSE(testsupport::FileExists(logPath()));
}

// When the log's folder does not exist, the mask falls to 0, HasFile is false, and a later Log
// call returns without writing.
TEST_F(FileLogMsgTest, UnopenableFileLeavesTheMaskAtZero) {
  Configure("\"Enablelog\"=dword:00000001\n\"Logfile2534\"=\"" + dir_.file("no/such/folder/x.log") + "\"\n");
  CFileLogMsg log;
  EXPECT_EQ(log.GetMask(), 0u);
  EXPECT_FALSE(log.HasFile());
  log.Log(CFileLogMsg::LEVEL_INFO, "x");

  Configure("\"Enablelog\"=dword:00000001\n");  // no Logfile2534: an empty name
  CFileLogMsg noName;
  EXPECT_EQ(noName.GetMask(), 0u);
}

// A plain TEST: no store is written, so it reads the absent-store path set up above. Each byte
// becomes two uppercase hex digits and a space. HexText gives "" for 4096 bytes but 4095 * 3
// characters for 4095, while HexTextAll has no such cut.
TEST(FileLogMsgText, HexText) {
  CFileLogMsg log;  // no store needed for the text helpers
  const uint8_t two[] = {0x01, 0xAB};
  EXPECT_EQ(log.HexText(two, 2), "01 AB ");
  EXPECT_EQ(log.HexText(two, 0), "");
  std::vector<uint8_t> big(4096, 0x11);
  EXPECT_EQ(log.HexText(big.data(), 4096), "");
  EXPECT_EQ(log.HexText(big.data(), 4095).size(), 4095u * 3);
  EXPECT_EQ(log.HexText(two, 0x10001), "01 ");  // only the low 16 bits count
  EXPECT_EQ(log.HexTextAll(big.data(), 4096).size(), 4096u * 3);
  EXPECT_TRUE(testsupport::MatchesShape(log.TimeText(), "##:##:##:###  ")) << log.TimeText();
}

// Day 0 is 1858-11-17 at midnight. A time of 12:00 adds 0.5, so 2000-01-01 at noon is 51544.5.
TEST(FileLogMsgText, DayNumberIsModifiedJulianDay) {
  EXPECT_DOUBLE_EQ(CFileLogMsg::DayNumber(1858, 11, 17, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(CFileLogMsg::DayNumber(2000, 1, 1, 12, 0, 0), 51544.5);
  EXPECT_DOUBLE_EQ(CFileLogMsg::DayNumber(2025, 5, 30, 0, 0, 0), 60825.0);
}

// A width of 4 with 5 bytes gives one header record and two rows. The first row has four bytes at
// offset 0x00000000; the second has the fifth byte at 0x00000004.
TEST_F(FileLogMsgTest, HexDumpRecords) {
  Enable();
  CFileLogMsg log;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  log.HexDump(CFileLogMsg::LEVEL_INFO, bytes, 5, 4);
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[HEXDUMP] Address: 0x"), std::string::npos);
  EXPECT_NE(lines[0].find("len: 0x5 (5)"), std::string::npos);
  EXPECT_NE(lines[1].find("0x00000000:  \t 01 02 03 04 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("0x00000004:  \t 05 "), std::string::npos) << lines[2];
}

// Records of several threads reach the file whole, one after the other.
TEST_F(FileLogMsgTest, ConcurrentRecordsStayWhole) {
  // Each thread uses a filler of a different length and letter: 200 'a', 250 'b', 300 'c' and 350
  // 'd'. A record torn or mixed with another thread's would fail the filler check. next[t] checks
  // that each thread's numbers come in order. There are 1200 records in all.
  Enable();
  CFileLogMsg log;
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::string filler(200 + 50 * t, char('a' + t));
      for (int i = 0; i < kRecords; ++i) log.Log(CFileLogMsg::LEVEL_INFO, "T%d #%d %s", t, i, filler.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), size_t(kThreads) * kRecords);
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::string message;
    ASSERT_TRUE(IsInfoLine(line, &message)) << line.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(message.c_str(), "T%d #%d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's records in its own order
    EXPECT_EQ(message.substr(message.find(' ', message.find('#')) + 1), std::string(200 + 50 * t, char('a' + t)));
  }
}

// The process-wide logger writes its initial line once; Shutdown closes it.
TEST_F(FileLogMsgTest, ProcessWideInstance) {
  // GetInstance writes the init line itself, so one Log call gives two records. It returns the
  // same pointer on every call. After Shutdown, the record count stays at two.
  Enable();
  CFileLogMsg* first = CFileLogMsg::GetInstance();
  EXPECT_EQ(CFileLogMsg::GetInstance(), first);
  first->Log(CFileLogMsg::LEVEL_INFO, "via instance");
  std::vector<std::string> lines = Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Default ", 0), 0u);
  CFileLogMsg::Shutdown();
  first->Log(CFileLogMsg::LEVEL_INFO, "after shutdown");  // still safe, writes nothing
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace

namespace {

// Keeps the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed gives 0, so
// a missing file fails any 0600 check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The log shows the application's traffic: a new file is the owner's only,
// and past its size limit it rolls over once to "<name>.1".
TEST_F(FileLogMsgTest, FileIsPrivateAndRollsOver) {
  // A LogfileMaxSize of 0x1000 is 4096 bytes.
  Configure("\"Enablelog\"=dword:00000001\n\"Logfile2534\"=\"" + logPath() +
            "\"\n\"LogfileMaxSize\"=dword:00001000\n");
  // With umask 0, a mode of 0600 can only come from the logger's own open call. The umask is
  // restored right after the constructor and again once the scope ends.
  const mode_t old = ::umask(0);
  {
    CFileLogMsg log;
    ::umask(old);
    EXPECT_EQ(ModeOf(logPath()), 0600u);
    const std::string filler(100, 'x');
    // 100 records of over 100 bytes each add up to well past 4096. The file therefore rolls over
    // more than once, yet only ".1" may exist.
    for (int i = 0; i < 100; ++i) log.Log(CFileLogMsg::LEVEL_INFO, "%d %s", i, filler.c_str());
  }
  ::umask(old);
  const std::string rolled = logPath() + ".1";
  struct Row {
    std::string path;
    size_t atMost;
  };
  // The rolled file may hold up to 200 bytes beyond the 4096 limit.
  for (const Row& row : {Row{logPath(), 4096}, Row{rolled, 4096 + 200}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ModeOf(row.path), 0600u);
    const std::string content = ReadFile(row.path);
    EXPECT_GT(content.size(), 0u);
    EXPECT_LE(content.size(), row.atMost);
  }
  // The newest records are in the current file, the ones before in ".1";
  // older ones are gone (one roll-over kept).
  EXPECT_NE(ReadFile(logPath()).find(",99 x"), std::string::npos);
  // The comma comes from the end of the prefix. So ",0 x" matches record 0 only, not ",10 x" or
  // ",90 x".
  EXPECT_EQ(ReadFile(rolled).find(",0 x"), std::string::npos);
  EXPECT_FALSE(testsupport::FileExists(logPath() + ".2"));
}

// The log never follows a link and never appends to another user's file:
// such a file is refused, logging is off and the file stays as it was.
TEST_F(FileLogMsgTest, PlantedLinkAndForeignFileAreRefused) {
  // Root is needed here to lchown and chown to the second user.
  ASSERT_TRUE(fwtest::IsRoot());
  const std::string victim = dir_.file("victim");
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string untouched;  // the file that must keep its bytes
  };
  const Row rows[] = {
      {"link to a private file of the caller",
       [&] {
         testsupport::WriteFile(victim, "secret");
         ::chmod(victim.c_str(), 0600);
         ASSERT_EQ(0, ::symlink(victim.c_str(), logPath().c_str()));
       },
       victim},
      {"link planted by another user",
       [&] {
         testsupport::WriteFile(victim, "secret");
         ASSERT_EQ(0, ::symlink(victim.c_str(), logPath().c_str()));
         ASSERT_EQ(0, ::lchown(logPath().c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
       },
       victim},
      {"0666 file made by another user",
       [&] {
         testsupport::WriteFile(logPath(), "theirs");
         ::chmod(logPath().c_str(), 0666);
         ASSERT_EQ(0, ::chown(logPath().c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
       },
       logPath()},
  };
  // Both paths are unlinked before each row, so one row's link or file cannot carry over into the
  // next. Enable comes after plant and rewrites only the store.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(logPath().c_str());
    ::unlink(victim.c_str());
    row.plant();
    const std::string before = ReadFile(row.untouched);
    Enable();
    CFileLogMsg log;
    log.WriteInitLine();
    log.Log(CFileLogMsg::LEVEL_INFO, "traffic");
    EXPECT_FALSE(log.HasFile());
    EXPECT_EQ(log.GetMask(), 0u);
    // Besides logging being off, the planted target's bytes must match what they were before the
    // logger opened.
    EXPECT_EQ(before, ReadFile(row.untouched));
  }
}

}  // namespace
