// The file writer's kept copy after a kill and its writers' lock, against
// everyday changes and a second local user: kill -9 in the copy-in of an
// in-place write, then a change of mode, a new hard link, a rename and back,
// the folder away while another file is written, a touch or a new content,
// then the next Open; the copy's expiry by age; another user's shared and
// exclusive flock on a file root writes. Runs as root (the CI does);
// "another user" is a child process that drops to uid 65534.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../support/FileWriterSupport.h"
#include "../support/Timing.h"
#include "platform/checked_file_writer.h"
#include "platform/winapi.h"
#include "test_files.h"

namespace {

using testfiles::ReadFile;
using testfiles::WriteFile;

#define NEED_ROOT()                                                              \
  do {                                                                           \
    if (!fwtest::IsRoot()) GTEST_SKIP() << "needs root to act as a second user"; \
  } while (0)

using fwtest::Lstat;

// Sets the modification time of path to at (seconds since the epoch).
void SetMtime(const std::string& path, time_t at) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {at, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

constexpr size_t kSize = 16u << 20;

// Writes file (hard-linked, so in place) with 'n' bytes in a child and
// kills it with SIGKILL once the byte in the middle of the file changed:
// the file is torn and its old content kept. False when the writer ended
// or wrote the last byte before the kill (a very fast disk, a busy
// machine): the caller tries again.
bool KillInTheCopyIn(const std::string& file) {
  // The writer yields to the watching test where they share a core.
  const pid_t pid = fwtest::ForkWriter(file, std::string(kSize, 'n'), 10);
  if (pid < 0) return false;
  const int probe = ::open(file.c_str(), O_RDONLY);
  int status = 0;
  bool ended = false;
  testsupport::WaitUntil(
      [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          return true;
        }
        char c = 0;
        return ::pread(probe, &c, 1, off_t(kSize / 2)) == 1 && c == 'n';
      },
      testsupport::kHangMs, 0);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // On a busy machine the writer may have written every byte before the
  // kill landed (its copy then gone with its last step): only a file whose
  // last byte is still old counts as torn.
  char last = 0;
  const bool torn = ::pread(probe, &last, 1, off_t(kSize - 1)) == 1 && last == 'o';
  ::close(probe);
  return WIFSIGNALED(status) && torn;
}

// A killed in-place write of data.bin (old content 'o', two names), as
// time had passed since: the file's and the copy's modification times
// (the writer's last step) ten seconds back, so that every change after
// comes well past the 2 s a write's last step is given.
struct TornFile {
  testfiles::TempDir dir;
  std::string file;
  std::string keep;
  struct stat st {};
  bool made = false;
  TornFile() {
    file = dir.file("data.bin");
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
      ::unlink(dir.file("second").c_str());
      WriteFile(file, std::string(kSize, 'o'), 0644);
      EXPECT_EQ(0, ::link(file.c_str(), dir.file("second").c_str()));
      st = Lstat(file);
      keep = fwtest::KeepFolderOf(::geteuid()) + "/" + fwtest::KeepNameOf(st);
      made = KillInTheCopyIn(file);
    }
    const time_t past = std::time(nullptr) - 10;
    SetMtime(keep, past);
    SetMtime(file, past);
  }
};

