// Files that are read are opened without blocking and refused unless they
// are regular files: a FIFO (which would hold a blocking open until some
// writer comes) named as registry store, INI file or MQTT CA file is
// refused at once, with the reason.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_reader.h"
#include "platform/winapi.h"
#include "src/socketclient/TlsSession.h"
#include "../support/TestSupport.h"
#include "../support/Timing.h"

namespace {

// What a call reported: its result and the reason it gave (its own text or
// what it printed on standard error).
struct Report {
  bool ok = false;
  std::string reason;
};

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = dir_ / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo_.c_str(), 0600));
  }

  // Runs call on a thread of its own and tells whether it returned within
  // a prompt bound. A call held by the FIFO is let go (a writer opens and
  // closes it) so that a failing test still ends.
  bool ReturnsPromptly(const std::function<Report()>& call, Report* report) {
    std::future<Report> done = std::async(std::launch::async, call);
    const auto bound = std::chrono::milliseconds(testsupport::Slack(2000));
    const bool prompt = done.wait_for(bound) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    *report = done.get();
    return prompt;
  }

  testsupport::TempDir dir_;
  std::string fifo_;
};

// The reader itself: a table of what may stand at a path.
TEST_F(FileReaderTest, RefusesEverythingButARegularFile) {
  dir_.write("plain.txt", "abc\n");
  ASSERT_EQ(0, ::mkdir((dir_ / "folder").c_str(), 0700));
  struct Case {
    std::string path;
    int error;             // 0: read
    const char* reasonHas; // in the reason
  };
  const Case cases[] = {
      {dir_ / "plain.txt", 0, ""},
      {dir_ / "missing", ENOENT, "No such file"},
      {dir_ / "folder", EISDIR, "not a regular file (a directory)"},
      {fifo_, EINVAL, "not a regular file (a FIFO)"},
      {"/dev/null", EINVAL, "not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Report report;
    int error = -1;
    std::string content;
    ASSERT_TRUE(ReturnsPromptly(
        [&] {
          Report r;
          error = plat::ReadFileBytes(c.path, &content, 1024, &r.reason);
          return r;
        },
        &report));
    EXPECT_EQ(c.error, error);
    if (c.error == 0) {
      EXPECT_EQ("abc\n", content);
      std::string why;
      const int fd = plat::OpenFileForRead(c.path, &why);
      ASSERT_GE(fd, 0) << why;
      EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);  // back in blocking mode
      EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      ::close(fd);
    } else {
      EXPECT_TRUE(content.empty());
      EXPECT_EQ(0u, report.reason.find(c.path + ": ")) << report.reason;
      EXPECT_NE(std::string::npos, report.reason.find(c.reasonHas)) << report.reason;
      errno = 0;
      EXPECT_EQ(-1, plat::OpenFileForRead(c.path));
      EXPECT_EQ(c.error, errno);
    }
  }
  // A file larger than the bound is not read.
  std::string content = "x";
  std::string why;
  EXPECT_EQ(EFBIG, plat::ReadFileBytes(dir_ / "plain.txt", &content, 3, &why));
  EXPECT_TRUE(content.empty());
  EXPECT_NE(std::string::npos, why.find("larger than 3 bytes")) << why;
}

// A FIFO as the registry store, as an INI file and as the CA file: each
// call returns at once, refused, with the reason.
TEST_F(FileReaderTest, FifoAsStoreIniAndCaFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<Report()> call;
  };
  const std::string fifo = fifo_;
  const Case cases[] = {
      {"registry store",
       [fifo] {
         testsupport::EnvGuard store("TIDELINK_REGISTRY", fifo.c_str());
         ::testing::internal::CaptureStderr();
         HKEY key = nullptr;
         const LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", 0,
                                      KEY_READ, &key);
         if (r == ERROR_SUCCESS) RegCloseKey(key);
         Report report;
         report.reason = ::testing::internal::GetCapturedStderr();
         report.ok = r == ERROR_SUCCESS;
         return report;
       }},
      {"INI file read",
       [fifo] {
         ::testing::internal::CaptureStderr();
         char value[64] = {0};
         GetPrivateProfileStringA("J2435_CFG", "RxWait", "Error", value, sizeof value,
                                  fifo.c_str());
         Report report;
         report.reason = ::testing::internal::GetCapturedStderr();
         report.ok = std::string(value) != "Error";
         return report;
       }},
      {"INI file write",
       [fifo] {
         ::testing::internal::CaptureStderr();
         const BOOL written = WritePrivateProfileStringA("J2435_CFG", "RxWait", "80", fifo.c_str());
         Report report;
         report.reason = ::testing::internal::GetCapturedStderr();
         report.ok = written != FALSE;
         return report;
       }},
      {"CA file",
       [fifo] {
         int pair[2];
         Report report;
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return report;
         CTlsSession session;
         report.ok = session.Handshake(pair[0], "broker.example", fifo, 5000, &report.reason);
         ::close(pair[0]);
         ::close(pair[1]);
         return report;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report report;
    EXPECT_TRUE(ReturnsPromptly(c.call, &report)) << "held by the FIFO";
    EXPECT_FALSE(report.ok);
    EXPECT_NE(std::string::npos, report.reason.find(fifo_)) << report.reason;
    EXPECT_NE(std::string::npos, report.reason.find("not a regular file (a FIFO)")) << report.reason;
  }
}

}  // namespace
