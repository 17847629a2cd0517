// INI and text helpers, identifier texts, elevation, the tools' logger,
// special folders and the key settings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "appservices/AppConfig.h"
#include "appservices/CFltfDBUtil.h"
#include "appservices/ToolLog.h"
#include "appservices/ToolUtil.h"
#include "appservices_test_support.h"
#include "platform/shell.h"

namespace {

using apptest::RefCrc32;

// ReadIniString answers with fixed texts instead of failing: "File Not Found" for an absent file,
// "Error" for a missing key and "" for a key present without a value.
TEST(FltfDBUtil, ReadIniString) {
  apptest::TempDir dir;
  CFltfDBUtil util;
  const std::string ini = dir.file("a.ini");
  EXPECT_EQ(util.ReadIniString(ini, "S", "k"), "File Not Found");
  apptest::WriteFile(ini, "[S]\nk=value\nempty=\n");
  EXPECT_EQ(util.ReadIniString(ini, "S", "k"), "value");
  EXPECT_EQ(util.ReadIniString(ini, "S", "empty"), "");
  EXPECT_EQ(util.ReadIniString(ini, "S", "missing"), "Error");
  // 3000 characters are written but only 2023 come back, so the read is bounded at that length.
  util.WriteIniString(ini, "T", "n", std::string(3000, 'x'));
  EXPECT_EQ(util.ReadIniString(ini, "T", "n").size(), 2023u);
}

TEST(FltfDBUtil, SplitPath) {
  CFltfDBUtil util;
  std::map<int, std::string> parts;
  // Runs of separators yield no empty parts and the leading and trailing ones are skipped; parts
  // are numbered from 0. Each character of the separator string splits, so "/\\" cuts x/y\z into
  // three.
  util.SplitPath("\\\\a\\\\b\\", "\\", parts);
  EXPECT_EQ(parts, (std::map<int, std::string>{{0, "a"}, {1, "b"}}));
  parts.clear();
  util.SplitPath("x/y\\z", "/\\", parts);
  EXPECT_EQ(parts.size(), 3u);
}

TEST(FltfDBUtil, HexTextConversionsStayInTheirBuffers) {
  CFltfDBUtil util;
  char out[16];
  // Backslash-separated hex fields become bytes and the count is returned; a NUL follows the last
  // byte.
  EXPECT_EQ(util.HexTextToString(out, "41\\42\\43"), 3);
  EXPECT_EQ(std::string(out, 4), std::string("ABC\0", 4));
  // Text that is not in the field form is copied unchanged and 0 is returned; a leading and a
  // trailing backslash, as in "\\41\\", also make it plain text.
  EXPECT_EQ(util.HexTextToString(out, "plain text"), 0);
  EXPECT_STREQ(out, "plain text");
  EXPECT_EQ(util.HexTextToString(out, "\\41\\"), 0);
  EXPECT_STREQ(out, "\\41\\");
  // The field "1FF" keeps only its low byte FF and the non-hex field "zz" gives 0.
  EXPECT_EQ(util.HexTextToString(out, "1FF\\zz\\7"), 3);
  EXPECT_EQ(std::string(out, 3), std::string("\xFF\x00\x07", 3));

  // A small buffer is never overrun (canary after it).
  struct {
    char buf[4];
    char canary[4];
  } small;
  // Filling both arrays with 'C' makes any write past buf visible as a changed canary.
  std::memset(&small, 'C', sizeof(small));
  // With room for 4, only three of the seven fields are decoded and the fourth byte is the
  // terminator; plain text is likewise cut to three characters.
  EXPECT_EQ(util.HexTextToString(small.buf, sizeof(small.buf), "1\\2\\3\\4\\5\\6\\7"), 3);
  EXPECT_EQ(small.buf[3], '\0');
  EXPECT_EQ(std::string(small.canary, 4), "CCCC");
  EXPECT_EQ(util.HexTextToString(small.buf, sizeof(small.buf), "a long plain text"), 0);
  EXPECT_STREQ(small.buf, "a l");
  EXPECT_EQ(std::string(small.canary, 4), "CCCC");

  // HexTextToBuffer returns a new[] array the caller releases with delete[], decoded or copied as
  // HexTextToString would.
  char* b = util.HexTextToBuffer("41\\42");
  EXPECT_STREQ(b, "AB");
  delete[] b;
  b = util.HexTextToBuffer("text");
  EXPECT_STREQ(b, "text");
  delete[] b;
}

TEST(ToolUtil, MakeIdText) {
  char expect[16];
  // The expected text is the reference CRC-32 of the input as eight uppercase hex digits.
  std::snprintf(expect, sizeof(expect), "%08X", RefCrc32("device-id"));
  EXPECT_EQ(toolutil::MakeIdText("device-id"), expect);
  EXPECT_EQ(toolutil::MakeIdText("device-id"), toolutil::MakeIdText("device-id"));
  const std::string a = toolutil::MakeIdText(""), b = toolutil::MakeIdText("");
  EXPECT_EQ(a.size(), 8u);
  // An empty input yields a different 8-character text on each call.
  EXPECT_NE(a, b);
  // Only the first 254 characters count; longer texts are safe.
  const std::string longText(5000, 'q');
  // Characters after the 254th do not change the result, even for a 5000-character input.
  EXPECT_EQ(toolutil::MakeIdText(longText), toolutil::MakeIdText(longText.substr(0, 254)));
}

class Elevation : public ::testing::Test {
 protected:
  // Forces the non-administrator path for each test; TearDown passes -1 to return to the normal
  // check and removes the helper variable.
  void SetUp() override { plat::SetUserIsAdminForTest(0); }
  void TearDown() override {
    plat::SetUserIsAdminForTest(-1);
    unsetenv("TIDELINK_ELEVATOR");
  }
  // An elevation helper that ends with the given exit code.
  void Helper(int code) {
    // Writes a shell script that exits with the given code, makes it executable and names it in
    // the variable RunAsAdmin reads for its helper.
    const std::string path = dir.file("elevate" + std::to_string(code));
    apptest::WriteFile(path, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    chmod(path.c_str(), 0755);
    setenv("TIDELINK_ELEVATOR", path.c_str(), 1);
  }
  apptest::TempDir dir;
};

TEST_F(Elevation, AdministratorNeedsNothing) {
  plat::SetUserIsAdminForTest(1);
  EXPECT_TRUE(RunAsAdmin());
}

TEST_F(Elevation, RefusalAndFailuresAreReportedAsFailures) {
  // Exit 126 prints the refusal message; 127 fails without output; a helper path that does not
  // exist also fails.
  Helper(126);  // the user dismissed the prompt
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RunAsAdmin());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "End user did not allow elevation\n");

