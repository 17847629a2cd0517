// The tlreg tool, run as a program against a store of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/winapi.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// The tests expect this WOW6432Node path to name the same key the library opens as
// SOFTWARE\PassThruSupport.04.04\VRX_USB_J2534.
const char kDev[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

class TlregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store sits under folders that do not yet exist, so tlreg must create them. Their mode is
    // checked later.
    store_ = dir_ / "etc/tidelink/registry.reg";
    // popen children inherit this environment, so tlreg and this process's Reg* calls both use the
    // same store.
    setenv("TIDELINK_REGISTRY", store_.c_str(), 1);
  }
  // Removes the variable so that later tests do not see this test's store.
  void TearDown() override { unsetenv("TIDELINK_REGISTRY"); }

  // Runs tlreg with shell-quoted arguments; returns its exit code and output.
  int Run(const std::string& args, std::string* out = nullptr, const char* umaskCmd = "") {
    // The umask command runs in the same shell just before tlreg. Merging stderr into stdout lets
    // tests search error messages in the captured text.
    const std::string cmd =
        std::string(umaskCmd) + "'" + TLREG_PATH + "' " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out != nullptr) *out = text;
    // A tool killed by a signal reports -1, the same value as a popen failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Single quotes keep backslashes and double quotes literal for the shell. The strings given here
  // contain no single quote.
  static std::string Q(const std::string& s) { return "'" + s + "'"; }

  std::string QueryText(const char* sub, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
    char buf[256];
    DWORD cb = sizeof buf;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return "<no value>";
    // A DWORD value comes back as "dword" plus its decimal form, so 0x10 set through tlreg reads
    // as "dword 16".
    if (type == REG_DWORD) return "dword " + std::to_string(*reinterpret_cast<DWORD*>(buf));
    return std::string(buf);
  }

  TempDir dir_;
  std::string store_;
};

TEST_F(TlregTest, SetsValuesTheLibraryReads) {
  // A new store is made 0600 (it holds the MQTT connection text) in a 0755
  // folder, whatever the umask.
  ASSERT_EQ(Run("set-string " + Q(kDev) + " FunctionLibrary " + Q("/opt/tl/lib \"x\".so"), nullptr,
                "umask 000; "),
            0);
  EXPECT_EQ(testfiles::ModeOf(store_), 0600u);
  EXPECT_EQ(testfiles::ModeOf(dir_ / "etc/tidelink"), 0755u);

  EXPECT_EQ(Run("set-dword " + Q(kDev) + " Enablelog 1"), 0);
  // A HKLM path without WOW6432Node writes the same key as kDev. The library reads DiscoveryFrame
  // from it below.
  EXPECT_EQ(Run("set-dword 'HKLM\\SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534' DiscoveryFrame 0x10"),
            0);
  EXPECT_EQ(Run("set-string " + Q(kDev) + " @ " + Q("C:\\default\\")), 0);
  EXPECT_EQ(Run("create 'HKLM\\SOFTWARE\\PassThruSupport.04.04\\Other'"), 0);

  const char* key = "SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534";
  EXPECT_EQ(QueryText(key, "FunctionLibrary"), "/opt/tl/lib \"x\".so");
  // Enablelog was set with a capital E. Reading it as "enablelog" checks that value names match
  // without regard to case.
  EXPECT_EQ(QueryText(key, "enablelog"), "dword 1");
  EXPECT_EQ(QueryText(key, "DiscoveryFrame"), "dword 16");
  // An empty value name reads the default value, which tlreg sets with "@".
  EXPECT_EQ(QueryText(key, ""), "C:\\default\\");
  EXPECT_EQ(QueryText("SOFTWARE\\PassThruSupport.04.04\\Other", "x"), "<no value>");

  std::string out;
  ASSERT_EQ(Run("show 'HKLM\\SOFTWARE\\PassThruSupport.04.04'", &out), 0);
  // show writes .reg-style text: embedded double quotes and backslashes are escaped, and DWORDs
  // are printed as eight hex digits.
  EXPECT_NE(out.find("\"FunctionLibrary\"=\"/opt/tl/lib \\\"x\\\".so\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Enablelog\"=dword:00000001"), std::string::npos) << out;
  EXPECT_NE(out.find("@=\"C:\\\\default\\\\\""), std::string::npos) << out;
  // Other is created last but must be listed first, so show does not keep creation order.
  EXPECT_LT(out.find("PassThruSupport.04.04\\Other]"), out.find("PassThruSupport.04.04\\VRX_USB_J2534]"));

  EXPECT_EQ(Run("delete-value " + Q(kDev) + " Enablelog"), 0);
  EXPECT_EQ(QueryText(key, "Enablelog"), "<no value>");
  // Removing an absent value is a run-time failure, exit 1. Exit 2 is kept for malformed commands.
  EXPECT_EQ(Run("delete-value " + Q(kDev) + " Enablelog", &out), 1);
  EXPECT_NE(out.find("not found"), std::string::npos) << out;
  // Deleting the parent key also removes VRX_USB_J2534 beneath it.
  EXPECT_EQ(Run("delete-key 'HKLM\\SOFTWARE\\PassThruSupport.04.04'"), 0);
  EXPECT_EQ(QueryText(key, "FunctionLibrary"), "<no key>");
  EXPECT_EQ(Run("show " + Q(kDev), &out), 1);
}

TEST_F(TlregTest, RejectsBadInput) {
  std::string out;
  EXPECT_EQ(Run("", &out), 2);
  EXPECT_EQ(Run("frobnicate", &out), 2);
  // 0x100000000 is one past the largest DWORD. The next two lines reject a negative number and
  // trailing junk.
  EXPECT_EQ(Run("set-dword " + Q(kDev) + " Enablelog 0x100000000", &out), 2);
  EXPECT_EQ(Run("set-dword " + Q(kDev) + " Enablelog -1", &out), 2);
  EXPECT_EQ(Run("set-dword " + Q(kDev) + " Enablelog 12abc", &out), 2);
  // A path without the hive prefix is refused, and the message names HKEY_LOCAL_MACHINE.
  EXPECT_EQ(Run("set-string 'SOFTWARE\\X' Name v", &out), 2);
  EXPECT_NE(out.find("HKEY_LOCAL_MACHINE"), std::string::npos) << out;
  // None of the rejected commands may create the store.
  EXPECT_FALSE(testfiles::Exists(store_));
}

TEST_F(TlregTest, RefusesAStoreOthersMayWrite) {
  ASSERT_EQ(Run("create 'HKLM\\SOFTWARE\\X'"), 0);
  ::chmod(store_.c_str(), 0666);
  std::string out;
  EXPECT_EQ(Run("set-string 'HKLM\\SOFTWARE\\X' Name v", &out), 1);
  EXPECT_NE(out.find("is writable by group or others; refusing to use it"), std::string::npos)
      << out;
  // tlreg reports the problem but leaves the mode as found.
  EXPECT_EQ(testfiles::ModeOf(store_), 0666u);
}

TEST_F(TlregTest, StoreOptionAndPath) {
  const std::string other = dir_ / "other.reg";
  std::string out;
  // --store overrides TIDELINK_REGISTRY. path prints the chosen store followed by a newline.
  EXPECT_EQ(Run("--store " + Q(other) + " path", &out), 0);
  EXPECT_EQ(out, other + "\n");
  EXPECT_EQ(Run("--store " + Q(other) + " create 'HKLM\\SOFTWARE\\Y'"), 0);
  EXPECT_TRUE(testfiles::Exists(other));
  // With --store, the store named by the environment is never created.
  EXPECT_FALSE(testfiles::Exists(store_));
}

}  // namespace
