// The tools' J2534 client against the real library and the emulated adapter,
// and against the recording fake library for the failure cases; the tool's
// text conversions and MQTT settings.
#include <cstring>
#include <fstream>

#include <boost/filesystem.hpp>

#include "../j2534/J2534Harness.h"
#include "FlintdeskFixtures.h"
#include "appservices/AppConfig.h"
#include "flintdesk/J2534Client.h"
#include "flintdesk/MainWindow.h"
#include "flintdesk/ToolSettings.h"
#include "flintdesk/WifiWindow.h"

namespace {

using j2534test::RegSetString;

// Registry root of the PassThru devices: each subkey is one device, with its Name, Vendor,
// FunctionLibrary and ConfigApplication values, as the scan test below shows.
const std::string kRoot = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\";

// Each test gets its own client; TearDown unloads it before the base fixture's teardown, and
// unloading also closes any device still open.
class ClientTest : public j2534test::J2534Test {
 protected:
  void TearDown() override {
    client_.UnloadJ2534Dll();
    J2534Test::TearDown();
  }
  // A copy of a built library file, registered as VRX_USB_J2534's library.
  std::string Register(const std::string& file) {
    // The running number gives each copy a new name, e.g. "1-libfake_j2534.so" then
    // "2-libfake_j2534.so", so one test can register the same library twice without copy_file
    // meeting an existing file.
    const std::string copy = scratch_ + "/" + std::to_string(++copies_) + "-" + file;
    boost::filesystem::copy_file(outDir_ + "/" + file, copy);
    RegSetString(kLibraryKey, "FunctionLibrary", copy);
    return copy;
  }
  std::string FakeLog() { return j2534test::ReadFile(scratch_ + "/fake.log"); }
  // The fake library writes its call log to this file, and FakeLog reads it back as text.
  void UseFake() { setenv("FAKE_J2534_LOG", (scratch_ + "/fake.log").c_str(), 1); }
  void SetUp() override {
    J2534Test::SetUp();
    // Environment variables outlive a test in the same process, so a failure spec set by an
    // earlier test is cleared here.
    unsetenv("FAKE_J2534_FAIL");
  }

  CJ2534Client client_;
  int copies_ = 0;
};

TEST_F(ClientTest, RegistryScanListsDevicesByNameFirstOneWins) {
  RegSetString(kRoot + "B_KEY", "Name", "Zeta");
  RegSetString(kRoot + "B_KEY", "FunctionLibrary", "/z.so");
  RegSetString(kRoot + "B_KEY", "ConfigApplication", "cfg");
  RegSetString(kRoot + "A_KEY", "Name", "Alpha");
  RegSetString(kRoot + "A_KEY", "Vendor", "first");
  RegSetString(kRoot + "A_KEY", "FunctionLibrary", "/a.so");
  RegSetString(kRoot + "C_KEY", "Name", "Alpha");  // enumerated after A_KEY
  RegSetString(kRoot + "C_KEY", "FunctionLibrary", "/c.so");
  J2534DeviceList devices;
  // The stale entry is missing from the expected names, so the scan replaces the list rather than
  // adding to it.
  devices.insert(J2534DeviceEntry{"stale", "stale", "", ""});
  client_.EnumPassThruDevices(devices);
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.Name);
  // Names come out sorted. The second "Alpha" (C_KEY) is dropped and the A_KEY values stay.
  // VRX_USB_J2534 is listed although this test never adds it.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "VRX_USB_J2534", "Zeta"}), names);
  const J2534DeviceEntry& alpha = *devices.begin();
  EXPECT_EQ("first", alpha.Vendor);
  EXPECT_EQ("/a.so", alpha.FunctionLibrary);
  // A_KEY sets no ConfigApplication, so it comes back empty; the last entry, Zeta, carries "cfg".
  EXPECT_EQ("", alpha.ConfigApplication);
  EXPECT_EQ("cfg", devices.rbegin()->ConfigApplication);
}

