// Every way back to an adapter that holds part of a firmware image goes
// through the tool's records: another link to the same adapter (its USB
// port, its access point), and the copies of the tool with administrator
// rights (the one the tool starts itself, given the user's HOME, and one
// started with sudo, whose HOME is root's). Each refuses and asks, nothing
// is closed, and nothing root makes lands in the user's home. Driven like
// a user under Xvfb against the emulated adapter; screenshots kept in
// <build>/test-artifacts.
//
// The binary runs in a network namespace of its own (the access point's
// port 1002 is fixed); the tool joins it to reach the adapter there.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "../net/NetTestEnv.h"
#include "FirmwareStateTest.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);
const bool& g_privateNetwork = nettest::PrivateNetwork::Ready();

using fdtest::FirmwareStateTest;

const uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, first octet most significant
const uid_t kUser = 64123;              // a uid no account uses (the sudo case gives it one)
const char kHeld[] = "holds up to 2048 of 3000 bytes";

class FirmwareCopiesTest : public FirmwareStateTest {
 protected:
  // The prefix that puts the tool into the test's network namespace (where
  // the adapter's port and the X server's socket are), then runs the rest.
  std::vector<std::string> InTestNetwork(const std::vector<std::string>& rest) const {
    std::vector<std::string> prefix = {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/ns/net"};
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
  }

  // The adapter refuses the third chunk of the update over the interface:
  // it holds 2048 bytes. The alert.
  std::string RefusedUpdate(const std::string& interface, const std::string& shot) {
    emu_->SetPolicy(tlemu::kCmdFwChunk, tlemu::ReplyPolicy::After(2, tlemu::ReplyPolicy::Fail("Flash Write Error")));
    TypeInto(main_, W("Hw Interface:"), interface);
    EXPECT_TRUE(ConnectKeeping(0).empty());
    const std::vector<std::string> refused = Press("&J2534 fw Update", "cb_FwUpdate", {true}, shot);
    emu_->ClearPolicy(tlemu::kCmdFwChunk);
    EXPECT_EQ(1u, refused.size());
    EXPECT_EQ(2048u, model_->FirmwareImage().size());
    return refused.empty() ? std::string() : refused[0];
  }

  // Connect and "J2534 fw Update" each ask about the held part; the
  // default answers send nothing and close nothing. The question.
  std::string ExpectAskedAndRefused(const std::string& shot) {
    const size_t mark = app_->RecordCount();
    const size_t chunks = Chunks();
    std::vector<std::string> asked = ConnectKeeping(1);
    EXPECT_EQ(1u, asked.size());
    asked.resize(1);
    EXPECT_NE(std::string::npos, asked[0].find(kHeld)) << asked[0];
    EXPECT_EQ(1u, Press("&J2534 fw Update", "cb_FwUpdate", {false}, shot).size());
    EXPECT_EQ((std::vector<std::string>{"0", "0"}), Answers(mark));
    EXPECT_EQ(chunks, Chunks());
    EXPECT_EQ(0, model_->FirmwareTransfersClosed());
    EXPECT_EQ(2048u, model_->FirmwareImage().size());
    return asked[0];
  }

  // Files and folders below path that do not belong to uid.
  static std::vector<std::string> NotOwnedBy(const std::string& path, uid_t uid) {
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid) found.push_back(it->path().string());
    }
    return found;
  }
};

// One adapter reached over USB (its USB device has a serial number) and
// over its access point: an update stopped over one link is refused over
// the other (the address names the link, not the adapter), with the
// question the tool asks when it cannot tell adapters apart.
TEST_F(FirmwareCopiesTest, AnUpdateStoppedOverOneLinkIsRefusedOverTheOther) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace (the access point's port 1002 is fixed)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to put the tool into the test's network namespace";
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* unit;
  };
  const Case cases[] = {
      {"usb-then-access-point", "VRX_USB_J2534", "VRX_WIFIAP_J2534", "(USB serial AUDUNIT01)"},
      {"access-point-then-usb", "VRX_WIFIAP_J2534", "VRX_USB_J2534", "(address 127.0.0.1)"},
  };
  const std::string image = WriteCatalog(3000);
  StartAdapterBehindLink();
  ASSERT_EQ(1002, emu_->StartTcp(1002));
  PlugUsb(scratch_ + "/sys", emu_->PtyPath(), "1-1", "AUDUNIT01");
  SetEnv("TIDELINK_SYSFS_ROOT", scratch_ + "/sys");
  j2534test::RegSetDword(kLibraryKey, "SSDP", kLoopback);
  launchPrefix_ = InTestNetwork({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStart(image);
    const std::string refused = RefusedUpdate(c.first, std::string(c.name) + "-stopped");
    EXPECT_NE(std::string::npos, refused.find(std::string(c.unit) + " " + kHeld)) << refused;

    Press("Disconnect", "cb_Connect");
    TypeInto(main_, W("Hw Interface:"), c.second);
    const std::string asked = ExpectAskedAndRefused(std::string(c.name) + "-asked");
    EXPECT_NE(std::string::npos, asked.find(std::string(c.unit) + " " + kHeld)) << asked;
    EXPECT_NE(std::string::npos, asked.find("The tool cannot tell adapters with this device information apart"))
        << asked;
    Exit();
  }
}

