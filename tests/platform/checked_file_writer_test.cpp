// The one file writer (platform/checked_file_writer.h): one table of
// destinations, run once against the writer. Each row prepares a folder of
// its own, writes "NEW CONTENT" through the writer and states what must
// hold afterwards; after every row the folder holds no temporary file.
// Runs as root (the CI does): "another user" is uid 65534.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../support/FileWriterSupport.h"
#include "platform/checked_file_writer.h"
#include "test_files.h"

namespace {

using testfiles::ReadFile;
using testfiles::WriteFile;

// kNew is what every row writes unless it asks for a size; kOld marks content that must survive a
// refused or failed write, so the checks compare against it.
const std::string kNew = "NEW CONTENT";
const std::string kOld = "old content of the user";

// One destination scenario: setup builds it inside a fresh folder, ok is the expected result of
// WriteWhole and check runs afterwards; limit and size default to 0, so most rows give only the
// first four fields.
struct Row {
  const char* name;
  // Prepares dir; returns the path to write.
  std::function<std::string(const std::string& dir)> setup;
  bool ok;  // the write succeeds
  // Checks what must hold afterwards.
  std::function<void(const std::string& dir)> check;
  size_t limit = 0;  // RLIMIT_FSIZE during the write (0: none)
  size_t size = 0;   // bytes to write (0: kNew)
};

using fwtest::Lstat;

TEST(CheckedFileWriter, OneTableOfDestinations) {
  // Several rows chown files to the other uid or lchown links, which only root may do, so the test
  // fails outright rather than running rows whose setup cannot work.
  ASSERT_TRUE(fwtest::IsRoot()) << "the table needs root for its other-user rows";
  const Row rows[] = {
      {"own file keeps mode and group",
       [](const std::string& d) {
         WriteFile(d + "/f", kOld, 0640);
         // The group is moved to another group so the check can tell a kept group from root's
         // default group.
         EXPECT_EQ(0, ::chown((d + "/f").c_str(), ::geteuid(), fwtest::kOtherGid));
         return d + "/f";
       },
       true,
       [](const std::string& d) {
         EXPECT_EQ(kNew, ReadFile(d + "/f"));
         const struct stat st = Lstat(d + "/f");
         EXPECT_EQ(0640u, st.st_mode & 07777);
         EXPECT_EQ(::geteuid(), st.st_uid);
         EXPECT_EQ(fwtest::kOtherGid, st.st_gid);
       }},
      {"another user's file: refused, never written into or given our bytes",
       [](const std::string& d) {
         // Mode 0666 lets root open the file for writing anyway, so the refusal has to come from
         // the owner, not from the permission bits.
         WriteFile(d + "/f", kOld, 0666);
         EXPECT_EQ(0, ::chown((d + "/f").c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
         return d + "/f";
       },
       false,
       [](const std::string& d) {
         EXPECT_EQ(kOld, ReadFile(d + "/f"));
         EXPECT_EQ(fwtest::kOtherUid, Lstat(d + "/f").st_uid);
       }},
      {"another user's hard-linked file: refused, not written in place",
       [](const std::string& d) {
         WriteFile(d + "/f", kOld, 0666);
         EXPECT_EQ(0, ::chown((d + "/f").c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
         // The second name g is what the check reads: it must still hold kOld, so nothing reached
         // the shared inode either.
         EXPECT_EQ(0, ::link((d + "/f").c_str(), (d + "/g").c_str()));
         return d + "/f";
       },
       false,
       [](const std::string& d) { EXPECT_EQ(kOld, ReadFile(d + "/g")); }},
      {"new file",
       [](const std::string& d) { return d + "/new"; },
       true,
       [](const std::string& d) { EXPECT_EQ(kNew, ReadFile(d + "/new")); }},
      {"link to a file of the same user: followed, stays a link",
       [](const std::string& d) {
         WriteFile(d + "/target", kOld, 0600);
         EXPECT_EQ(0, ::symlink("target", (d + "/link").c_str()));
         return d + "/link";
       },
       true,
       [](const std::string& d) {
         EXPECT_EQ(kNew, ReadFile(d + "/target"));
         EXPECT_TRUE(S_ISLNK(Lstat(d + "/link").st_mode));
         EXPECT_EQ(0600u, Lstat(d + "/target").st_mode & 07777);
       }},
      {"link to another user's file: refused",
       [](const std::string& d) {
         WriteFile(d + "/theirs", kOld, 0666);
         EXPECT_EQ(0, ::chown((d + "/theirs").c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
         EXPECT_EQ(0, ::symlink((d + "/theirs").c_str(), (d + "/link").c_str()));
         return d + "/link";
       },
       false,
       [](const std::string& d) {
         EXPECT_EQ(kOld, ReadFile(d + "/theirs"));
         EXPECT_TRUE(S_ISLNK(Lstat(d + "/link").st_mode));
       }},
      {"link planted by another user to our file: refused",
       [](const std::string& d) {
         WriteFile(d + "/mine", kOld, 0600);
         EXPECT_EQ(0, ::symlink((d + "/mine").c_str(), (d + "/link").c_str()));
         // lchown changes the owner of the link itself, not of its target, so only the link is
         // foreign while the target is our own 0600 file.
         EXPECT_EQ(0, ::lchown((d + "/link").c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
         return d + "/link";
       },
       false,
       [](const std::string& d) { EXPECT_EQ(kOld, ReadFile(d + "/mine")); }},
      {"dangling link: refused, nothing made",
       [](const std::string& d) {
         // The target does not exist; the check confirms that no file was created at it through
         // the link.
         EXPECT_EQ(0, ::symlink((d + "/nowhere").c_str(), (d + "/link").c_str()));
         return d + "/link";
       },
       false,
       [](const std::string& d) {
         EXPECT_FALSE(testfiles::Exists(d + "/nowhere"));
         EXPECT_TRUE(S_ISLNK(Lstat(d + "/link").st_mode));
       }},
      {"directory in the way: never removed",
       [](const std::string& d) {
         EXPECT_EQ(0, ::mkdir((d + "/out").c_str(), 0755));
         return d + "/out";
       },
       false,
       [](const std::string& d) { EXPECT_TRUE(S_ISDIR(Lstat(d + "/out").st_mode)); }},
      {"read-only file: refused even for root",
       [](const std::string& d) {
         // Root passes the permission bits at open, so this refusal of a 0444 file has to come
         // from the writer's own check of the mode.
         WriteFile(d + "/ro", kOld, 0444);
         return d + "/ro";
       },
       false,
       [](const std::string& d) {
         EXPECT_EQ(kOld, ReadFile(d + "/ro"));
         EXPECT_EQ(0444u, Lstat(d + "/ro").st_mode & 07777);
       }},
      {"full disk (RLIMIT_FSIZE): the old file stays whole",
       [](const std::string& d) {
         // The 100000 'x' bytes exceed the 4096-byte RLIMIT_FSIZE, so the write fails partway, as
         // on a full disk.
         WriteFile(d + "/f", kOld, 0644);
         return d + "/f";
       },
       false,
       [](const std::string& d) { EXPECT_EQ(kOld, ReadFile(d + "/f")); },
       4096, 100000},
      {"full disk on a new file: no file left",
       [](const std::string& d) { return d + "/new"; },
       false,
       [](const std::string& d) { EXPECT_TRUE(fwtest::Names(d).empty()); },
       4096, 100000},
      {"hard links: every name sees the new content, not split",
       [](const std::string& d) {
         WriteFile(d + "/one", kOld, 0644);
         EXPECT_EQ(0, ::link((d + "/one").c_str(), (d + "/two").c_str()));
         return d + "/one";
       },
       true,
       [](const std::string& d) {
         EXPECT_EQ(kNew, ReadFile(d + "/two"));
         // The same inode and a link count of 2 show both names still share one file; a new file
         // put under one name would give the names different inodes and leave two with a count of
         // 1.
         EXPECT_EQ(Lstat(d + "/one").st_ino, Lstat(d + "/two").st_ino);
         EXPECT_EQ(2u, Lstat(d + "/one").st_nlink);
       }},
      {"hard links on a full disk: both names keep the old content",
       [](const std::string& d) {
         // Same two names as the row above, but under the size limit: a failed write must leave
         // the shared content as it was under both names.
         WriteFile(d + "/one", kOld, 0644);
         EXPECT_EQ(0, ::link((d + "/one").c_str(), (d + "/two").c_str()));
         return d + "/one";
       },
       false,
       [](const std::string& d) {
         EXPECT_EQ(kOld, ReadFile(d + "/one"));
         EXPECT_EQ(kOld, ReadFile(d + "/two"));
       },
       4096, 100000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder, so a leftover from one row cannot change the outcome of the
    // next.
    testfiles::TempDir dir;
    const std::string path = row.setup(dir.path());
    // A size of 0 selects kNew; otherwise that many 'x' bytes are written, large enough to pass
    // the limit.
    const std::string bytes = row.size == 0 ? kNew : std::string(row.size, 'x');
    bool ok;
    std::string why;
    {
      // The block ends the limit's scope right after the write, so check and HasTemporary run
      // without it.
      std::unique_ptr<fwtest::FileSizeLimit> limit;
      if (row.limit != 0) limit.reset(new fwtest::FileSizeLimit(row.limit));
      ok = CCheckedFileWriter::WriteWhole(path, bytes, &why);
    }
    EXPECT_EQ(row.ok, ok) << why;
    if (!row.ok) {
      // Every refusal must give a reason in why, not just return false.
      EXPECT_FALSE(why.empty());
    }
    row.check(dir.path());
    // No temporary may remain whether the write succeeded or failed.
    EXPECT_FALSE(fwtest::HasTemporary(dir.path()));
  }
}

// A writable file in a folder its user cannot write (checked as that user):
// still saved, in place; the folder gets no new name.
TEST(CheckedFileWriter, WritableFileInAReadOnlyFolder) {
  ASSERT_TRUE(fwtest::IsRoot());
  testfiles::TempDir dir;
  // Opens the parent so uid 65534 can reach the folder inside.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string folder = dir.file("ro");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  WriteFile(folder + "/f", kOld, 0644);
  ASSERT_EQ(0, ::chown((folder + "/f").c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
  // The folder is made 0555 only after the file is placed in it, so the other user cannot create
  // any name there and only a write in place can succeed.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0555));
  const std::string file = folder + "/f";
  EXPECT_TRUE(fwtest::RunAsOtherUser([&] { return CCheckedFileWriter::WriteWhole(file, kNew); }));
  EXPECT_EQ(kNew, ReadFile(file));
  // A single name shows no temporary or other name was left in the read-only folder.
  EXPECT_EQ(1u, fwtest::Names(folder).size());
  // The owner stays the other user, as a write in place keeps the inode.
  EXPECT_EQ(fwtest::kOtherUid, Lstat(file).st_uid);
}

// Outputs that must not be some other file: refused by device and inode,
// also through a link or a second name.
TEST(CheckedFileWriter, NotSameAsComparesTheFileItself) {
  testfiles::TempDir dir;
  WriteFile(dir.file("input"), kOld);
  ASSERT_EQ(0, ::symlink("input", dir.file("link").c_str()));
  ASSERT_EQ(0, ::link(dir.file("input").c_str(), dir.file("second").c_str()));
  CCheckedFileWriter::Options options;
  // The refusal goes by device and inode, so link (a symlink to input) and second (a hard link to
  // it) are refused just as input itself is.
  options.notSameAs = {dir.file("input")};
  for (const char* name : {"input", "link", "second"}) {
    std::string why;
    EXPECT_FALSE(CCheckedFileWriter::WriteWhole(dir.file(name), kNew, options, &why)) << name;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(kOld, ReadFile(dir.file("input")));
  // A capped mode for derived outputs.
  options.maxMode = 0600;
  ASSERT_TRUE(CCheckedFileWriter::WriteWhole(dir.file("derived"), kNew, options));
  EXPECT_EQ(0u, testfiles::ModeOf(dir.file("derived")) & 077);
}

// Pieces at offsets (the MF4 writer patches its header at the end) and an
// aborted write that leaves the destination as it was.
TEST(CheckedFileWriter, OffsetsAndAbort) {
  testfiles::TempDir dir;
  WriteFile(dir.file("f"), kOld);
  {
    CCheckedFileWriter w;
    ASSERT_TRUE(w.Open(dir.file("f")));
    // Write appends at 0..7, WriteAt(0) overwrites the first two bytes giving "ABxxyyyy", and the
    // next Write appends at 8, so the result is "ABxxyyyyzz".
    ASSERT_TRUE(w.Write("xxxxyyyy", 8));
    ASSERT_TRUE(w.WriteAt(0, "AB", 2));
    ASSERT_TRUE(w.Write("zz", 2));
    ASSERT_TRUE(w.Commit());
  }
  // kOld is longer than ten bytes, yet none of it is left: the commit replaces the content rather
  // than overlaying it.
  EXPECT_EQ("ABxxyyyyzz", ReadFile(dir.file("f")));
  {
    CCheckedFileWriter w;
    ASSERT_TRUE(w.Open(dir.file("f")));
    // With no Commit, the destructor has to drop these bytes and remove the temporary, which the
    // two checks below confirm.
    ASSERT_TRUE(w.Write("lost", 4));
  }  // destroyed without Commit
  EXPECT_EQ("ABxxyyyyzz", ReadFile(dir.file("f")));
  EXPECT_FALSE(fwtest::HasTemporary(dir.path()));
}

}  // namespace
