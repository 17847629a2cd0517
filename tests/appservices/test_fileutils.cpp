// File utilities: whole-file reads and writes with their checksum header,
// folder operations, rename, and the CryptoAPI container.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appservices_test_support.h"
#include "common/BoostFileUtils.h"

namespace {

using apptest::RefCrc32;

// Runs fn where permission bits count: as an unprivileged user in a child
// process when the test runs as root (root may write anything). Gives fn's
// result; a child that cannot drop its rights fails the test.
bool AsUnprivileged(const std::function<bool()>& fn) {
  if (geteuid() != 0) return fn();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not drop rights";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Names in a folder (everything but . and ..).
size_t EntryCount(const std::string& folder) {
  std::list<std::string> names;
  CBoostFileUtils::GetInstance()->ListFiles(folder, names);
  return names.size();
}

class FileUtils : public ::testing::Test {
 protected:
  CBoostFileUtils* fu = CBoostFileUtils::GetInstance();
  apptest::TempDir dir;
};

TEST_F(FileUtils, PlainReadAndWrite) {
  const std::string bin("a\0b\xff", 4);
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("x.bin"), bin));
  EXPECT_EQ(apptest::ReadFile(dir.file("x.bin")), bin);
  std::string data = "old";
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("x.bin"), data), 4u);
  EXPECT_EQ(data, bin);

  apptest::WriteFile(dir.file("empty"), "");
  data = "old";
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("empty"), data), 0u);
  EXPECT_EQ(data, "");
  data = "old";
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("missing"), data), 0u);
  EXPECT_EQ(data, "old");

  // Overwriting replaces the whole content and leaves no temporary file.
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("x.bin"), "z"));
  EXPECT_EQ(apptest::ReadFile(dir.file("x.bin")), "z");
  std::list<std::string> names;
  ASSERT_TRUE(fu->ListFiles(dir.path(), names));
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(FileUtils, ChecksumHeaderWidth32And16) {
  const std::string payload = "firmware payload";
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("c32"), payload, true, 32));
  const std::string raw = apptest::ReadFile(dir.file("c32"));
  ASSERT_EQ(raw.size(), payload.size() + 4);
  const uint32_t crc = RefCrc32(payload);
  EXPECT_EQ(raw.substr(0, 4), std::string({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
  std::string data;
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("c32"), data, true, 32), payload.size() + 4);
  EXPECT_EQ(data, payload);

  std::string damaged = raw;
  damaged[6] ^= 1;
  apptest::WriteFile(dir.file("c32"), damaged);
  data = "kept";
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("c32"), data, true, 32), 0u);
  EXPECT_EQ(data, "kept");

  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("c16"), payload, true, 16));
  EXPECT_EQ(apptest::ReadFile(dir.file("c16")).size(), payload.size() + 2);
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("c16"), data, true, 16), payload.size() + 2);
  EXPECT_EQ(data, payload);

  // Shorter than the header: refused, nothing read beyond the file.
  apptest::WriteFile(dir.file("short"), "ab");
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("short"), data, true, 32), 0u);
}

TEST_F(FileUtils, EncryptedPayloadNeedsAKey) {
  const std::string key = "0123456789ABCDEF";
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("enc"), "secret settings", true, 32, true, key));
  EXPECT_EQ(apptest::ReadFile(dir.file("enc")).find("secret"), std::string::npos);
  std::string data;
  EXPECT_GT(fu->ReadBinaryFile(dir.file("enc"), data, true, 32, true, key), 4u);
  EXPECT_EQ(data, "secret settings");
  EXPECT_EQ(fu->ReadBinaryFile(dir.file("enc"), data, true, 32, true, ""), 0u);
  EXPECT_FALSE(fu->WriteBinaryFile(dir.file("enc2"), "x", true, 32, true, ""));
  EXPECT_FALSE(apptest::FileExists(dir.file("enc2")));
}

TEST_F(FileUtils, FailedWritesAreReported) {
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(fu->WriteBinaryFile("/dev/full", std::string(100000, 'x')));
    EXPECT_FALSE(fu->WriteBinaryFile("/dev/full", "x", true, 32));
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // still the device, never replaced
  }
  EXPECT_FALSE(fu->WriteBinaryFile(dir.file("no/such/folder/f"), "x"));
  EXPECT_FALSE(fu->WriteBinaryFile(dir.file("no/such/folder/f"), "x", true, 32));
  EXPECT_FALSE(fu->WriteBinaryFile(dir.path(), "x"));  // a folder
  EXPECT_FALSE(fu->WriteBinaryFile("", "x"));
}

