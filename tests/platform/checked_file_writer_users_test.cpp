// The file writer against a second local user and against kills: a link
// swapped in a loop by another user, a link in a folder of the path, a file
// planted in a sticky folder, kill -9 during ordinary and in-place writes,
// a pipe put at the name before Commit, the default SIGXFSZ disposition and
// the longest names. Runs as root (the CI does); "another user" is a child
// process that drops to uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../support/FileWriterSupport.h"
#include "../support/Timing.h"
#include "platform/checked_file_writer.h"
#include "test_files.h"

namespace {

using testfiles::ReadFile;
using testfiles::WriteFile;

#define NEED_ROOT()                                                        \
  do {                                                                     \
    if (!fwtest::IsRoot()) GTEST_SKIP() << "needs root to act as a second user"; \
  } while (0)

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

bool BecomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(fwtest::kOtherGid, fwtest::kOtherGid, fwtest::kOtherGid) == 0 &&
         ::setresuid(fwtest::kOtherUid, fwtest::kOtherUid, fwtest::kOtherUid) == 0;
}

// Memory shared with a child process.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::atomic<int> ready{0};
};

Shared* MapShared() {
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Shared();
}

// Waits for a child with a bound that only a hang reaches; false (and the
// child killed) when it did not end.
bool WaitChild(pid_t pid, int* status, int limitMs = testsupport::kHangMs) {
  const bool ended = testsupport::WaitUntil(
      [&] { return ::waitpid(pid, status, WNOHANG) == pid; }, limitMs, 1);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
  }
  return ended;
}

// A folder tree the other user can reach: <base>/shared (mode given).
struct Tree {
  testfiles::TempDir dir;
  std::string shared;
  explicit Tree(mode_t sharedMode) {
    EXPECT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    shared = dir.file("shared");
    EXPECT_EQ(0, ::mkdir(shared.c_str(), 0755));
    EXPECT_EQ(0, ::chmod(shared.c_str(), sharedMode));
  }
};

// Another user swaps the caller's own link for theirs in a loop (a
// non-sticky shared folder lets them rename it); the caller resolves and
// writes through its link meanwhile. The link whose owner is checked must
// be the link that is followed: the root-only file is never the target.
TEST(CheckedFileWriterUsers, LinkSwappedInALoopNeverRedirects) {
  NEED_ROOT();
  Tree tree(0777);
  const std::string privateDir = tree.dir.file("private");
  ASSERT_EQ(0, ::mkdir(privateDir.c_str(), 0700));
  const std::string secret = privateDir + "/secret";
  WriteFile(secret, "SECRET", 0600);
  const std::string mine = tree.dir.file("mine");
  WriteFile(mine, "mine", 0644);
  const std::string link = tree.shared + "/cfg";
  const std::string bait = tree.shared + "/bait";
  ASSERT_EQ(0, ::symlink(mine.c_str(), link.c_str()));
  Shared* shared = MapShared();
  ASSERT_NE(nullptr, shared);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!BecomeOtherUser() || ::symlink(secret.c_str(), bait.c_str()) != 0) ::_exit(3);
    shared->ready = 1;
    while (!shared->stop) {
      if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE) == 0) ++shared->count;
    }
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return shared->count > 10; }))
      << "the other user's swap loop did not start";
  long resolvedToSecret = 0, refused = 0, ok = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string target;
    if (CCheckedFileWriter::ResolveTarget(link, &target) == 0) {
      if (target == secret) ++resolvedToSecret;
      ++ok;
    } else {
      ++refused;
    }
  }
  // At least 300 writes, and on until one went through the caller's own
  // link (a loaded machine can let the swapper win many in a row).
  int writes = 0;
  const auto writeStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 300 || (writes == 0 && std::chrono::steady_clock::now() - writeStart <
                                                 std::chrono::milliseconds(testsupport::kHangMs));
       ++i) {
    if (CCheckedFileWriter::WriteWhole(link, "written " + std::to_string(i))) ++writes;
  }
  const long swaps = shared->count;
  shared->stop = true;
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's loop failed";
  EXPECT_EQ(0, resolvedToSecret);
  EXPECT_EQ("SECRET", ReadFile(secret));
  EXPECT_EQ(0600u, Lstat(secret).st_mode & 07777);
  EXPECT_EQ(0u, Lstat(secret).st_uid);
  EXPECT_GT(swaps, 1000) << "too few swaps to race";
  EXPECT_GT(ok, 0);
  EXPECT_GT(refused, 0) << "the other user's link was never met";
  EXPECT_GT(writes, 0);
  ::munmap(shared, sizeof(Shared));
}

