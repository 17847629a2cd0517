// The file writer against a second local user and against kills: a link
// swapped in a loop by another user, a link in a folder of the path, a file
// planted in a sticky folder, kill -9 during ordinary and in-place writes,
// a pipe put at the name before Commit, the default SIGXFSZ disposition,
// the longest names, an INI file swapped for a link to a root-only file
// while root writes it, two processes writing one hard-linked file at once
// and a keep folder made first by another user. Runs as root (the CI
// does); "another user" is a child process that drops to uid 65534 (or to
// a uid nobody uses, for the keep folder).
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
#include "platform/winapi.h"
#include "test_files.h"

namespace {

using testfiles::ReadFile;
using testfiles::WriteFile;

#define NEED_ROOT()                                                        \
  do {                                                                     \
    if (!fwtest::IsRoot()) GTEST_SKIP() << "needs root to act as a second user"; \
  } while (0)

using fwtest::Lstat;

using fwtest::BecomeOtherUser;
using fwtest::BecomeUser;
using fwtest::KeepFolderOf;
using fwtest::KeepNameOf;
using fwtest::WaitChild;

// The entries of the keep folder that belong to the file st: its copy and
// the temporary files of one being made.
std::vector<std::string> KeptCopiesOf(uid_t uid, const struct stat& st) {
  std::vector<std::string> out;
  const std::string name = KeepNameOf(st);
  for (const std::string& n : fwtest::Names(KeepFolderOf(uid))) {
    if (n == name || n.rfind("." + name + ".", 0) == 0) out.push_back(n);
  }
  return out;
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
// write) is whole, the old or the new content, and nothing of the killed
// write is left: neither its temporary file beside the file nor, for an
// in-place write, its kept copy (whole or being made) in the keep folder.
// Another user's file of the same look is not removed. A kept copy whose
// file was removed stays when the next in-place write opens the keep
// folder (it expires by age).
TEST(CheckedFileWriterUsers, KillDuringAWriteLeavesTheOldOrTheNewFile) {
  NEED_ROOT();
  const size_t kSize = 48u << 20;
  const std::string oldContent(kSize, 'o');
  const std::string newContent(kSize, 'n');
  enum class Phase { kTemporary, kKeepCopy, kCopyIn };
  struct Row {
    const char* name;
    Phase phase;    // where the kill comes
    double at;      // fraction of the file reached when the kill comes
    bool removeFile;  // the file is removed after the kill (its copy is swept)
  };
  const Row rows[] = {
      {"ordinary write, temporary file at a quarter", Phase::kTemporary, 0.25, false},
      {"ordinary write, temporary file at three quarters", Phase::kTemporary, 0.75, false},
      {"in-place write, old content half kept", Phase::kKeepCopy, 0.5, false},
      {"in-place write, first bytes changed", Phase::kCopyIn, 0.0, false},
      {"in-place write, half changed", Phase::kCopyIn, 0.5, false},
      {"in-place write, half changed, then the file removed", Phase::kCopyIn, 0.5, true},
  };
  const std::string keepFolder = KeepFolderOf(::geteuid());
  for (const Row& row : rows) {
   const bool inPlace = row.phase != Phase::kTemporary;
   // A writer that ended before the kill point (a very fast disk) is tried
   // again: each row must see one kill in the middle.
   bool killedMidway = false;
   for (int attempt = 0; attempt < 5 && !killedMidway; ++attempt) {
    SCOPED_TRACE(row.name);
    testfiles::TempDir dir;
    const std::string file = dir.file("data.bin");
    WriteFile(file, oldContent, 0644);
    if (inPlace) {
      ASSERT_EQ(0, ::link(file.c_str(), dir.file("second").c_str()));
    }
    const struct stat fileStat = Lstat(file);
    const std::string keepName = KeepNameOf(fileStat);
    // Another hard-linked file, made now so that it never gets the number
    // of the file removed later.
    const std::string other = dir.file("other.bin");
    if (row.removeFile) {
      WriteFile(other, "other", 0644);
      ASSERT_EQ(0, ::link(other.c_str(), dir.file("other2").c_str()));
    }
    const std::string foreign = dir.file(".data.bin.tmp-tl-AbCdEf");
    WriteFile(foreign, "not ours", 0600);
    ASSERT_EQ(0, ::chown(foreign.c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
    const pid_t pid = fwtest::ForkWriter(file, newContent);
    ASSERT_GE(pid, 0);
    const off_t mark = off_t(double(kSize) * row.at);
    // The condition: for an ordinary write, the temporary file's size; for
    // the kept copy, the size of the copy being made; in place, the byte at
    // the mark of the file itself.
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
          switch (row.phase) {
            case Phase::kCopyIn: {
              char c = 0;
              return ::pread(probe, &c, 1, mark) == 1 && c == 'n';
            }
            case Phase::kKeepCopy:
              for (const std::string& n : fwtest::Names(keepFolder)) {
                if (n.rfind("." + keepName + ".tmp-tl-", 0) == 0 &&
                    Lstat(keepFolder + "/" + n).st_size > mark) {
                  return true;
                }
              }
              return false;
            case Phase::kTemporary:
              for (const std::string& n : fwtest::Names(dir.path())) {
                if (n.rfind(".data.bin.tmp-tl-", 0) == 0 && dir.file(n) != foreign &&
                    Lstat(dir.file(n)).st_size > mark) {
                  return true;
                }
              }
              return false;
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
    if (row.removeFile) {
      // The torn file goes; the next in-place write of another file opens
      // the keep folder and sweeps it.
      ASSERT_EQ(0, ::unlink(file.c_str()));
      ASSERT_EQ(0, ::unlink(dir.file("second").c_str()));
      std::string why;
      EXPECT_TRUE(CCheckedFileWriter::WriteWhole(other, "written", &why)) << why;
      EXPECT_EQ("written", ReadFile(dir.file("other2")));
      // The copy of a file not found now is kept (it expires by age).
      const std::vector<std::string> kept = KeptCopiesOf(::geteuid(), fileStat);
      EXPECT_TRUE(kept.size() == 1 && kept[0] == keepName) << "the copy of a file not found was not kept";
      fwtest::RemoveKeptCopyOf(::geteuid(), fileStat, file);
      EXPECT_TRUE(KeptCopiesOf(::geteuid(), Lstat(other)).empty());
      EXPECT_EQ("not ours", ReadFile(foreign)) << "another user's file was removed";
      continue;
    }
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
    if (inPlace) {
      EXPECT_EQ(after, ReadFile(dir.file("second")));
      EXPECT_EQ(2u, Lstat(file).st_nlink);
    }
    for (const std::string& n : fwtest::Names(dir.path())) {
      EXPECT_TRUE(n == "data.bin" || n == "second" || dir.file(n) == foreign) << "left behind: " << n;
    }
    for (const std::string& n : KeptCopiesOf(::geteuid(), fileStat)) {
      ADD_FAILURE() << "kept copy left behind: " << keepFolder << "/" << n;
    }
    EXPECT_EQ("not ours", ReadFile(foreign)) << "another user's file was removed";
   }
   EXPECT_TRUE(killedMidway) << row.name << ": the writer always ended before the kill point";
  }
}

// The next Open of a file takes away a killed writer's pieces of its copy,
// but never the piece a live writer is still making: an Open while another
// writer makes its copy waits for it (or is refused as busy), and that
// writer's Commit ends whole.
TEST(CheckedFileWriterUsers, OpenDuringACopyBeingMadeLeavesItToItsWriter) {
  NEED_ROOT();
  const size_t kSize = 48u << 20;
  const std::string newContent(kSize, 'n');
  testfiles::TempDir dir;
  const std::string file = dir.file("data.bin");
  WriteFile(file, std::string(kSize, 'o'), 0644);
  ASSERT_EQ(0, ::link(file.c_str(), dir.file("second").c_str()));
  const std::string keepFolder = KeepFolderOf(::geteuid());
  const std::string piecePrefix = "." + KeepNameOf(Lstat(file)) + ".tmp-tl-";
  const pid_t pid = fwtest::ForkWriter(file, newContent);
  ASSERT_GE(pid, 0);
  int status = 0;
  bool ended = false;
  const bool seen = testsupport::WaitUntil(
      [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          return true;
        }
        for (const std::string& n : fwtest::Names(keepFolder)) {
          if (n.rfind(piecePrefix, 0) == 0) return true;
        }
        return false;
      },
      testsupport::kHangMs, 0);
  ASSERT_TRUE(seen);
  {
    CCheckedFileWriter next;
    const bool opened = next.Open(file);
    EXPECT_TRUE(opened || next.Error() == EBUSY) << next.ErrorText();
    next.Abort();
  }
  if (!ended) {
    ASSERT_TRUE(WaitChild(pid, &status));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the live writer's Commit failed";
  EXPECT_TRUE(ReadFile(file) == newContent) << "the live writer's content is not whole";
  EXPECT_TRUE(KeptCopiesOf(::geteuid(), Lstat(file)).empty());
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

// Root writes an INI file (WritePrivateProfileString) in a folder another
// user owns, the way a program run with sudo keeps Passthru.ini beside it;
// the other user swaps the file for a link to a root-only INI file and
// back, again and again, and reads whatever is at the name. Root's text
// never reaches a file the other user can read: what the write reads is
// the file it replaces, found under its link rule.
TEST(CheckedFileWriterUsers, IniWriteNeverCopiesARootOnlyFileOut) {
  NEED_ROOT();
  constexpr int kWrites = 20000;
  const char kSecretText[] = "ROOT-ONLY-TEXT";
  // In memory where the machine has it (/dev/shm): the writes' syncs then
  // cost nothing, and 20,000 of them take seconds, not minutes.
  struct ShmDir {
    std::string path;
    ShmDir() {
      struct stat st {};
      char pattern[] = "/dev/shm/tl_test_XXXXXX";
      char fallback[] = "/tmp/tl_test_XXXXXX";
      const char* made = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? ::mkdtemp(pattern) : nullptr;
      if (made == nullptr) made = ::mkdtemp(fallback);
      path = made != nullptr ? made : "/nonexistent";
    }
    ~ShmDir() { testfiles::TempDir::RemoveTree(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
  } dir;
  ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
  const std::string privateDir = dir.file("private");
  ASSERT_EQ(0, ::mkdir(privateDir.c_str(), 0700));
  const std::string secret = privateDir + "/secret.ini";
  WriteFile(secret, std::string("[Secret]\nKey=") + kSecretText + "\n", 0600);
  const std::string shared = dir.file("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, ::chown(shared.c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
  const std::string ini = shared + "/Passthru.ini";
  const std::string bait = shared + "/bait";
  ASSERT_TRUE(WritePrivateProfileStringA("Settings", "Count", "0", ini.c_str()));
  ASSERT_EQ(0u, Lstat(ini).st_uid);
  Shared* mem = MapShared();
  ASSERT_NE(nullptr, mem);
  std::atomic<long>* leaked = &mem->count;  // reads of the secret text by the other user
  std::atomic<int>* swaps = &mem->ready;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!BecomeOtherUser() || ::symlink(secret.c_str(), bait.c_str()) != 0) ::_exit(3);
    char buf[4096];
    while (!mem->stop) {
      if (::renameat2(AT_FDCWD, ini.c_str(), AT_FDCWD, bait.c_str(), RENAME_EXCHANGE) != 0) continue;
      ++*swaps;
      // Whatever the other user can read in the folder: the file at either
      // name (one of them is root's file now).
      for (const std::string& name : {ini, bait}) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0 && std::string(buf, size_t(n)).find(kSecretText) != std::string::npos) ++*leaked;
      }
    }
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return *swaps > 10; })) << "the other user's swap loop did not start";
  int written = 0;
  const auto start = std::chrono::steady_clock::now();
  // Each refused write says why on standard error: thousands of lines here.
  std::fflush(stderr);
  const int savedStderr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) ::dup2(devNull, 2);
  for (int i = 1; i <= kWrites; ++i) {
    if (WritePrivateProfileStringA("Settings", "Count", std::to_string(i).c_str(), ini.c_str())) ++written;
  }
  std::fflush(stderr);
  if (savedStderr >= 0) ::dup2(savedStderr, 2);
  for (int fd : {savedStderr, devNull}) {
    if (fd >= 0) ::close(fd);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const int swapCount = *swaps;
  mem->stop = true;
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's loop failed";
  std::printf("%d writes in %lld ms: %d written, %d swaps\n", kWrites, static_cast<long long>(ms.count()),
              written, swapCount);
  EXPECT_EQ(0, leaked->load()) << "the other user read root-only text";
  // Every file root left in the folder that others may read holds none of it.
  for (const std::string& n : fwtest::Names(shared)) {
    const struct stat st = Lstat(shared + "/" + n);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0004) != 0) {
      EXPECT_EQ(std::string::npos, ReadFile(shared + "/" + n).find(kSecretText)) << n;
    }
  }
  EXPECT_EQ(std::string("[Secret]\nKey=") + kSecretText + "\n", ReadFile(secret));
  EXPECT_EQ(0600u, Lstat(secret).st_mode & 07777);
  EXPECT_GT(swapCount, 1000) << "too few swaps to race";
  EXPECT_GT(written, 0);
  ::munmap(mem, sizeof(Shared));
}

// Two processes write one hard-linked 32 MiB file (so in place) and commit
// at the same moment, 10 times: the file is always whole, one writer's
// content at both names, and no kept copy is left. Each Commit either
// succeeds or is refused with the reason; a torn file never has two.
TEST(CheckedFileWriterUsers, TwoInPlaceWritersNeverTearTheFile) {
  NEED_ROOT();
  const size_t kSize = 32u << 20;
  constexpr int kRuns = 10;
  int bothSucceeded = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testfiles::TempDir dir;
    const std::string file = dir.file("data.bin");
    WriteFile(file, std::string(kSize, 'o'), 0644);
    ASSERT_EQ(0, ::link(file.c_str(), dir.file("second").c_str()));
    const struct stat fileStat = Lstat(file);
    Shared* mem = MapShared();
    ASSERT_NE(nullptr, mem);
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
      pids[w] = ::fork();
      ASSERT_GE(pids[w], 0);
      if (pids[w] == 0) {
        const std::string content(kSize, w == 0 ? 'a' : 'b');
        CCheckedFileWriter writer;
        if (!writer.Open(file)) ::_exit(10);
        for (size_t at = 0; at < kSize; at += 1u << 20) {
          if (!writer.Write(content.data() + at, 1u << 20)) ::_exit(11);
        }
        ++mem->ready;
        while (!mem->stop) {
        }
        if (writer.Commit()) ::_exit(0);
        // A refusal comes with its reason.
        ::_exit(writer.ErrorText().find(": ") != std::string::npos ? 1 : 12);
      }
    }
    const bool ready = testsupport::WaitUntil([&] { return mem->ready == 2; }, testsupport::kHangMs, 0);
    mem->stop = true;
    int results[2] = {-1, -1};
    for (int w = 0; w < 2; ++w) {
      int status = 0;
      ASSERT_TRUE(WaitChild(pids[w], &status));
      ASSERT_TRUE(WIFEXITED(status)) << "writer " << w << " was killed";
      results[w] = WEXITSTATUS(status);
    }
    ::munmap(mem, sizeof(Shared));
    ASSERT_TRUE(ready);
    EXPECT_TRUE(results[0] == 0 || results[0] == 1) << results[0];
    EXPECT_TRUE(results[1] == 0 || results[1] == 1) << results[1];
    const std::string after = ReadFile(file);
    ASSERT_EQ(kSize, after.size());
    const size_t firstOther = after.find_first_not_of(after[0]);
    EXPECT_EQ(std::string::npos, firstOther)
        << "torn: '" << after[0] << "' up to byte " << firstOther << ", then '" << after[firstOther]
        << "'; commits " << results[0] << " " << results[1];
    // The content is a writer's that succeeded (the old one when none did).
    if (after[0] == 'a') {
      EXPECT_EQ(0, results[0]);
    } else if (after[0] == 'b') {
      EXPECT_EQ(0, results[1]);
    } else {
      EXPECT_TRUE(results[0] != 0 && results[1] != 0) << "the old content after a success";
    }
    EXPECT_TRUE(after == ReadFile(dir.file("second")));
    EXPECT_TRUE(KeptCopiesOf(::geteuid(), fileStat).empty());
    EXPECT_FALSE(fwtest::HasTemporary(dir.path()));
    if (results[0] == 0 && results[1] == 0) ++bothSucceeded;
  }
  std::printf("%d of %d runs: both commits succeeded, one after the other\n", bothSucceeded, kRuns);
}