// After the kill, one everyday change; the next Open puts the old content
// back, whatever the change. Where the content itself was written again
// (a touch, a new content), the copy is set aside and named, never
// removed, and the file keeps what it has.
TEST(CheckedFileWriterKeep, KilledInPlaceWriteComesBackAfterEverydayChanges) {
  NEED_ROOT();
  enum class Then { kBack, kAside };
  struct Row {
    const char* name;
    std::function<void(TornFile&)> change;
    Then then;
  };
  const Row rows[] = {
      {"no change", [](TornFile&) {}, Then::kBack},
      {"chmod", [](TornFile& t) { ASSERT_EQ(0, ::chmod(t.file.c_str(), 0600)); }, Then::kBack},
      {"a new hard link", [](TornFile& t) { ASSERT_EQ(0, ::link(t.file.c_str(), t.dir.file("snap").c_str())); },
       Then::kBack},
      {"a rename and back",
       [](TornFile& t) {
         ASSERT_EQ(0, ::rename(t.file.c_str(), t.dir.file("moved").c_str()));
         ASSERT_EQ(0, ::rename(t.dir.file("moved").c_str(), t.file.c_str()));
       },
       Then::kBack},
      {"the folder away while another file is written in place",
       [](TornFile& t) {
         const std::string away = t.dir.path() + ".away";
         ASSERT_EQ(0, ::rename(t.dir.path().c_str(), away.c_str()));
         testfiles::TempDir other;
         const std::string f = other.file("other.bin");
         WriteFile(f, "other", 0644);
         ASSERT_EQ(0, ::link(f.c_str(), other.file("other2").c_str()));
         std::string why;
         EXPECT_TRUE(CCheckedFileWriter::WriteWhole(f, "written", &why)) << why;
         EXPECT_EQ("written", ReadFile(other.file("other2")));
         ASSERT_EQ(0, ::rename(away.c_str(), t.dir.path().c_str()));
       },
       Then::kBack},
      {"touch", [](TornFile& t) { ASSERT_EQ(0, ::utimensat(AT_FDCWD, t.file.c_str(), nullptr, 0)); }, Then::kAside},
      {"new content by another program",
       [](TornFile& t) {
         const int fd = ::open(t.file.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(5, ::write(fd, "fresh", 5));
         ::close(fd);
       },
       Then::kAside},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TornFile torn;
    ASSERT_TRUE(torn.made) << "the writer always ended before the kill point";
    ASSERT_EQ(0, ::access(torn.keep.c_str(), F_OK)) << "no kept copy after the kill";
    row.change(torn);
    const std::string changed = ReadFile(torn.file);
    CCheckedFileWriter next;
    ASSERT_TRUE(next.Open(torn.file)) << next.ErrorText();
    next.Abort();
    EXPECT_NE(0, ::access(torn.keep.c_str(), F_OK)) << "the copy stayed in its place";
    if (row.then == Then::kBack) {
      EXPECT_TRUE(ReadFile(torn.file) == std::string(kSize, 'o')) << "the old content did not come back";
      EXPECT_TRUE(next.Notice().empty()) << next.Notice();
      continue;
    }
    // Set aside: named in the notice, where it says, whole; the file as it was.
    const std::string tag = "it is kept in ";
    const size_t at = next.Notice().find(tag);
    ASSERT_NE(std::string::npos, at) << next.Notice();
    const std::string aside = next.Notice().substr(at + tag.size());
    EXPECT_NE(std::string::npos, aside.find(fwtest::KeepNameOf(torn.st) + ".aside-")) << aside;
    EXPECT_GT(Lstat(aside).st_size, off_t(kSize)) << "no whole copy at " << aside;
    EXPECT_EQ(0u, Lstat(aside).st_mode & 077);
    EXPECT_TRUE(ReadFile(torn.file) == changed) << "the file was changed by the Open";
    ::unlink(aside.c_str());
  }
}

// A copy whose file cannot be found (its folder renamed away, so its
// number stays taken) is kept by the sweep of every later write; once
// older than the stated age it is swept.
TEST(CheckedFileWriterKeep, CopyOfAFileNotFoundExpiresByAgeOnly) {
  NEED_ROOT();
  TornFile torn;
  ASSERT_TRUE(torn.made);
  const std::string away = torn.dir.path() + ".away";
  ASSERT_EQ(0, ::rename(torn.dir.path().c_str(), away.c_str()));
  testfiles::TempDir other;
  const std::string f = other.file("other.bin");
  WriteFile(f, "other", 0644);
  ASSERT_EQ(0, ::link(f.c_str(), other.file("other2").c_str()));
  std::string why;
  EXPECT_TRUE(CCheckedFileWriter::WriteWhole(f, "one", &why)) << why;
  EXPECT_EQ(0, ::access(torn.keep.c_str(), F_OK)) << "the copy of a file not found was removed";
  SetMtime(torn.keep, std::time(nullptr) - time_t(CCheckedFileWriter::kKeepMaxAgeDays - 1) * 86400);
  EXPECT_TRUE(CCheckedFileWriter::WriteWhole(f, "two", &why)) << why;
  EXPECT_EQ(0, ::access(torn.keep.c_str(), F_OK)) << "a copy younger than the age was removed";
  SetMtime(torn.keep, std::time(nullptr) - time_t(CCheckedFileWriter::kKeepMaxAgeDays + 1) * 86400);
  EXPECT_TRUE(CCheckedFileWriter::WriteWhole(f, "three", &why)) << why;
  EXPECT_NE(0, ::access(torn.keep.c_str(), F_OK)) << "a copy past the age was kept";
  ASSERT_EQ(0, ::rename(away.c_str(), torn.dir.path().c_str()));
}

// Another user who can only read root's file opens it and holds an flock
// (shared or exclusive) on it: root's writes (whole, and the INI
// read-modify-write) still go through, without waiting out the bound.
TEST(CheckedFileWriterKeep, ReadersFlockNeverHoldsUpWriters) {
  NEED_ROOT();
  struct Row {
    const char* name;
    int op;
    bool hardLinked;
  };
  const Row rows[] = {
      {"shared flock, plain file", LOCK_SH, false},
      {"exclusive flock, plain file", LOCK_EX, false},
      {"shared flock, hard-linked file", LOCK_SH, true},
      {"exclusive flock, hard-linked file", LOCK_EX, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfiles::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string ini = dir.file("Passthru.ini");
    WriteFile(ini, "[Settings]\nCount=0\n", 0644);
    if (row.hardLinked) {
      ASSERT_EQ(0, ::link(ini.c_str(), dir.file("second").c_str()));
    }
    fwtest::ReaderFlock reader(ini, row.op);
    ASSERT_TRUE(reader.Held()) << "the other user could not hold the flock";
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_TRUE(CCheckedFileWriter::WriteWhole(ini, "[Settings]\nCount=1\n", &why)) << why;
    EXPECT_TRUE(WritePrivateProfileStringA("Settings", "Count", "2", ini.c_str()));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, CCheckedFileWriter::kBusyWaitMs) << "the writes waited out the bound";
    char value[16] = {};
    GetPrivateProfileStringA("Settings", "Count", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ("2", value);
    if (row.hardLinked) {
      EXPECT_EQ(ReadFile(ini), ReadFile(dir.file("second")));
    }
    EXPECT_TRUE(reader.Release());
    EXPECT_FALSE(fwtest::HasTemporary(dir.path()));
  }
}

}  // namespace