// Planted by another user: a link in place of a folder of the path, a file
// at the name in a sticky folder. Each row: what the other user does, how
// the caller writes, what must hold.
TEST(CheckedFileWriterUsers, PlantedFoldersAndFiles) {
  NEED_ROOT();
  struct Row {
    const char* name;
    mode_t sharedMode;
    // Run as the other user in shared; false: the planting failed.
    std::function<bool(const std::string& base, const std::string& shared)> plant;
    std::string relative;  // the path written, below shared
    CCheckedFileWriter::OtherOwner otherOwner;
    mode_t maxMode;
    bool ok;
    std::function<void(const std::string& base, const std::string& shared)> check;
  };
  const Row rows[] = {
      {"link of another user in place of a folder: refused", 0777,
       [](const std::string& base, const std::string& shared) {
         // The caller's sub/ is renamed away and a link to a root-only folder put there.
         return ::rename((shared + "/sub").c_str(), (shared + "/old").c_str()) == 0 &&
                ::symlink((base + "/private").c_str(), (shared + "/sub").c_str()) == 0;
       },
       "sub/settings.ini", CCheckedFileWriter::OtherOwner::kRefuse, 07777, false,
       [](const std::string& base, const std::string&) {
         EXPECT_EQ("root only", ReadFile(base + "/private/settings.ini"));
       }},
      {"the caller's own link in place of a folder: followed", 0755,
       [](const std::string&, const std::string&) { return true; },
       "ownlink/settings.ini", CCheckedFileWriter::OtherOwner::kRefuse, 07777, true,
       [](const std::string& base, const std::string&) {
         EXPECT_EQ("NEW", ReadFile(base + "/private/settings.ini"));
       }},
      {"0666 file of another user in a sticky folder, settings: refused", 01777,
       [](const std::string&, const std::string& shared) {
         const int fd = ::open((shared + "/secret.ini").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0666);
         if (fd < 0) return false;
         ::fchmod(fd, 0666);
         const bool ok = ::write(fd, "theirs", 6) == 6;
         ::close(fd);
         return ok;
       },
       "secret.ini", CCheckedFileWriter::OtherOwner::kRefuse, 07777, false,
       [](const std::string&, const std::string& shared) {
         EXPECT_EQ("theirs", ReadFile(shared + "/secret.ini"));
         EXPECT_EQ(fwtest::kOtherUid, Lstat(shared + "/secret.ini").st_uid);
       }},
      {"0666 file of another user in a sticky folder, derived output: replaced by ours", 01777,
       [](const std::string&, const std::string& shared) {
         const int fd = ::open((shared + "/secret.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0666);
         if (fd < 0) return false;
         ::fchmod(fd, 0666);
         ::close(fd);
         return true;
       },
       "secret.txt", CCheckedFileWriter::OtherOwner::kReplace, 0600, true,
       [](const std::string&, const std::string& shared) {
         const std::string f = shared + "/secret.txt";
         EXPECT_EQ("NEW", ReadFile(f));
         EXPECT_EQ(0u, Lstat(f).st_uid);
         EXPECT_EQ(0600u, Lstat(f).st_mode & 07777);
         EXPECT_FALSE(fwtest::RunAsOtherUser([&] { return ::open(f.c_str(), O_RDONLY) >= 0; }))
             << "the other user can read the output";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree(row.sharedMode);
    const std::string base = tree.dir.path();
    ASSERT_EQ(0, ::mkdir((base + "/private").c_str(), 0700));
    WriteFile(base + "/private/settings.ini", "root only", 0600);
    ASSERT_EQ(0, ::mkdir((tree.shared + "/sub").c_str(), 0755));
    ASSERT_EQ(0, ::symlink((base + "/private").c_str(), (tree.shared + "/ownlink").c_str()));
    const std::string shared = tree.shared;
    ASSERT_TRUE(fwtest::RunAsOtherUser([&] { return row.plant(base, shared); })) << "planting failed";
    CCheckedFileWriter::Options options;
    options.otherOwner = row.otherOwner;
    options.maxMode = row.maxMode;
    std::string why;
    EXPECT_EQ(row.ok, CCheckedFileWriter::WriteWhole(shared + "/" + row.relative, "NEW", options, &why)) << why;
    if (!row.ok) {
      EXPECT_NE(std::string::npos, why.find(": ")) << why;  // ends in the reason
    }
    row.check(base, shared);
    EXPECT_FALSE(fwtest::HasTemporary(shared));
  }
}

// kill -9 of a writing process at points chosen by what the filesystem
// shows: the file read afterwards (after the next Open, for an in-place
// write) is whole, the old or the new content. The killed writer's own
// temporary file is removed by the next Open of the name; another user's
// file of the same look is not.
TEST(CheckedFileWriterUsers, KillDuringAWriteLeavesTheOldOrTheNewFile) {
  NEED_ROOT();
  const size_t kSize = 48u << 20;
  const std::string oldContent(kSize, 'o');
  const std::string newContent(kSize, 'n');
  struct Row {
    const char* name;
    bool inPlace;   // hard-linked: written in place
    double at;      // fraction of the file reached when the kill comes
  };
  const Row rows[] = {
      {"ordinary write, temporary file at a quarter", false, 0.25},
      {"ordinary write, temporary file at three quarters", false, 0.75},
      {"in-place write, first bytes changed", true, 0.0},
      {"in-place write, half changed", true, 0.5},
  };
  for (const Row& row : rows) {
   // A writer that ended before the kill point (a very fast disk) is tried
   // again: each row must see one kill in the middle.
   bool killedMidway = false;
   for (int attempt = 0; attempt < 5 && !killedMidway; ++attempt) {
    SCOPED_TRACE(row.name);
    testfiles::TempDir dir;
    const std::string file = dir.file("data.bin");
    WriteFile(file, oldContent, 0644);
    if (row.inPlace) {
      ASSERT_EQ(0, ::link(file.c_str(), dir.file("second").c_str()));
    }
    const std::string foreign = dir.file(".data.bin.tmp-tl-AbCdEf");
    WriteFile(foreign, "not ours", 0600);
    ASSERT_EQ(0, ::chown(foreign.c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CCheckedFileWriter w;
      if (!w.Open(file)) ::_exit(2);
      for (size_t at = 0; at < kSize; at += 1u << 20) {
        if (!w.Write(newContent.data() + at, 1u << 20)) ::_exit(3);
      }
      ::_exit(w.Commit() ? 0 : 4);
    }
    const off_t mark = off_t(double(kSize) * row.at);
    // The condition: for an ordinary write, the temporary file's size; in
    // place, the byte at the mark of the file itself.
    const int probe = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    int status = 0;
    bool ended = false;
    const bool reached = testsupport::WaitUntil(
        [&] {
          if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            return true;
          }
          if (row.inPlace) {
            char c = 0;
            return ::pread(probe, &c, 1, mark) == 1 && c == 'n';
          }
          for (const std::string& n : fwtest::Names(dir.path())) {
            if (n.rfind(".data.bin.tmp-tl-", 0) == 0 && dir.file(n) != foreign &&
                Lstat(dir.file(n)).st_size > mark) {
              return true;
            }
          }
          return false;
        },
        testsupport::kHangMs, 0);
    ::close(probe);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(reached);
    killedMidway = WIFSIGNALED(status);
    // The next writer's Open puts a torn file back and removes the leftover.
    {
      CCheckedFileWriter next;
      EXPECT_TRUE(next.Open(file)) << next.ErrorText();
      next.Abort();
    }
    const std::string after = ReadFile(file);
    EXPECT_TRUE(after == oldContent || after == newContent)
        << "torn: " << after.size() << " bytes, first " << after.substr(0, 1) << " last "
        << after.substr(after.size() - 1);
    if (row.inPlace) {
      EXPECT_EQ(after, ReadFile(dir.file("second")));
      EXPECT_EQ(2u, Lstat(file).st_nlink);
    }
    for (const std::string& n : fwtest::Names(dir.path())) {
      EXPECT_TRUE(n == "data.bin" || n == "second" || dir.file(n) == foreign) << "left behind: " << n;
    }
    EXPECT_EQ("not ours", ReadFile(foreign)) << "another user's file was removed";
   }
   EXPECT_TRUE(killedMidway) << row.name << ": the writer always ended before the kill point";
  }
}

// A pipe put at the name between Open and Commit (by another user, in a
// shared folder) never blocks Commit, and Commit refuses when the name no
// longer leads to the file opened: an ordinary write does not replace the
// pipe, an in-place write leaves the file it opened as it was (its other
// name still sees the old content).
TEST(CheckedFileWriterUsers, PipeAtTheNameBeforeCommitNeverBlocks) {
  NEED_ROOT();
  struct Row {
    const char* name;
    bool hardLinked;
    bool ok;
  };
  const Row rows[] = {
      {"ordinary write", false, false},
      {"in-place write", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree(0777);
    const std::string file = tree.shared + "/f";
    WriteFile(file, "old", 0666);
    if (row.hardLinked) {
      ASSERT_EQ(0, ::link(file.c_str(), (tree.shared + "/g").c_str()));
    }
    int toChild[2], toParent[2];
    ASSERT_EQ(0, ::pipe(toChild));
    ASSERT_EQ(0, ::pipe(toParent));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CCheckedFileWriter w;
      char c = 0;
      const bool opened = w.Open(file) && w.Write("new", 3);
      if (::write(toParent[1], opened ? "o" : "x", 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(3);
      ::_exit(w.Commit() ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(toParent[0], &c, 1));
    ASSERT_EQ('o', c);
    ASSERT_TRUE(fwtest::RunAsOtherUser([&] {
      return ::unlink(file.c_str()) == 0 && ::mkfifo(file.c_str(), 0666) == 0;
    }));
    ASSERT_EQ(1, ::write(toChild[1], "g", 1));
    int status = 0;
    EXPECT_TRUE(WaitChild(pid, &status)) << "Commit blocked on the pipe";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(row.ok ? 0 : 1, WEXITSTATUS(status));
    EXPECT_TRUE(S_ISFIFO(Lstat(file).st_mode));
    if (row.hardLinked) {
      EXPECT_EQ("old", ReadFile(tree.shared + "/g"));
    }
    EXPECT_FALSE(fwtest::HasTemporary(tree.shared));
  }
}

// Under a file size limit with SIGXFSZ at its default (which ends the
// process), a write past the limit is refused with the reason; the process
// lives and nothing is left behind.
TEST(CheckedFileWriterUsers, FileSizeLimitWithTheDefaultSignal) {
  struct Row {
    const char* name;
    bool exists;
    bool hardLinked;
  };
  const Row rows[] = {
      {"new file", false, false},
      {"replaced file", true, false},
      {"in-place file", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfiles::TempDir dir;
    const std::string file = dir.file("f");
    if (row.exists) WriteFile(file, "old", 0644);
    if (row.hardLinked) {
      ASSERT_EQ(0, ::link(file.c_str(), dir.file("g").c_str()));
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGXFSZ, &dfl, nullptr);
      struct rlimit rl {};
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = 64 * 1024;
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(5);
      std::string why;
      const bool ok = CCheckedFileWriter::WriteWhole(file, std::string(1 << 20, 'x'), &why);
      if (ok) ::_exit(1);
      ::_exit(why.find(std::strerror(EFBIG)) != std::string::npos ? 0 : 2);
    }
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status));
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    if (row.exists) {
      EXPECT_EQ("old", ReadFile(file));
    }
    const size_t names = (row.exists ? 1u : 0u) + (row.hardLinked ? 1u : 0u);
    EXPECT_EQ(names, fwtest::Names(dir.path()).size());
  }
}

// Valid names up to the 255-byte limit are written, new and replaced: the
// temporary name never passes the limit.
TEST(CheckedFileWriterUsers, LongestNamesAreWritten) {
  testfiles::TempDir dir;
  for (size_t length : {240u, 245u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string file = dir.file(std::string(length, 'n'));
    std::string why;
    EXPECT_TRUE(CCheckedFileWriter::WriteWhole(file, "first", &why)) << why;
    EXPECT_TRUE(CCheckedFileWriter::WriteWhole(file, "second", &why)) << why;
    EXPECT_EQ("second", ReadFile(file));
  }
  EXPECT_EQ(4u, fwtest::Names(dir.path()).size());
  EXPECT_FALSE(CCheckedFileWriter::WriteWhole(dir.file(std::string(256, 'n')), "x"));
}

}  // namespace
