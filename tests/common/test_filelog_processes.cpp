// One log file, several processes (the device tool and a diagnostic
// application share "Logfile2534"): four processes log to one file with a
// small size limit, so that it rolls over many times under all of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/FileWriterSupport.h"
#include "../support/Timing.h"
#include "common/FileLogMsg.h"
#include "test_support.h"

namespace {

using testsupport::ReadFile;

// The records ("\r\n" line "\r\n") of a file's text.
std::vector<std::string> Records(const std::string& content) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 2 <= content.size()) {
    EXPECT_EQ(0, content.compare(pos, 2, "\r\n")) << "record does not start with CR LF at " << pos;
    const size_t end = content.find("\r\n", pos + 2);
    if (end == std::string::npos) {
      ADD_FAILURE() << "record does not end with CR LF";
      break;
    }
    out.push_back(content.substr(pos + 2, end - pos - 2));
    pos = end + 2;
  }
  return out;
}

// Each process's records that survive (the current file and "<name>.1")
// are its last ones, without a gap, and each process's final record (made
// when all have written their lines, so that it comes after the last roll
// but one) is there: none went to a file renamed away, and no process
// stopped logging because another rolled over first.
TEST(FileLogProcesses, FourProcessesRollOneLog) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 3000;
  testsupport::TempDir dir;
  const std::string log = dir.file("shared.log");
  testsupport::WriteRegistry(dir.file("store.reg"),
                             std::string(testsupport::kLibraryKeyLine) + "\n\"Enablelog\"=dword:00000001\n" +
                                 "\"Logfile2534\"=\"" + testsupport::RegEscape(log) + "\"\n" +
                                 "\"LogfileMaxSize\"=dword:00010000\n");
  int start[2];
  ASSERT_EQ(0, ::pipe(start));
  void* map = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  std::atomic<int>* done = new (map) std::atomic<int>(0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      // What the process says on standard error goes to a file of its own.
      const int err = ::open(dir.file("stderr" + std::to_string(p)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(3);
      CFileLogMsg logger;
      if (!logger.HasFile()) ::_exit(2);
      char c;
      if (::read(start[0], &c, 1) != 0) ::_exit(4);  // all start together: at the close
      for (int i = 0; i < kLines; ++i) {
        logger.Log(CFileLogMsg::LEVEL_INFO, "P%d L%05d some traffic of the process", p, i);
      }
      ++*done;
      if (!testsupport::WaitUntil([&] { return *done == kProcesses; }, testsupport::kHangMs, 1)) ::_exit(5);
      logger.Log(CFileLogMsg::LEVEL_INFO, "P%d L%05d final", p, kLines);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ("", ReadFile(dir.file("stderr" + std::to_string(p)))) << "process " << p;
  }
  std::map<int, std::vector<int>> seen;  // process: its line numbers found
  int total = 0;
  for (const std::string& file : {log + ".1", log}) {
    for (const std::string& record : Records(ReadFile(file))) {
      const size_t at = record.find(",P");
      ASSERT_NE(std::string::npos, at) << record;
      int p = -1, line = -1;
      ASSERT_EQ(2, std::sscanf(record.c_str() + at, ",P%d L%d", &p, &line)) << record;
      seen[p].push_back(line);
      ++total;
    }
  }
  EXPECT_GT(total, 0);
  EXPECT_GT(ReadFile(log + ".1").size(), 0u) << "the log never rolled over";
  for (int p = 0; p < kProcesses; ++p) {
    SCOPED_TRACE("process " + std::to_string(p));
    std::set<int> lines(seen[p].begin(), seen[p].end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), seen[p].size()) << "a record twice";
    EXPECT_EQ(kLines, *lines.rbegin()) << "the final record is lost";
    EXPECT_EQ(size_t(kLines + 1 - *lines.begin()), lines.size()) << "records from the middle are lost";
  }
  ::munmap(map, sizeof(std::atomic<int>));
}

// Under a file size limit (`ulimit -f`) with SIGXFSZ at its default, which
// ends the process: the log stops before the limit, its last record whole,
// says so once on standard error, and the process lives on. A log that is
// already past the limit when the process starts is not written at all.
TEST(FileLogProcesses, FileSizeLimitStopsTheLogNotTheProcess) {
  struct Row {
    const char* name;
    size_t before;  // bytes in the log before the process starts
  };
  constexpr size_t kLimit = 8192;
  const Row rows[] = {{"reaches the limit while logging", 0}, {"past the limit at the start", 3 * kLimit}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    const std::string log = dir.file("limited.log");
    const std::string old(row.before, 'o');
    if (row.before != 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ssize_t(old.size()), ::write(fd, old.data(), old.size()));
      ::close(fd);
    }
    testsupport::WriteRegistry(dir.file("store.reg"),
                               std::string(testsupport::kLibraryKeyLine) + "\n\"Enablelog\"=dword:00000001\n" +
                                   "\"Logfile2534\"=\"" + testsupport::RegEscape(log) + "\"\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(3);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGXFSZ, &dfl, nullptr);
      struct rlimit rl {};
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = kLimit;
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(5);
      CFileLogMsg logger;
      for (int i = 0; i < 1000; ++i) {
        logger.Log(CFileLogMsg::LEVEL_INFO, "L%05d some traffic of the process", i);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    const std::string content = ReadFile(log);
    const std::string said = ReadFile(dir.file("stderr"));
    const std::string line = "tidelink: log file " + log + " reached the file size limit (8192 bytes), logging is off\n";
    EXPECT_EQ(line, said);
    if (row.before != 0) {
      EXPECT_EQ(old, content);
    } else {
      EXPECT_LE(content.size(), kLimit);
      EXPECT_GT(content.size(), kLimit - 200) << "stopped long before the limit";
      const std::vector<std::string> records = Records(content);
      ASSERT_FALSE(records.empty());
      EXPECT_NE(std::string::npos, records.back().find(" some traffic of the process")) << records.back();
    }
  }
}

// The log's folders obey the writer's link rule: another user's link in
// place of a folder of the log's path is not followed, so nothing is
// created in the root-only folder it names.
TEST(FileLogProcesses, LinkOfAnotherUserInTheLogsFolders) {
  if (!fwtest::IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  testsupport::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.file("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
  const std::string privateDir = dir.file("private");
  ASSERT_EQ(0, ::mkdir(privateDir.c_str(), 0700));
  ASSERT_TRUE(fwtest::RunAsOtherUser(
      [&] { return ::symlink(privateDir.c_str(), (shared + "/logs").c_str()) == 0; }));
  testsupport::TempDir store;
  testsupport::WriteRegistry(store.file("store.reg"),
                             std::string(testsupport::kLibraryKeyLine) + "\n\"Enablelog\"=dword:00000001\n" +
                                 "\"Logfile2534\"=\"" + testsupport::RegEscape(shared + "/logs/j2534.log") + "\"\n");
  CFileLogMsg logger;
  logger.Log(CFileLogMsg::LEVEL_INFO, "traffic");
  EXPECT_FALSE(logger.HasFile());
  EXPECT_FALSE(testsupport::FileExists(privateDir + "/j2534.log"));
}

}  // namespace
