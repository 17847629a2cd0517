// The device tool's record of adapters that hold part of a firmware image:
// the adapter text made from a device information reply, and the records
// in AppConfig.ini (written and read back, beside the file's other settings).
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../support/TestSupport.h"
#include "common/Registry.h"
#include "flintdesk/FirmwareState.h"

namespace {

using fdstate::PartImage;

TEST(FirmwareStateStore, AdapterTextLeavesTheSeedOut) {
  struct Case {
    const char* name;
    std::string reply, adapter;
  };
  // "version: " and 246 letters leave 1 byte of the limit: the "é" after them goes whole.
  const std::string longVersion = std::string(246, 'v') + "\xC3\xA9\xC3\xA9tail";
  const std::vector<Case> cases = {
      {"members in order, seed left out",
       "{\"seed\":\"0123456789ABCDEF\",\"mcu_info\":\"ESP32-S3\",\"version\":\"SAE J2534 2.4.1\"}",
       "mcu_info: ESP32-S3; version: SAE J2534 2.4.1"},
      {"another seed: the same adapter",
       "{\"seed\":\"FEDCBA9876543210\",\"mcu_info\":\"ESP32-S3\",\"version\":\"SAE J2534 2.4.1\"}",
       "mcu_info: ESP32-S3; version: SAE J2534 2.4.1"},
      {"not JSON: the reply itself", "VCI\tBoot 1.0", "VCI Boot 1.0"},
      {"only a seed: the reply itself", "{\"seed\":\"01\"}", "{\"seed\":\"01\"}"},
      {"empty reply", "", "(no device information)"},
      {"cut at a character boundary", "{\"version\":\"" + longVersion + "\"}",
       "version: " + std::string(246, 'v')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.adapter, fdstate::AdapterIdentity(c.reply)) << c.name;
  }
}

// Records survive the trip through the file whatever their adapter text
// holds; malformed records are skipped, the file's other settings stay.
TEST(FirmwareStateStore, RecordsAreKeptBesideTheOtherSettings) {
  testsupport::TempDir dir;
  const std::string ini = dir.path() + "/AppConfig.ini";
  testsupport::WriteFile(ini, "[APP_KEYS]\nCatalogAppId=x\n");
  fdstate::FirmwareStateStore store(ini);
  EXPECT_TRUE(store.Records().empty());

  const std::vector<PartImage> parts = {
      {"mcu_info: ESP32; version: 1,2;3 = 100% \"x\"", 2048, 3000},
      {"caf\xC3\xA9 [adapter] \\ #", 1024, 1048576},
  };
  for (const PartImage& p : parts) ASSERT_TRUE(store.Put(p));
  ASSERT_TRUE(store.Put(PartImage{parts[0].adapter, 1024, 3000}));  // replaces
  std::vector<PartImage> read = store.Records();
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(parts[0].adapter, read[0].adapter);
  EXPECT_EQ(1024u, read[0].bytes);
  EXPECT_EQ(3000u, read[0].total);
  EXPECT_EQ(parts[1].adapter, read[1].adapter);
  EXPECT_EQ(1048576u, read[1].total);
  const std::string text = testsupport::ReadFile(ini);
  EXPECT_EQ(0u, text.find("[APP_KEYS]\nCatalogAppId=x\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n[FIRMWARE_STATE]\nParts=1024,3000,mcu_info:%20ESP32%3B%20version:%201%2C2%3B3"))
      << text;

  EXPECT_TRUE(store.Remove(parts[0].adapter));
  EXPECT_TRUE(store.Remove("no such adapter"));
  PartImage found;
  EXPECT_FALSE(store.Find(parts[0].adapter, &found));
  ASSERT_TRUE(store.Find(parts[1].adapter, &found));
  EXPECT_EQ(1024u, found.bytes);
  EXPECT_TRUE(store.Remove(parts[1].adapter));
  EXPECT_EQ(std::string::npos, testsupport::ReadFile(ini).find("Parts=")) << testsupport::ReadFile(ini);

  // Hand-edited or damaged values: only whole records count.
  testsupport::WriteFile(ini, "[FIRMWARE_STATE]\nParts=12,30,a%41;x,1,b;5,,c;7,8,;9,9,bad%4;1,2,ok%20too\n");
  read = store.Records();
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ("aA", read[0].adapter);
  EXPECT_EQ("ok too", read[1].adapter);
}

TEST(FirmwareStateStore, AFileThatCannotBeWrittenIsReported) {
  testsupport::TempDir dir;
  // A folder where the file should be: never replaced.
  const std::string ini = dir.path() + "/AppConfig.ini";
  ASSERT_EQ(0, mkdir(ini.c_str(), 0700));
  fdstate::FirmwareStateStore store(ini);
  EXPECT_FALSE(store.Put(PartImage{"adapter", 1024, 3000}));
  EXPECT_TRUE(store.Records().empty());
}

TEST(FirmwareStateStore, RecordsAreBounded) {
  testsupport::TempDir dir;
  fdstate::FirmwareStateStore store(dir.path() + "/AppConfig.ini");
  for (size_t i = 0; i < fdstate::kMaxRecords; ++i) {
    ASSERT_TRUE(store.Put(PartImage{std::string(fdstate::kMaxAdapterBytes - 4, 'a') + std::to_string(i), i, 100}));
  }
  EXPECT_FALSE(store.Put(PartImage{"one more", 1, 2}));
  EXPECT_TRUE(store.Put(PartImage{std::string(fdstate::kMaxAdapterBytes - 4, 'a') + "7", 8, 100}));
  EXPECT_EQ(fdstate::kMaxRecords, store.Records().size());
}

// Which records may be about the connected adapter: only two identities
// of the adapter itself, of one kind (USB serial numbers, MQTT device
// identifiers), tell adapters apart; a record without one, made over
// another kind of link or at an address (the link's), or an adapter whose
// unit cannot be read, matches every adapter of the device information.
TEST(FirmwareStateStore, RecordsNameTheirUnit) {
  struct Case {
    const char* name;
    PartImage part;
    fdstate::AdapterKey key;
    bool mayBe, exactly;
  } cases[] = {
      {"same unit", {"m", 1, 2, "USB serial A"}, {"m", "USB serial A"}, true, true},
      {"another unit", {"m", 1, 2, "USB serial A"}, {"m", "USB serial B"}, false, false},
      {"record without unit", {"m", 1, 2, ""}, {"m", "USB serial B"}, true, false},
      {"adapter without unit", {"m", 1, 2, "USB serial A"}, {"m", ""}, true, false},
      {"neither", {"m", 1, 2, ""}, {"m", ""}, true, false},
      {"other device information", {"m", 1, 2, "USB serial A"}, {"n", "USB serial A"}, false, false},
      {"another MQTT device", {"m", 1, 2, "MQTT device A4"}, {"m", "MQTT device B5"}, false, false},
      {"same MQTT device", {"m", 1, 2, "MQTT device A4"}, {"m", "MQTT device A4"}, true, true},
      {"USB then MQTT", {"m", 1, 2, "USB serial A"}, {"m", "MQTT device A4"}, true, false},
      {"MQTT then USB", {"m", 1, 2, "MQTT device A4"}, {"m", "USB serial A"}, true, false},
      {"USB then access point", {"m", 1, 2, "USB serial A"}, {"m", "address 10.0.0.5"}, true, false},
      {"access point then USB", {"m", 1, 2, "address 10.0.0.5"}, {"m", "USB serial A"}, true, false},
      {"two addresses", {"m", 1, 2, "address 10.0.0.5"}, {"m", "address 10.0.0.6"}, true, false},
      {"one address", {"m", 1, 2, "address 10.0.0.5"}, {"m", "address 10.0.0.5"}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mayBe, fdstate::MayBe(c.part, c.key)) << c.name;
    EXPECT_EQ(c.exactly, fdstate::IsExactly(c.part, c.key)) << c.name;
  }

  testsupport::TempDir dir;
  fdstate::FirmwareStateStore store(dir.path() + "/AppConfig.ini");
  ASSERT_TRUE(store.Put(PartImage{"m; v", 2048, 3000, "USB serial A,1"}));
  ASSERT_TRUE(store.Put(PartImage{"m; v", 1024, 3000, "USB serial B"}));
  ASSERT_TRUE(store.Put(PartImage{"m; v", 4096, 3000, ""}));
  EXPECT_NE(std::string::npos, testsupport::ReadFile(dir.path() + "/AppConfig.ini")
                                   .find("Parts=2048,3000,m%3B%20v,USB%20serial%20A%2C1;1024,3000,m%3B%20v,USB%20"
                                         "serial%20B;4096,3000,m%3B%20v\n"));
  EXPECT_EQ(2u, store.Matching({"m; v", "USB serial B"}).size());
  EXPECT_EQ(3u, store.Matching({"m; v", ""}).size());
  // A confirmation about B takes B's record only.
  ASSERT_TRUE(store.Remove("m; v", "USB serial B"));
  PartImage found;
  EXPECT_TRUE(store.Find("m; v", &found, "USB serial A,1"));
  EXPECT_EQ(2048u, found.bytes);
  EXPECT_FALSE(store.Find("m; v", &found, "USB serial B"));
  EXPECT_TRUE(store.Find("m; v", &found));
  EXPECT_EQ("\"m; v\" (USB serial A,1) holds up to 2048 of 3000 bytes",
            fdstate::DescribePart(PartImage{"m; v", 2048, 3000, "USB serial A,1"}));
}

// The USB serial number behind a port, from a sysfs tree laid out as the
// kernel's: the tty's device link into the USB interface, whose parent
// carries idVendor, idProduct and serial.
TEST(FirmwareStateStore, TheUsbSerialComesFromTheUsbDeviceOfThePort) {
  testsupport::TempDir dir;
  const std::string sys = dir.path() + "/sys", dev = dir.path() + "/dev";
  boost::filesystem::create_directories(dev);
  const std::string device = sys + "/devices/pci0000:00/usb1/1-4";
  boost::filesystem::create_directories(device + "/1-4:1.0/tty/ttyACM0");
  boost::filesystem::create_directories(sys + "/class/tty/ttyACM0");
  boost::filesystem::create_directories(sys + "/class/tty/ttyS0");
  testsupport::WriteFile(device + "/idVendor", "303a\n");
  testsupport::WriteFile(device + "/idProduct", "1001\n");
  testsupport::WriteFile(device + "/serial", "84:F7:03:12:34:56\n");
  ASSERT_EQ(0, symlink((device + "/1-4:1.0").c_str(), (sys + "/class/tty/ttyACM0/device").c_str()));
  // A port without a USB device, and one whose name holds a '/'.
  boost::filesystem::create_directories(sys + "/devices/platform/serial8250/tty/ttyS0");
  ASSERT_EQ(0, symlink((sys + "/devices/platform/serial8250").c_str(), (sys + "/class/tty/ttyS0/device").c_str()));
  EXPECT_EQ("84:F7:03:12:34:56", fdstate::UsbSerialOfPort(sys, "/dev/ttyACM0"));
  EXPECT_EQ("", fdstate::UsbSerialOfPort(sys, "/dev/ttyS0"));
  EXPECT_EQ("", fdstate::UsbSerialOfPort(sys, "/dev/ttyACM9"));
  EXPECT_EQ("", fdstate::UsbSerialOfPort(sys, dev + "/not-below-dev"));
  // A USB device without a serial number tells nothing.
  boost::filesystem::remove(device + "/serial");
  EXPECT_EQ("", fdstate::UsbSerialOfPort(sys, "/dev/ttyACM0"));
}

// The unit of each interface, from where the tool sees it without the
// adapter: the one candidate USB port's serial number, the MQTT device
// identifier, the access point's address; nothing where it cannot tell.
TEST(FirmwareStateStore, EachInterfaceNamesItsUnit) {
  testsupport::TempDir dir;
  const std::string sys = dir.path() + "/sys", device = sys + "/devices/usb1/1-2";
  boost::filesystem::create_directories(device + "/1-2:1.0");
  boost::filesystem::create_directories(sys + "/class/tty/ttyACM7");
  testsupport::WriteFile(device + "/idVendor", "303a\n");
  testsupport::WriteFile(device + "/idProduct", "1001\n");
  testsupport::WriteFile(device + "/serial", "SN-7\n");
  ASSERT_EQ(0, symlink((device + "/1-2:1.0").c_str(), (sys + "/class/tty/ttyACM7/device").c_str()));
  testsupport::EnvGuard root("TIDELINK_SYSFS_ROOT", sys.c_str());
  const std::string registry = dir.path() + "/registry.reg";
  testsupport::EnvGuard store("TIDELINK_REGISTRY", registry.c_str());
  const std::string key = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
  {
    testsupport::EnvGuard one("TIDELINK_COM_PORTS", "/dev/ttyACM7");
    EXPECT_EQ("USB serial SN-7", fdstate::UnitIdentity("VRX_USB_J2534"));
    EXPECT_EQ("USB serial SN-7", fdstate::UnitIdentity("VRX_USB_J2534_UDS_SIM"));
  }
  {
    // Two candidates: the library opens one of them, the tool cannot tell which.
    testsupport::EnvGuard two("TIDELINK_COM_PORTS", "/dev/ttyACM7,/dev/ttyACM8");
    EXPECT_EQ("", fdstate::UnitIdentity("VRX_USB_J2534"));
  }
  EXPECT_EQ("", fdstate::UnitIdentity("VRX_WIFI_MQTT_J2534"));
  EXPECT_EQ("", fdstate::UnitIdentity("VRX_WIFIAP_J2534"));
  ASSERT_TRUE(CRegistry::GetInstance()->CreateKey(HKEY_LOCAL_MACHINE, key));
  ASSERT_TRUE(CRegistry::GetInstance()->WriteDWORD(HKEY_LOCAL_MACHINE, key, "SSDP", 0));
  EXPECT_EQ("", fdstate::UnitIdentity("VRX_WIFIAP_J2534"));  // the default address: every adapter's
  ASSERT_TRUE(CRegistry::GetInstance()->WriteString(HKEY_LOCAL_MACHINE, key, "MQTT", "c2lwaGVy;A4CF12"));
  EXPECT_EQ("MQTT device A4CF12", fdstate::UnitIdentity("VRX_WIFI_MQTT_J2534"));
  ASSERT_TRUE(CRegistry::GetInstance()->WriteDWORD(HKEY_LOCAL_MACHINE, key, "SSDP", 0x0A000005));
  EXPECT_EQ("address 10.0.0.5", fdstate::UnitIdentity("VRX_WIFIAP_J2534"));
  EXPECT_EQ("", fdstate::UnitIdentity("some other name"));
}

// A user who cannot write the program folder (run as a real non-root
// user): the records go to the user's own state file, made with folders
// only the user can enter, and are read and removed there; the program
// folder's file stays as it was.
TEST(FirmwareStateStore, AUserWhoCannotWriteTheProgramFolderKeepsRecordsOfTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
  const uid_t uid = 64123;  // a uid no account uses
  const gid_t gid = 64123;
  testsupport::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string program = dir.path() + "/program", home = dir.path() + "/home";
  boost::filesystem::create_directories(program);
  boost::filesystem::create_directories(home);
  const std::string ini = program + "/AppConfig.ini";
  testsupport::WriteFile(ini, "[APP_KEYS]\nCatalogAppId=x\n");
  ASSERT_EQ(0, chmod(ini.c_str(), 0644));
  ASSERT_EQ(0, chmod(program.c_str(), 0555));
  ASSERT_EQ(0, chown(home.c_str(), uid, gid));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 all right, otherwise the step that failed.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    const std::string user = fdstate::UserStatePath();
    if (user != home + "/.local/state/flintdesk/FirmwareState.ini") _exit(3);
    // Nothing is made before a record needs the file.
    struct stat made {};
    if (stat((home + "/.local").c_str(), &made) == 0) _exit(11);
    fdstate::FirmwareStateStore store(ini, user);
    if (!store.Put(PartImage{"m", 1024, 3000, "USB serial A"})) _exit(4);
    if (!store.Put(PartImage{"m", 2048, 3000, "USB serial A"})) _exit(5);
    PartImage found;
    if (!store.Find("m", &found, "USB serial A") || found.bytes != 2048) _exit(6);
    struct stat st {};
    if (stat(user.c_str(), &st) != 0 || st.st_uid != uid) _exit(7);
    if (stat((home + "/.local/state/flintdesk").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) _exit(8);
    // Only the program folder's file: nothing can be recorded.
    if (fdstate::FirmwareStateStore(ini).Put(PartImage{"m", 1, 2, "u"})) _exit(9);
    if (!store.Remove("m", "USB serial A") || !store.Records().empty()) _exit(10);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed (see the test)";
  EXPECT_EQ("[APP_KEYS]\nCatalogAppId=x\n", testsupport::ReadFile(ini));
  chmod(program.c_str(), 0755);
}

// A copy with administrator rights finds the invoking user: the owner of
// a HOME that is not root's (it must match PKEXEC_UID or SUDO_UID when
// given), else the account of SUDO_UID or PKEXEC_UID. It reads the user's
// file as the user, by descriptor: not through a link, not a file of
// another owner, not past the bound; it clears a record there as the user,
// so nothing in the home becomes root's.
TEST(FirmwareStateStore, ACopyWithAdministratorRightsReadsTheInvokingUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the copy with administrator rights";
  const uid_t uid = 64123;  // a uid no account uses
  testsupport::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string home = dir.path() + "/home", state = home + "/.local/state/flintdesk";
  boost::filesystem::create_directories(state);
  for (const std::string& p : {home, home + "/.local", home + "/.local/state", state}) {
    ASSERT_EQ(0, chown(p.c_str(), uid, uid));
  }
  const std::string file = state + "/FirmwareState.ini";
  const std::string records = "[FIRMWARE_STATE]\nParts=2048,3000,m,USB%20serial%20A;1024,3000,m\n";
  const auto place = [&](const std::string& text, uid_t owner) {
    unlink(file.c_str());
    testsupport::WriteFile(file, text);
    ASSERT_EQ(0, chown(file.c_str(), owner, owner));
  };
  const std::string ini = dir.path() + "/AppConfig.ini";
  testsupport::EnvGuard xdg("XDG_STATE_HOME", nullptr);
  testsupport::EnvGuard sudoUid("SUDO_UID", nullptr);
  testsupport::EnvGuard sudoGid("SUDO_GID", nullptr);
  {
    testsupport::EnvGuard homeGuard("HOME", home.c_str());
    testsupport::EnvGuard pkexec("PKEXEC_UID", std::to_string(uid));
    const fdstate::UserState user = fdstate::FindUserState();
    EXPECT_EQ(uid, user.uid);
    EXPECT_EQ(file, user.Path());
    place(records, uid);
    fdstate::FirmwareStateStore store(ini, user);
    EXPECT_EQ(2u, store.Records().size());
    EXPECT_EQ(2u, store.Matching({"m", "USB serial A"}).size());
    // Read only as the user's own, whole file.
    struct Case {
      const char* name;
      std::function<void()> make;
    } cases[] = {
        {"a link to a file of records", [&] {
           testsupport::WriteFile(dir.path() + "/elsewhere.ini", records);
           ASSERT_EQ(0, chown((dir.path() + "/elsewhere.ini").c_str(), uid, uid));
           unlink(file.c_str());
           ASSERT_EQ(0, symlink((dir.path() + "/elsewhere.ini").c_str(), file.c_str()));
         }},
        {"root's file", [&] { place(records, 0); }},
        {"past the bound", [&] { place(records + std::string(fdstate::kMaxStateFileBytes, '\n'), uid); }},
    };
    for (const Case& c : cases) {
      c.make();
      EXPECT_TRUE(store.Records().empty()) << c.name;
    }
    // A confirmation clears the record in the user's file, as the user.
    place(records, uid);
    ASSERT_TRUE(store.Remove("m", "USB serial A"));
    EXPECT_EQ(1u, store.Records().size());
    EXPECT_EQ("[FIRMWARE_STATE]\nParts=1024,3000,m\n", testsupport::ReadFile(file));
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      ASSERT_EQ(0, lstat(it->path().c_str(), &st));
      EXPECT_EQ(uid, st.st_uid) << it->path();
    }
  }
  {
    // A HOME of another user than the one pkexec names: nothing.
    testsupport::EnvGuard homeGuard("HOME", home.c_str());
    testsupport::EnvGuard pkexec("PKEXEC_UID", "64124");
    EXPECT_FALSE(fdstate::FindUserState().Found());
  }
  {
    // sudo with root's HOME: the account of SUDO_UID (nobody's home).
    const std::string rootHome = dir.path() + "/root-home";
    ASSERT_EQ(0, mkdir(rootHome.c_str(), 0700));
    testsupport::EnvGuard homeGuard("HOME", rootHome.c_str());
    testsupport::EnvGuard pkexec("PKEXEC_UID", nullptr);
    testsupport::EnvGuard sudo("SUDO_UID", "65534");
    const fdstate::UserState user = fdstate::FindUserState();
    EXPECT_EQ(65534u, user.uid);
    struct passwd* nobody = getpwuid(65534);
    ASSERT_NE(nullptr, nobody);
    EXPECT_EQ(std::string(nobody->pw_dir) + "/.local/state/flintdesk/FirmwareState.ini", user.Path());
  }
}

}  // namespace