TEST_F(ClientTest, LoadFailuresAndCallsWithoutALibrary) {
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {scratch_ + "/missing.so", "error loading J2534 DLL"},
      {Register("libfake_j2534_noioctl.so"), "error loading J2534 DLL function pointers"},
  };
  // A missing file and a library without the ioctl export fail with different texts, and neither
  // leaves the client loaded.
  for (const Case& c : cases) {
    EXPECT_FALSE(client_.LoadJ2534Dll(c.path.c_str())) << c.path;
    EXPECT_EQ(c.error, client_.GetLastLoadError()) << c.path;
    EXPECT_FALSE(client_.IsLoaded());
  }
  // With no library loaded, every call refuses: Open and the ioctls return
  // ERR_DEVICE_NOT_CONNECTED, the firmware sends return false, and the output buffer is never
  // written.
  unsigned long id = 0;
  char buffer[16] = "untouched";
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.Open("VRX_USB_J2534", &id));
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.SetWifiSsid(0xF002F001, 4, "abcd"));
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.ReadDeviceInfo(0xF002F001, buffer, sizeof(buffer)));
  EXPECT_STREQ("untouched", buffer);
  EXPECT_FALSE(client_.SendFwChunk(0xF002F001, 4, "abcd"));
  EXPECT_FALSE(client_.SendFwCommand(0xF002F001, 0, ""));
}

TEST_F(ClientTest, VendorCommandsReachTheEmulatedAdapter) {
  StartAdapter(DefaultConfig());
  J2534DeviceList devices;
  client_.EnumPassThruDevices(devices);
  Register("libtidelink_usb_can1.so");
  // The second scan replaces the first, leaving only the registered device, whose FunctionLibrary
  // is the copy just made.
  client_.EnumPassThruDevices(devices);
  ASSERT_EQ(1u, devices.size());
  ASSERT_TRUE(client_.LoadJ2534Dll(devices.begin()->FunctionLibrary.c_str())) << client_.GetLastLoadError();
  unsigned long device = 0, channel = 0;
  ASSERT_EQ(STATUS_NOERROR, client_.Open("VRX_USB_J2534", &device));
  ASSERT_EQ(STATUS_NOERROR, client_.Connect(device, TL_PROTOCOL_ADAPTER, 0, 0, &channel));
  ASSERT_EQ(0xF002F001ul, channel);

  struct Command {
    unsigned long id;
    std::string text;
  } commands[] = {{SET_WIFI_SSID, "Workshop-5G"}, {SET_WIFI_PASSWORD, "pa;ss word"},
                  {SET_STATIC_IP, "10.0.0.7"},    {SET_MQTT_SERVER, "broker.local"},
                  {SET_MQTT_PASSWORD, ""}};
  // Each text lands in the adapter's setting of the same id. The empty MQTT password is included,
  // so a zero-length ioctl must still store a value.
  for (const Command& c : commands) {
    EXPECT_EQ(STATUS_NOERROR, client_.IoctlTextById(channel, c.id, uint16_t(c.text.size()), c.text.data())) << std::hex << c.id;
    tlemu::Bytes value;
    ASSERT_TRUE(model_->Setting(uint32_t(c.id), value)) << std::hex << c.id;
    EXPECT_EQ(c.text, std::string(value.begin(), value.end()));
  }
  // The adapter's reply text comes back decoded.
  model_->SetVendorReplyText(SET_WIFI_SSID, "SSID stored");
  std::string reply;
  EXPECT_EQ(STATUS_NOERROR, client_.SetWifiSsid(channel, 4, "Shop", &reply));
  EXPECT_EQ("SSID stored", reply);
  EXPECT_EQ(STATUS_NOERROR, client_.SetNetworkMode(channel, 3));
  tlemu::Bytes mode;
  ASSERT_TRUE(model_->Setting(SET_NETWORK_MODE, mode));
  // The network mode travels as three-digit text, so 3 is stored as "003".
  EXPECT_EQ("003", std::string(mode.begin(), mode.end()));

  // Device information: bounded and terminated in a small buffer, whole in a large one.
  char small[16];
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(STATUS_NOERROR, client_.ReadDeviceInfo(channel, small, sizeof(small)));
  // The 16-byte buffer gets 15 characters and the terminator, not an overrun.
  EXPECT_EQ(15u, std::strlen(small));
  std::vector<char> info(4096, '\0');
  EXPECT_EQ(STATUS_NOERROR, client_.ReadDeviceInfo(channel, info.data(), info.size()));
  EXPECT_NE(nullptr, std::strstr(info.data(), "\"version\":\"SAE J2534")) << info.data();
  EXPECT_EQ(0, std::strncmp(small, info.data(), 9)) << small;  // the seed differs per read

  // Firmware: chunks joined by the adapter, closed by the empty command.
  const std::string received = scratch_ + "/received.bin";
  model_->SetFirmwareSink(tlemu::FirmwareFileWriter(received));
  std::string image;
  for (int i = 0; i < 1500; ++i) image += char(i * 7 + 3);
  // Two chunks of 1024 and 476 bytes make the whole 1500-byte image. The empty command closes the
  // transfer, and only then is the joined image compared.
  EXPECT_TRUE(client_.SendFwChunk(channel, 1024, image.data()));
  EXPECT_TRUE(client_.SendFwChunk(channel, 476, image.data() + 1024));
  EXPECT_TRUE(client_.SendFwCommand(channel, 0, ""));
  const tlemu::Bytes got = model_->LastFirmware();
  EXPECT_EQ(image, std::string(got.begin(), got.end()));
  EXPECT_EQ(image, j2534test::ReadFile(received));

  // Unloading closes the device first.
  EXPECT_EQ(1u, client_.OpenDevices().size());
  client_.UnloadJ2534Dll();
  EXPECT_TRUE(client_.OpenDevices().empty());
  EXPECT_FALSE(client_.IsLoaded());
}