  Helper(127);  // not authorised
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RunAsAdmin());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  setenv("TIDELINK_ELEVATOR", dir.file("no-such-helper").c_str(), 1);
  EXPECT_FALSE(RunAsAdmin());
}

TEST_F(Elevation, StartedCopyEndsThisProcess) {
  // The threadsafe style re-runs the test binary for the child, which then ends through
  // RunAsAdmin.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Helper(0);
  // After a helper that exits 0, RunAsAdmin ends this process with code 1.
  EXPECT_EXIT(RunAsAdmin(), ::testing::ExitedWithCode(1), "");
}

TEST(ShellFolders, LinuxEquivalents) {
  apptest::TempDir dir;
  const std::string pub = dir.file("public/docs");
  setenv("TIDELINK_PUBLIC_DOCUMENTS", pub.c_str(), 1);
  char path[MAX_PATH];
  // With CSIDL_FLAG_CREATE the folder named by the variable is returned and created, as
  // PathFileExistsA then confirms.
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), pub);
  EXPECT_TRUE(PathFileExistsA(pub.c_str()));
  unsetenv("TIDELINK_PUBLIC_DOCUMENTS");
  // Without the variable fixed Linux paths are returned; an unknown folder id gives E_INVALIDARG.
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, path), S_OK);
  EXPECT_STREQ(path, "/var/lib/tidelink/public");
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, path), S_OK);
  EXPECT_STREQ(path, "/opt");
  EXPECT_EQ(SHGetFolderPathA(nullptr, 0x77, nullptr, 0, path), E_INVALIDARG);
  EXPECT_FALSE(PathFileExistsA(dir.file("none").c_str()));
}