// A regular file is replaced through a temporary file; when that write
// comes up short (here: the process's file size limit, as on a full disk)
// the old file stays whole and no temporary file is left.
TEST_F(FileUtils, ShortWriteOfTheReplacementKeepsTheOldFile) {
  const std::string f = dir.file("settings.bin"), linked = dir.file("linked.bin");
  apptest::WriteFile(f, "old content");
  apptest::WriteFile(linked, "old linked");  // hard-linked: written in place
  ASSERT_EQ(link(linked.c_str(), dir.file("other name").c_str()), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool plain = fu->WriteBinaryFile(f, std::string(100000, 'x'));
  const bool withHeader = fu->WriteBinaryFile(f, std::string(100000, 'y'), true, 32);
  const bool inPlace = fu->WriteBinaryFile(linked, std::string(100000, 'z'));
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(plain);
  EXPECT_FALSE(withHeader);
  EXPECT_FALSE(inPlace);
  EXPECT_EQ(apptest::ReadFile(f), "old content");
  EXPECT_EQ(apptest::ReadFile(dir.file("other name")), "old linked");
  EXPECT_EQ(EntryCount(dir.path()), 3u);
}

// A write changes the file the path names and keeps what the path is.
TEST_F(FileUtils, WritesKeepTheDestinationsKind) {
  // A symbolic link: written through to its target, still a link.
  apptest::WriteFile(dir.file("target"), "old");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("link"), "through the link"));
  EXPECT_EQ(apptest::ReadFile(dir.file("target")), "through the link");
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A dangling link is refused (the writer's link policy): nothing is made.
  ASSERT_EQ(symlink(dir.file("later").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_FALSE(fu->WriteBinaryFile(dir.file("dangling"), "made"));
  EXPECT_FALSE(apptest::FileExists(dir.file("later")));
  ASSERT_EQ(lstat(dir.file("dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Hard links: every name sees the new content, shorter or longer.
  apptest::WriteFile(dir.file("one"), "original content");
  ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("one"), "new"));
  EXPECT_EQ(apptest::ReadFile(dir.file("two")), "new");
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("two"), "newer and longer", true, 32));
  EXPECT_EQ(apptest::ReadFile(dir.file("one")).substr(4), "newer and longer");

  // A read-only file is refused, also for a user who could replace it.
  apptest::WriteFile(dir.file("ro"), "keep");
  ASSERT_EQ(chmod(dir.file("ro").c_str(), 0444), 0);
  EXPECT_FALSE(fu->WriteBinaryFile(dir.file("ro"), "lost"));
  EXPECT_EQ(apptest::ReadFile(dir.file("ro")), "keep");
  ASSERT_EQ(stat(dir.file("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // A replaced file keeps its permissions.
  apptest::WriteFile(dir.file("mode"), "x");
  ASSERT_EQ(chmod(dir.file("mode").c_str(), 0640), 0);
  ASSERT_TRUE(fu->WriteBinaryFile(dir.file("mode"), "y"));
  ASSERT_EQ(stat(dir.file("mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(EntryCount(dir.path()), 6u);  // no temporary file left (the dangling link made nothing)
}

// A writable file in a folder that takes no new files is written in place;
// a new file there is refused.
TEST_F(FileUtils, ReadOnlyFolderWritesTheFileInPlace) {
  const std::string folder = dir.file("locked"), f = dir.file("locked/f");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  apptest::WriteFile(f, "old content, longer than the new");
  ASSERT_EQ(chmod(f.c_str(), 0666), 0);
  // The file is the writing user's own (another user's file is never written into).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  EXPECT_TRUE(AsUnprivileged([&] { return fu->WriteBinaryFile(f, "new"); }));
  EXPECT_EQ(apptest::ReadFile(f), "new");
  EXPECT_FALSE(AsUnprivileged([&] { return fu->WriteBinaryFile(dir.file("locked/g"), "x"); }));
  EXPECT_EQ(EntryCount(folder), 1u);
  chmod(folder.c_str(), 0755);
}

// Renaming a file onto itself, under any spelling or through another name of
// it, leaves it in place.
TEST_F(FileUtils, RenameOntoTheSameFileKeepsIt) {
  apptest::WriteFile(dir.file("x"), "precious");
  ASSERT_EQ(link(dir.file("x").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("x").c_str(), dir.file("soft").c_str()), 0);
  const struct {
    std::string destination, source;
  } cases[] = {
      {dir.file("x"), dir.file("x")},
      {dir.file("x"), dir.path() + "/./x"},
      {dir.path() + "\\x", dir.file("x")},
      {dir.file("x"), dir.file("hard")},
      {dir.file("x"), dir.file("soft")},
  };
  for (const auto& c : cases) {
    fu->renameFile(c.destination, c.source);
    EXPECT_EQ(apptest::ReadFile(dir.file("x")), "precious") << c.source;
    EXPECT_EQ(apptest::ReadFile(dir.file("hard")), "precious") << c.source;
    EXPECT_EQ(apptest::ReadFile(dir.file("soft")), "precious") << c.source;
  }
}

TEST_F(FileUtils, FoldersAndDeletion) {
  const std::string blanks = dir.file("with blank");
  EXPECT_TRUE(fu->CreateDirectory(blanks));
  EXPECT_TRUE(fu->IsDirectory(blanks));
  EXPECT_FALSE(apptest::FileExists(dir.file("withblank")));
  EXPECT_FALSE(fu->CreateDirectory(blanks));                      // exists already
  EXPECT_FALSE(fu->CreateDirectory(dir.file("missing/parent")));  // no exception
  EXPECT_TRUE(fu->CreateDirectory(dir.path() + "\\back"));        // '\' is a separator
  EXPECT_TRUE(fu->IsDirectory(dir.file("back")));

  apptest::WriteFile(dir.file("f.txt"), "x");
  EXPECT_TRUE(fu->FileExists(dir.file("f.txt")));
  EXPECT_FALSE(fu->IsDirectory(dir.file("f.txt")));
  EXPECT_TRUE(fu->deleteFile(dir.file("f.txt")));
  EXPECT_FALSE(fu->deleteFile(dir.file("f.txt")));
  EXPECT_FALSE(fu->FileExists(""));
}

TEST_F(FileUtils, RenameNeverLosesDifferingSource) {
  const std::string src = dir.file("src"), dst = dir.file("dst");
  apptest::WriteFile(src, "AAAA");
  apptest::WriteFile(dst, "BBBB");  // same size, other bytes
  fu->renameFile(dst, src);
  EXPECT_EQ(apptest::ReadFile(dst), "AAAA");
  EXPECT_FALSE(apptest::FileExists(src));

  apptest::WriteFile(src, "AAAA");  // same bytes: the source only goes away
  fu->renameFile(dst, src);
  EXPECT_EQ(apptest::ReadFile(dst), "AAAA");
  EXPECT_FALSE(apptest::FileExists(src));

  apptest::WriteFile(src, "CC");
  fu->renameFile(dir.file("new"), src);
  EXPECT_EQ(apptest::ReadFile(dir.file("new")), "CC");
}

TEST_F(FileUtils, TreeOperations) {
  ASSERT_EQ(apptest::Run("mkdir -p '" + dir.file("t/a/b") + "' '" + dir.file("t/c") + "'"), 0);
  apptest::WriteFile(dir.file("t/one.log"), "12345");
  apptest::WriteFile(dir.file("t/a/two.log"), "123");
  apptest::WriteFile(dir.file("t/a/b/three.txt"), "1");
  ASSERT_EQ(symlink(dir.file("t").c_str(), dir.file("t/a/loop").c_str()), 0);

  EXPECT_EQ(fu->FolderSize(dir.file("t"), false), 5u);
  EXPECT_EQ(fu->FolderSize(dir.file("t"), true), 9u);

  std::string found;
  EXPECT_TRUE(fu->FindFileInDir(dir.file("t"), found, "three.txt"));
  EXPECT_EQ(found, dir.file("t/a/b/three.txt"));
  EXPECT_FALSE(fu->FindFileInDir(dir.file("t"), found, "none"));

  testing::internal::CaptureStdout();
  std::vector<std::string> logs;
  fu->ListFilesRecursively(dir.file("t"), ".log", logs);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logs.size(), 2u);

  EXPECT_TRUE(fu->CopyDir(dir.file("t"), dir.file("copy")));  // folders only, link not followed
  EXPECT_TRUE(fu->IsDirectory(dir.file("copy/a/b")));
  EXPECT_TRUE(fu->IsDirectory(dir.file("copy/c")));
  EXPECT_FALSE(apptest::FileExists(dir.file("copy/one.log")));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fu->CopyDir(dir.file("t"), dir.file("copy")));
  EXPECT_FALSE(fu->CopyDir(dir.file("none"), dir.file("copy2")));
  // A destination inside the source (under any spelling) is refused before
  // anything is made.
  EXPECT_FALSE(fu->CopyDir(dir.file("t"), dir.file("t/c/inside")));
  EXPECT_FALSE(fu->CopyDir(dir.file("t/"), dir.file("t/./a/../inside")));
  EXPECT_FALSE(fu->CopyDir(dir.file("t"), dir.file("t")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is inside the source directory"), std::string::npos);
  EXPECT_FALSE(apptest::FileExists(dir.file("t/c/inside")));
  EXPECT_FALSE(apptest::FileExists(dir.file("t/inside")));
  // A sibling whose name starts like the source is not inside it.
  EXPECT_TRUE(fu->CopyDir(dir.file("t/a"), dir.file("t/ab")));
  EXPECT_TRUE(fu->IsDirectory(dir.file("t/ab/b")));

  testing::internal::CaptureStdout();
  fu->ListAndRemoveFilesRecursively(dir.file("t"), ".log");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(apptest::FileExists(dir.file("t/one.log")));
  EXPECT_FALSE(apptest::FileExists(dir.file("t/a/two.log")));
  EXPECT_TRUE(apptest::FileExists(dir.file("t/a/b/three.txt")));

  EXPECT_TRUE(fu->RemoveFolder(dir.file("t")));
  EXPECT_FALSE(apptest::FileExists(dir.file("t")));

  uint64_t cap = 0, fr = 0, av = 0;
  EXPECT_TRUE(fu->DiskSize(dir.path(), cap, fr, av));
  EXPECT_GT(cap, 0u);
}

TEST_F(FileUtils, TextFilesAndTimes) {
  apptest::WriteFile(dir.file("t.txt"), "a\n\nb\n\n\nc");
  EXPECT_TRUE(fu->RemoveEmptyLines(dir.file("t.txt")));
  EXPECT_EQ(apptest::ReadFile(dir.file("t.txt")), "a\nb\nc\n");
  std::vector<std::string> lines;
  EXPECT_TRUE(fu->ReadLines(dir.file("t.txt"), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fu->ReadLines(dir.file("none"), lines));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot open the File : "), std::string::npos);

  // A last-write time set to a known moment reads back as its Unix seconds.
  int fd = open(dir.file("t.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const struct timespec times[2] = {{1234567890, 0}, {1234567890, 500000000}};
  ASSERT_EQ(futimens(fd, times), 0);
  EXPECT_EQ(fu->FileTimeUnix(fd), 1234567890);
  close(fd);
  EXPECT_EQ(fu->FileTimeUnix(-1), 0);

  std::map<std::time_t, std::string> byTime;
  EXPECT_TRUE(fu->ListFilesWithPath(dir.path(), byTime));
  ASSERT_EQ(byTime.size(), 1u);
  EXPECT_EQ(byTime.begin()->first, 1234567890);
  EXPECT_EQ(byTime.begin()->second, dir.file("t.txt"));
}

// The four members without a task change nothing, even when handed real
// files and folders, and give false.
TEST_F(FileUtils, InertMembersTouchNothing) {
  apptest::WriteFile(dir.file("a"), "A");
  apptest::WriteFile(dir.file("b"), "B");
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  const std::string a = dir.file("a"), b = dir.file("b"), d = dir.file("d"), n = dir.file("new");
  const std::vector<std::function<bool()>> calls = {
      [&] { return fu->SyncFolder(d, dir.path()); },
      [&] { return fu->MergeFiles(a, b, n); },
      [&] { return fu->SignFile(a, b, n); },
      [&] { return fu->VerifyFile(a, b, n, d); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i]()) << i;
    EXPECT_EQ(apptest::ReadFile(a), "A") << i;
    EXPECT_EQ(apptest::ReadFile(b), "B") << i;
    EXPECT_EQ(EntryCount(dir.path()), 2u) << i;
    EXPECT_EQ(EntryCount(d), 0u) << i;
  }
}

TEST_F(FileUtils, CryptoApiContainerRoundTrips) {
  setenv("TIDELINK_CRYPTO_DIR", dir.file("keys").c_str(), 1);
  setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
  std::string image(2500, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7);
  apptest::WriteFile(dir.file("image.bin"), image);

  testing::internal::CaptureStdout();
  // With a password: RC4 under the MD5 of the password, no header.
  ASSERT_TRUE(fu->EncryptFile(dir.file("image.bin"), dir.file("pw.enc"), "pass word"));
  const std::string enc = apptest::ReadFile(dir.file("pw.enc"));
  EXPECT_EQ(enc.size(), image.size());
  EXPECT_NE(enc, image);
  ASSERT_TRUE(fu->DecryptFile(dir.file("pw.enc"), dir.file("pw.dec"), "pass word"));
  EXPECT_EQ(apptest::ReadFile(dir.file("pw.dec")), image);
  ASSERT_TRUE(fu->DecryptFile(dir.file("pw.enc"), dir.file("pw.bad"), "other"));
  EXPECT_NE(apptest::ReadFile(dir.file("pw.bad")), image);

  // Without a password: the session key travels under the user's exchange key.
  ASSERT_TRUE(fu->EncryptFile(dir.file("image.bin"), dir.file("key.enc"), ""));
  struct stat st;
  ASSERT_EQ(stat(dir.file("keys/default.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fu->DecryptFile(dir.file("key.enc"), dir.file("key.dec"), ""));
  EXPECT_EQ(apptest::ReadFile(dir.file("key.dec")), image);

  // Firmware wrapping: base64 of [CRC-32][container]. Files beside the
  // source and the program that the routines might take for their own
  // intermediates keep their content.
  apptest::WriteFile(dir.file("fw.bin"), "unrelated image");
  apptest::WriteFile(dir.file("dfubinary.bin"), "unrelated file");
  apptest::WriteFile(dir.path() + "dfubinary.bin", "unrelated neighbour");
  ASSERT_TRUE(fu->EncodeFirmwareFile(dir.file("image.bin"), dir.file("fw.dfu"), "pw"));
  std::string decoded;
  ASSERT_TRUE(fu->DecodeFirmwareFile(dir.file("fw.dfu"), decoded, "pw"));
  EXPECT_EQ(decoded, image);
  ASSERT_TRUE(fu->DecodeFirmwareFile(dir.file("fw.dfu"), dir.file("fw.out"), "pw"));
  EXPECT_EQ(apptest::ReadFile(dir.file("fw.out")), image);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(apptest::ReadFile(dir.file("fw.bin")), "unrelated image");
  EXPECT_EQ(apptest::ReadFile(dir.file("dfubinary.bin")), "unrelated file");
  EXPECT_EQ(apptest::ReadFile(dir.path() + "dfubinary.bin"), "unrelated neighbour");
  unlink((dir.path() + "dfubinary.bin").c_str());

  testing::internal::CaptureStderr();
  apptest::WriteFile(dir.file("short.enc"), std::string("\x10\x00\x00\x00", 4));
  EXPECT_FALSE(fu->DecryptFile(dir.file("short.enc"), dir.file("x"), ""));  // blob beyond the file
  std::string text = apptest::ReadFile(dir.file("fw.dfu"));
  text[5] = text[5] == 'A' ? 'B' : 'A';
  apptest::WriteFile(dir.file("bad.dfu"), text);
  EXPECT_FALSE(fu->DecodeFirmwareFile(dir.file("bad.dfu"), decoded, "pw"));
  apptest::WriteFile(dir.file("tiny.dfu"), "QUI=");
  EXPECT_FALSE(fu->DecodeFirmwareFile(dir.file("tiny.dfu"), decoded, "pw"));
  testing::internal::GetCapturedStderr();
  unsetenv("TIDELINK_CRYPTO_DIR");
  unsetenv("TIDELINK_HOST_DIR");
}

}  // namespace