// An ordinary user's update stopped (the record in the user's own state
// file, the program folder being read-only for them); then the copy of the
// tool with administrator rights that the tool starts itself (HOME the
// user's, PKEXEC_UID) and one started with sudo (HOME root's, SUDO_UID):
// both refuse on the user's record. The power cycle confirmed in the
// elevated copy clears the record where the user's copy sees it cleared,
// and nothing in the user's home is root's.
TEST_F(FirmwareCopiesTest, CopiesWithAdministratorRightsHonourTheUsersRecords) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the tool as another user and with administrator rights";
  const std::string image = WriteCatalog(3000);
  StartAdapterBehindLink();
  PrepareOrdinaryUser(kUser, 6);
  if (IsSkipped() || HasFatalFailure()) return;
  SetEnv("XDG_STATE_HOME", "");  // the user's default place, ~/.local/state
  const std::vector<std::string> asUser = InTestNetwork(launchPrefix_);
  launchPrefix_ = asUser;
  const std::string own = home_ + "/.local/state/flintdesk/FirmwareState.ini";

  EXPECT_TRUE(Start().empty());
  PlaceImage(image);
  EXPECT_NE(std::string::npos, RefusedUpdate("VRX_USB_J2534", "user-stopped").find(kHeld));
  EXPECT_NE(std::string::npos, j2534test::ReadFile(own).find("\nParts=2048,3000,")) << j2534test::ReadFile(own);
  Exit();

  // The account sudo finds the user by (the machine's accounts and this one).
  const std::string passwd = scratch_ + "/passwd";
  testsupport::WriteFile(passwd, j2534test::ReadFile("/etc/passwd") + "fdtester:x:" + std::to_string(kUser) + ":" +
                                     std::to_string(kUser) + "::" + home_ + ":/bin/sh\n");
  ASSERT_EQ(0, chmod(passwd.c_str(), 0644));
  const std::string rootHome = scratch_ + "/root-home";
  ASSERT_EQ(0, mkdir(rootHome.c_str(), 0700));
  struct Copy {
    const char* name;
    std::vector<std::string> prefix;
    std::vector<std::pair<const char*, std::string>> env;
  };
  // A launch prefix keeps the copies out of a user namespace (which would
  // map root alone): they run as the machine's root.
  const std::vector<std::string> asRoot = InTestNetwork({});
  const Copy copies[] = {
      {"elevated", asRoot, {{"HOME", home_}, {"PKEXEC_UID", std::to_string(kUser)}}},
      {"sudo",
       InTestNetwork({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd}),
       {{"HOME", rootHome}, {"SUDO_UID", std::to_string(kUser)}, {"SUDO_GID", std::to_string(kUser)},
        {"SUDO_USER", "fdtester"}}},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testsupport::EnvGuard>> env;
    for (const auto& e : c.env) env.emplace_back(new testsupport::EnvGuard(e.first, e.second));
    launchPrefix_ = c.prefix;
    std::vector<std::string> warnings = Start();
    EXPECT_EQ(1u, warnings.size());
    warnings.resize(1);
    EXPECT_NE(std::string::npos, warnings[0].find(kHeld)) << warnings[0];
    ExpectAskedAndRefused(std::string(c.name) + "-asked");
    Exit();
  }

  // The elevated copy takes the user's confirmation of a power cycle.
  {
    testsupport::EnvGuard home("HOME", home_);
    testsupport::EnvGuard pkexec("PKEXEC_UID", std::to_string(kUser));
    launchPrefix_ = asRoot;
    EXPECT_EQ(1u, Start().size());
    model_->PowerCycle();
    const size_t mark = app_->RecordCount();
    ASSERT_TRUE(app_->ClickWidget(main_, W("&Connect")));
    const int asked = app_->WaitTag("ASK", fdtest::kTimeout, mark);
    ASSERT_GE(asked, 0);
    Confirm(size_t(asked));
    ASSERT_GE(app_->WaitDone("cb_Connect", fdtest::kTimeout, mark), 0);
    EXPECT_EQ(std::string::npos, j2534test::ReadFile(own).find("Parts=")) << j2534test::ReadFile(own);
    Exit();
  }
  struct stat st {};
  ASSERT_EQ(0, stat(own.c_str(), &st));
  EXPECT_EQ(kUser, st.st_uid);
  EXPECT_EQ(std::vector<std::string>{}, NotOwnedBy(home_, kUser));

  // The user's copy sees it cleared and updates.
  launchPrefix_ = asUser;
  EXPECT_TRUE(Start().empty());
  EXPECT_TRUE(ConnectKeeping(0).empty());
  EXPECT_EQ(std::vector<std::string>{"Software Update Done. Please reset device"},
            Press("&J2534 fw Update", "cb_FwUpdate", {true}));
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_TRUE(image == std::string(got.begin(), got.end())) << got.size() << " bytes closed";
  EXPECT_EQ(1, model_->FirmwareTransfersClosed());
  Exit();
  EXPECT_EQ(std::vector<std::string>{}, NotOwnedBy(home_, kUser));
}

}  // namespace