TEST_F(ClientTest, UnloadComesAfterCloseAndRefusalsCarryTheirText) {
  UseFake();
  // With this failure spec, the Wi-Fi ioctl returns ERR_FAILED together with the adapter's text,
  // which the client hands back in reply.
  setenv("FAKE_J2534_FAIL", "F1001:7:0", 1);
  ASSERT_TRUE(client_.LoadJ2534Dll(Register("libfake_j2534.so").c_str()));
  unsigned long device = 0;
  ASSERT_EQ(STATUS_NOERROR, client_.Open("VRX_USB_J2534", &device));
  std::string reply;
  EXPECT_EQ(ERR_FAILED, client_.SetWifiSsid(0xF002F001, 3, "abc", &reply));
  EXPECT_EQ("Flash Write Error", reply);
  client_.UnloadJ2534Dll();
  // The log fixes the order: the open device is closed before the library is unloaded.
  EXPECT_EQ("LOAD\nOpen VRX_USB_J2534\nIoctl F1001 abc\nClose 61442\nUNLOAD\n", FakeLog());

  // Under this spec the first chunk passes and the second fails. The status out-parameter reports
  // ERR_TIMEOUT while SendFwChunk itself returns false.
  setenv("FAKE_J2534_FAIL", "A006:9:1", 1);
  ASSERT_TRUE(client_.LoadJ2534Dll(Register("libfake_j2534.so").c_str()));
  long status = -1;
  EXPECT_TRUE(client_.SendFwChunk(0xF002F001, 2, "ab", &status));
  EXPECT_EQ(STATUS_NOERROR, status);
  EXPECT_FALSE(client_.SendFwChunk(0xF002F001, 2, "cd", &status));
  EXPECT_EQ(ERR_TIMEOUT, status);
}