TEST(ToolLogger, LevelFoldersAndDailyFile) {
  apptest::TempDir dir;
  {
    // With no level folders the mask is 0, no file is open and the log folder is not created.
    CToolFileLogMsg none(dir.path());
    EXPECT_EQ(none.GetMask(), 0u);
    EXPECT_FALSE(none.HasFile());
  }
  EXPECT_FALSE(apptest::FileExists(dir.file("ledgrin_Log")));  // never created

  // Creating only the ERROR and FATAL subfolders gives mask 0x50, so each level folder present
  // turns on its level.
  ASSERT_EQ(apptest::Run("mkdir -p '" + dir.file("ledgrin_Log/ERROR") + "' '" +
                         dir.file("ledgrin_Log/FATAL") + "'"),
            0);
  CToolFileLogMsg logger(dir.path());
  EXPECT_EQ(logger.GetMask(), 0x50u);
  EXPECT_TRUE(logger.HasFile());
  // The day number is a whole number above 50000.
  EXPECT_GT(logger.GetDayNumber(), 50000.0);
  EXPECT_EQ(logger.GetDayNumber(), double(int64_t(logger.GetDayNumber())));
  EXPECT_EQ(logger.GetLogName(), dir.file("ledgrin_Log/ledgrin_Log_"));
  EXPECT_TRUE(logger.Log(CToolFileLogMsg::LEVEL_ERROR, "message %d", 1));

  SYSTEMTIME now;
  GetLocalTime(&now);
  char name[64];
  // The daily file name is built from the local date: year, then month and day padded to two
  // digits.
  std::snprintf(name, sizeof(name), "ledgrin_Log_%d_%02d_%02d.txt", now.wYear, now.wMonth, now.wDay);
  const std::string file = dir.file(std::string("ledgrin_Log/") + name);
  ASSERT_TRUE(apptest::FileExists(file));
  EXPECT_EQ(apptest::ReadFile(file), "");  // the tools' logger writes nothing
}

TEST(AppSettings, KeysComeFromSettingsWithBuiltInDefaults) {
  apptest::TempDir dir;
  setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
  // IniPath lies in the host folder variable; with no file there, the built-in app id and catalog
  // app id are used.
  EXPECT_EQ(appconfig::IniPath(), dir.file("AppConfig.ini"));
  EXPECT_EQ(appconfig::AppIdText(), appconfig::kBuiltInAppIdText);
  EXPECT_EQ(appconfig::CatalogKeyText(""), appconfig::ContainerKeyText(appconfig::kBuiltInCatalogAppId));
  apptest::WriteFile(dir.file("AppConfig.ini"), "[APP_KEYS]\nCatalogAppId=abc\nAppIdText=my-id\n");
  // Once CatalogAppId is set, the catalog key changes, and a non-empty argument gives a different
  // key than "".
  EXPECT_EQ(appconfig::CatalogKeyText(""), "7784005117152764815");
  EXPECT_EQ(appconfig::CatalogKeyText("123456789"), "8304364395620975745");
  EXPECT_EQ(appconfig::AppIdText(), "my-id");
  unsetenv("TIDELINK_HOST_DIR");
}

}  // namespace

#include "common/Util.h"

namespace {

TEST(ToolUtil, UtilitySingletonAdditions) {
  CUtil* util = CUtil::GetInstance();
  // The singleton's MakeIdText gives the same results as toolutil::MakeIdText, including a new
  // text for each empty input.
  EXPECT_EQ(util->MakeIdText("device-id"), toolutil::MakeIdText("device-id"));
  EXPECT_NE(util->MakeIdText(""), util->MakeIdText(""));
  EXPECT_EQ(util->GetIdString(), "UnKnown");
}

}  // namespace