// Another user made the keep folder of a user first (or the user's own
// folder of that name is open to others): the user's in-place writes still
// go through, with the old content kept beside the file meanwhile; the
// folder of the other user is never written into, and nothing is left.
// The user is a uid nobody else uses, so the folder is this test's alone.
TEST(CheckedFileWriterUsers, KeepFolderMadeFirstByAnotherUser) {
  NEED_ROOT();
  const uid_t user = 61000 + uid_t(::getpid() % 3000);
  const std::string keepFolder = KeepFolderOf(user);
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Row rows[] = {
      {"made by another user, open to all", fwtest::kOtherUid, 0777},
      {"made by another user, private", fwtest::kOtherUid, 0700},
      {"the user's own, open to others", user, 0755},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testfiles::TempDir::RemoveTree(keepFolder);
    ASSERT_EQ(0, ::mkdir(keepFolder.c_str(), 0700));
    ASSERT_EQ(0, ::chown(keepFolder.c_str(), row.owner, row.owner));
    ASSERT_EQ(0, ::chmod(keepFolder.c_str(), row.mode));
    testfiles::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string folder = dir.file("home");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string file = folder + "/table.xml";
    WriteFile(file, "old", 0644);
    ASSERT_EQ(0, ::link(file.c_str(), (folder + "/second").c_str()));
    for (const std::string& p : {folder, file}) ASSERT_EQ(0, ::chown(p.c_str(), user, user));
    std::string why;
    int pipeFd[2];
    ASSERT_EQ(0, ::pipe(pipeFd));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFd[0]);
      if (!BecomeUser(user, user)) ::_exit(3);
      std::string reason;
      const bool ok = CCheckedFileWriter::WriteWhole(file, "new", &reason);
      (void)!::write(pipeFd[1], reason.data(), reason.size());
      ::_exit(ok ? 0 : 1);
    }
    ::close(pipeFd[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) why.append(buf, size_t(n));
    ::close(pipeFd[0]);
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write was refused: " << why;
    EXPECT_EQ("new", ReadFile(folder + "/second"));
    EXPECT_EQ(2u, Lstat(file).st_nlink);
    EXPECT_TRUE(fwtest::Names(keepFolder).empty()) << "written into a folder not the user's own";
    EXPECT_EQ(row.owner, Lstat(keepFolder).st_uid);
    EXPECT_EQ(row.mode, Lstat(keepFolder).st_mode & 07777);
    for (const std::string& name : fwtest::Names(folder)) {
      EXPECT_TRUE(name == "table.xml" || name == "second") << "left behind: " << name;
    }
  }
  testfiles::TempDir::RemoveTree(keepFolder);
}

}  // namespace