TEST(ToolText, IpAddressesAndProgress) {
  struct Ip {
    const char* text;
    bool ok;
    uint32_t value;
  } ips[] = {{"192.168.1.80", true, 0xC0A80150}, {"192.168.20.1", true, 0xC0A81401}, {"10.1", true, 0x00000A01},
             {"1.2.3.4.5", true, 0x01020304},    {"300.1.1.1", true, 0x2C010101},   {"..1..2", true, 0x0102},
             {"1234567890123456", false, 0},     {"", true, 0}};
  // The lenient parser fills from the low byte and clears value even when it fails. Examples:
  // "10.1" gives 0x0A01; parts after the fourth are ignored; "300" keeps only its low byte, 0x2C;
  // empty parts are skipped, so "..1..2" gives 0x0102. Only the 16-character text is refused.
  for (const Ip& ip : ips) {
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(ip.ok, IpTextToUint(ip.text, value)) << ip.text;
    EXPECT_EQ(ip.value, value) << ip.text;
  }
  // The Wi-Fi window's strict form: four decimal octets, nothing else.
  struct Strict {
    const char* text;
    bool ok;
    uint32_t value;
  } strict[] = {{"192.168.1.80", true, 0xC0A80150}, {"0.0.0.0", true, 0},          {"255.255.255.255", true, 0xFFFFFFFF},
                {"192.168.1.800", false, 0},       {"abc", false, 0},              {"10.0.0", false, 0},
                {"256.1.1.1", false, 0},           {"1.2.3.4.5", false, 0},        {"010.1.1.1", false, 0},
                {"1.2.3.4 ", false, 0},            {" 1.2.3.4", false, 0},         {"+1.2.3.4", false, 0},
                {"1..2.3", false, 0},              {"1.2.3.", false, 0},           {"", false, 0},
                {"0001.2.3.4", false, 0},          {"1.2.3.4\n", false, 0}};
  // Every accepted address must format back to the same text, so leading zeros and padding cannot
  // pass.
  for (const Strict& ip : strict) {
    uint32_t value = 0;
    EXPECT_EQ(ip.ok, ParseIPv4(ip.text, value)) << ip.text;
    if (ip.ok) {
      EXPECT_EQ(ip.value, value) << ip.text;
      EXPECT_EQ(ip.text, FormatIPv4(value));
    }
  }
  struct Progress {
    size_t remaining, total;
    const char* text;
  } steps[] = {{1976, 3000, "Download:35 %"}, {952, 3000, "Download:69 %"}, {1024, 2048, "Download:50 %"}};
  // The percentage is the sent share rounded up. For example, 3000 - 1976 = 1024 bytes sent, and
  // 1024/3000 = 34.1 % shows as 35. Likewise 2048/3000 shows 69, and an exact half shows 50.
  for (const Progress& p : steps) EXPECT_EQ(p.text, CJ2435_ESP32_GUI::ProgressText(p.remaining, p.total));
}

TEST(ToolSettings, MqttDefaultsAreSettingsAndThePasswordIsStoredEncrypted) {
  testsupport::TempDir dir;
  // The settings file is looked for in this temporary folder, which holds nothing yet, so the
  // built-in defaults apply.
  setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
  EXPECT_EQ("root", fdsettings::MqttDefaultUser());
  EXPECT_EQ("frotle", fdsettings::MqttDefaultPassword());

  const std::string stored = fdsettings::EncryptPasswordSetting("s3cret-pw");
  EXPECT_EQ(std::string::npos, stored.find("s3cret"));
  char passphrase[9];
  // The passphrase is the CRC-32 of the built-in app id text as eight hex digits; decrypting with
  // it must give back the plain password.
  snprintf(passphrase, sizeof(passphrase), "%08X", testsupport::RefCrc32(appconfig::kBuiltInAppIdText));
  EXPECT_EQ("s3cret-pw", fdtest::SettingDecrypt(stored, passphrase));
  // Once the file names a user and a stored password, the defaults come from it, with the password
  // decrypted.
  testsupport::WriteFile(dir.file("AppConfig.ini"), "[MQTT]\nUser=service\nPassword=" + stored + "\n");
  EXPECT_EQ("service", fdsettings::MqttDefaultUser());
  EXPECT_EQ("s3cret-pw", fdsettings::MqttDefaultPassword());

  // The stored MQTT value: cipher text of the connection text under the
  // device identifier, ";" and the identifier.
  const std::string value = CWifiInfoFLTK::MqttValue("192.168.1.101:1883;root;frotle;D1", "D1");
  ASSERT_GT(value.size(), 3u);
  // The value ends in ";" and the identifier, so ";D1" is its last 3 characters; the cipher text
  // before them decrypts under "D1".
  EXPECT_EQ(";D1", value.substr(value.size() - 3));
  EXPECT_EQ("192.168.1.101:1883;root;frotle;D1", fdtest::SettingDecrypt(value.substr(0, value.size() - 3), "D1"));
  // Cleared so later tests do not look for settings in this test's folder.
  unsetenv("TIDELINK_HOST_DIR");
}

}  // namespace
