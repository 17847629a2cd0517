// PassThruOpen with the device-information query and the seed/key
// handshake, its failures and the clean retry after each; PassThruClose,
// PassThruReadVersion and the NULL-pointer checks of the exports.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "J2534Harness.h"
#include "../support/FileWriterSupport.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using tlemu::Persona;
using tlemu::SeedMode;

class OpenTest : public J2534Test {};

TEST_F(OpenTest, HandshakeSendsTheDerivedKeyAndGivesDeviceIdF002) {
  LoadLibrary();
  auto model = StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  EXPECT_EQ(0xF002ul, id);
  EXPECT_EQ(1, model->KeysAccepted());
  EXPECT_EQ(0, model->KeysRejected());
  const auto keys = model->VendorCallsOf(SEND_DEVICE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(8u, keys[0].payload.size());
  EXPECT_EQ(model->ExpectedKey(), keys[0].payload);

  // A second open while the device is open fails and changes nothing.
  unsigned long second = 77;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &second));
  EXPECT_EQ(0ul, second);
  unsigned long channel = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(id, CAN, 0, 500000, &channel));
}

// Each failure of the open gives its J2534 result and leaves nothing behind:
// the next open on the same library instance succeeds without a close.
TEST_F(OpenTest, EveryFailureIsFollowedByACleanRetry) {
  LoadLibrary();
  auto model = StartAdapter(DefaultConfig());
  const std::string pty = emu_->PtyPath();
  const std::string gatecalc = outDir_ + "/libgatecalc.so";

  struct Case {
    const char* name;
    std::function<void()> breakIt;
    long expected;
    std::function<void()> fixIt;
  };
  const Case cases[] = {
      // First, while the key calculator has not been loaded yet (once found
      // it stays loaded).
      {"key library missing",
       [&] { RegSetString(kLibraryKey, "DeviceGatecalcLib", scratch_ + "/libmissing.so"); },
       ERR_NOT_SUPPORTED, [&] { RegSetString(kLibraryKey, "DeviceGatecalcLib", gatecalc); }},
      {"no adapter port", [&] { unsetenv("TIDELINK_COM_PORTS"); }, ERR_NOT_SUPPORTED,
       [&] { setenv("TIDELINK_COM_PORTS", pty.c_str(), 1); }},
      {"port cannot be opened",
       [&] { setenv("TIDELINK_COM_PORTS", (scratch_ + "/no-such-tty").c_str(), 1); },
       ERR_NOT_SUPPORTED, [&] { setenv("TIDELINK_COM_PORTS", pty.c_str(), 1); }},
      {"silent port", [&] { model->SetPersona(Persona::Silent); }, ERR_TIMEOUT,
       [&] { model->SetPersona(Persona::J2534); }},
      {"wrong product word", [&] { model->SetPersona(Persona::WrongProduct); }, ERR_NOT_SUPPORTED,
       [&] { model->SetPersona(Persona::J2534); }},
      {"key refused", [&] { model->SetHandshakeText("another text, another key"); },
       ERR_NOT_SUPPORTED, [&] { model->SetHandshakeText(kHandshakeText); }},
      {"seed of 5 digits", [&] { model->SetSeed(SeedMode::Fixed, "12345"); }, ERR_NOT_SUPPORTED,
       [&] { model->SetSeed(SeedMode::Random); }},
      {"seed with non-hex digits", [&] { model->SetSeed(SeedMode::Fixed, "0123456789ABCDEG"); },
       ERR_NOT_SUPPORTED, [&] { model->SetSeed(SeedMode::Random); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    const int keysBefore = model->KeysAccepted();
    unsigned long id = 55;
    EXPECT_EQ(c.expected, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(0ul, id);
    EXPECT_EQ(keysBefore, model->KeysAccepted());
    // Nothing is open: a close is refused.
    EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Close(0xF002));

    c.fixIt();
    id = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(0xF002ul, id);
    EXPECT_EQ(keysBefore + 1, model->KeysAccepted());
    EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
  }
  // The refused key reached the adapter; the missing library sent none.
  EXPECT_EQ(1, model->KeysRejected());
}

// With no adapter the open keeps its status 1 and its reason says that no
// adapter was found and where the library looked.
TEST_F(OpenTest, NoAdapterIsNamedWithWhereTheLibraryLooked) {
  LoadLibrary();
  struct Case {
    const char* name;
    const char* ports;  // TIDELINK_COM_PORTS; nullptr: unset (the USB search)
    const char* reason;
  };
  const std::string missing = scratch_ + "/no-such-tty";
  const std::string twoMissing = missing + "," + scratch_ + "/no-such-tty-2";
  const Case cases[] = {
      {"no adapter port", nullptr,
       "No adapter found: no serial port of USB 303A:1001 nor in TIDELINK_COM_PORTS"},
      {"one port, no adapter", missing.c_str(),
       "No adapter found: none answered on the 1 serial port tried"},
      {"two ports, no adapter", twoMissing.c_str(),
       "No adapter found: none answered on the 2 serial ports tried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ports == nullptr) {
      unsetenv("TIDELINK_COM_PORTS");
    } else {
      setenv("TIDELINK_COM_PORTS", c.ports, 1);
    }
    unsigned long id = 55;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(0ul, id);
    char text[TL_J2534_TEXT_SIZE] = "(nothing)";
    ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    EXPECT_STREQ(c.reason, text);
  }
  // A failure of another kind keeps its own reason: the status text of a
  // second open while the device is open.
  StartAdapter(DefaultConfig());
  setenv("TIDELINK_COM_PORTS", emu_->PtyPath().c_str(), 1);
  const unsigned long id = OpenDevice();
  unsigned long second = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &second));
  char text[TL_J2534_TEXT_SIZE] = "(nothing)";
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ("ERR_NOT_SUPPORTED: not supported by this device or channel", text);
  EXPECT_EQ(0xF002ul, id);
}

struct PersonaCase {
  const char* label;
  Persona persona;
  SeedMode seed;
  std::string versionText;
  const char* deviceName;
  long expected;
  bool keySent;
};

class PersonaTest : public J2534Test, public ::testing::WithParamInterface<PersonaCase> {};

TEST_P(PersonaTest, OpenResultAndHandshake) {
  const PersonaCase& p = GetParam();
  LoadLibrary();
  tlemu::AdapterConfig cfg = DefaultConfig();
  cfg.persona = p.persona;
  cfg.seedMode = p.seed;
  cfg.versionText = p.versionText;
  auto model = StartAdapter(cfg);
  unsigned long id = 0;
  const long r = pt_.Open(const_cast<char*>(p.deviceName), &id);
  EXPECT_EQ(p.expected, r);
  EXPECT_EQ(r == STATUS_NOERROR ? 0xF002ul : 0ul, id);
  EXPECT_EQ(p.keySent ? 1u : 0u, model->VendorCallsOf(SEND_DEVICE_KEY).size());
  if (r == STATUS_NOERROR) {
    open_ = true;
    deviceId_ = id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Personas, PersonaTest,
    ::testing::Values(
        PersonaCase{"J2534", Persona::J2534, SeedMode::Random, "", TL_DEVICE_USB, 0, true},
        PersonaCase{"J2534EmptySeed", Persona::J2534, SeedMode::Empty, "", TL_DEVICE_USB, 0, false},
        // No "seed" member: an empty seed, never the version text.
        PersonaCase{"J2534NoSeed", Persona::J2534, SeedMode::Absent, "", TL_DEVICE_USB, 0, false},
        PersonaCase{"J2534AsSimulator", Persona::J2534, SeedMode::Random, "", TL_DEVICE_UDS_SIM,
                    ERR_NOT_SUPPORTED, false},
        PersonaCase{"SimulatorAsSimulator", Persona::EcuSimulator, SeedMode::Random, "",
                    TL_DEVICE_UDS_SIM, 0, false},
        PersonaCase{"SimulatorAsJ2534", Persona::EcuSimulator, SeedMode::Random, "", TL_DEVICE_USB,
                    ERR_NOT_SUPPORTED, false},
        PersonaCase{"BootAsJ2534", Persona::VciBoot, SeedMode::Random, "", TL_DEVICE_USB, 0, false},
        PersonaCase{"BootAsSimulator", Persona::VciBoot, SeedMode::Random, "", TL_DEVICE_UDS_SIM, 0,
                    false},
        PersonaCase{"WrongProduct", Persona::WrongProduct, SeedMode::Random, "", TL_DEVICE_USB,
                    ERR_NOT_SUPPORTED, false},
        // The product word must begin the version text.
        PersonaCase{"WordNotAtStart", Persona::J2534, SeedMode::Random, "Firmware SAE J2534 2.0",
                    TL_DEVICE_USB, ERR_NOT_SUPPORTED, false},
        PersonaCase{"Silent", Persona::Silent, SeedMode::Random, "", TL_DEVICE_USB, ERR_TIMEOUT,
                    false},
        // Any other name opens the USB adapter as VRX_USB_J2534.
        PersonaCase{"OtherName", Persona::J2534, SeedMode::Random, "", "SOME_OTHER_NAME", 0, true}),
    [](const ::testing::TestParamInfo<PersonaCase>& info) { return std::string(info.param.label); });

// Two adapter ports: the first does not answer as the adapter, the second
// does. The search closes the first and accepts the second.
TEST_F(OpenTest, SearchSkipsPortsThatDoNotAnswerAndTakesTheFirstMatch) {
  LoadLibrary();
  for (Persona first : {Persona::Silent, Persona::WrongProduct}) {
    SCOPED_TRACE(tlemu::PersonaName(first));
    tlemu::Emulator other;
    tlemu::AdapterConfig cfg = DefaultConfig();
    cfg.persona = first;
    auto otherModel = std::make_shared<tlemu::AdapterModel>(cfg);
    other.AddExtension(otherModel);
    const std::string firstPath = other.StartPty();
    tlemu::Emulator good;
    auto goodModel = std::make_shared<tlemu::AdapterModel>(DefaultConfig());
    good.AddExtension(goodModel);
    const std::string secondPath = good.StartPty();
    setenv("TIDELINK_COM_PORTS", (firstPath + "," + secondPath).c_str(), 1);

    unsigned long id = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(1, goodModel->KeysAccepted());
    size_t queries = 0;
    for (const tlemu::RxRecord& r : other.Records()) queries += r.msg.command == READ_DEVICE_INFO;
    EXPECT_EQ(1u, queries);
    EXPECT_EQ(0u, otherModel->VendorCallsOf(SEND_DEVICE_KEY).size());
    EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
    other.Stop();
    good.Stop();
  }
}

TEST_F(OpenTest, CloseChecksTheDeviceIdAndAClosedDeviceNeverReportsSuccess) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  const unsigned long can = ConnectCan();

  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Close(0x1234));
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Close(0x1F0020000ul));
  // Still open and usable.
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
  unsigned long num = 1;
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can, &msg, &num, 100));

  EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
  open_ = false;
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Close(id));
  num = 1;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.WriteMsgs(can, &msg, &num, 100));
  EXPECT_EQ(0ul, num);
  PASSTHRU_MSG rx[2];
  num = 2;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.ReadMsgs(can, rx, &num, 0));
  EXPECT_EQ(0ul, num);
  unsigned long channel = 0;
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Connect(id, CAN, 0, 500000, &channel));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Disconnect(can));
  char out[TL_VENDOR_IOCTL_OUTPUT_SIZE];
  EXPECT_NE(STATUS_NOERROR, pt_.Ioctl(0xF002F001, READ_DEVICE_INFO, nullptr, out));
  unsigned long msgId = 0;
  EXPECT_NE(STATUS_NOERROR, pt_.StartPeriodicMsg(can, &msg, &msgId, 100));

  // Open again on the same library instance.
  const unsigned long again = OpenDevice();
  EXPECT_EQ(0xF002ul, again);
}

TEST_F(OpenTest, NullOutPointersGiveErrNullParameter) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Open(const_cast<char*>(TL_DEVICE_USB), nullptr));
  const unsigned long id = OpenDevice();
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Connect(id, CAN, 0, 500000, nullptr));
  const unsigned long can = ConnectCan();
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x01});
  unsigned long num = 1, msgId = 0, filterId = 0;
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.WriteMsgs(can, nullptr, &num, 0));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.WriteMsgs(can, &msg, nullptr, 0));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.ReadMsgs(can, nullptr, &num, 0));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.ReadMsgs(can, &msg, nullptr, 0));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.StartPeriodicMsg(can, &msg, nullptr, 100));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.StartPeriodicMsg(can, nullptr, &msgId, 100));
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, nullptr));
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.GetLastError(nullptr));
  char a[80], b[80];
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.ReadVersion(id, a, b, nullptr));
  // Nothing of the above reached the adapter as a frame or a filter.
  EXPECT_TRUE(Requests(tlemu::kCmdCanSend).empty());
  EXPECT_TRUE(Requests(tlemu::kCmdCanFilter).empty());
  EXPECT_TRUE(Requests(tlemu::kCmdCanPeriodicStart).empty());
  (void)filterId;
}

TEST_F(OpenTest, ReadVersionTexts) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  char firmware[80], dll[80], api[80];
  std::memset(firmware, 'x', sizeof(firmware));
  ASSERT_EQ(STATUS_NOERROR, pt_.ReadVersion(id, firmware, dll, api));
  EXPECT_STREQ("VCI J2534 Marlowe Service Tool, isotp:3.5.0.344", firmware);
  EXPECT_EQ(0, std::strncmp(dll, "Ver:1.0018, Date:", 17)) << dll;
  EXPECT_STREQ("04.04", api);
  EXPECT_EQ(STATUS_NOERROR, pt_.SetProgrammingVoltage(id, 15, VOLTAGE_OFF));
}

// While an open waits for the adapter, other calls do not wait behind it:
// the device is not open yet, and they say so at once.
TEST_F(OpenTest, CallsDuringAnOpenDoNotWait) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  emu_->SetPolicy(SEND_DEVICE_KEY, tlemu::ReplyPolicy::Delayed(400));
  std::thread opener([&] { OpenDevice(); });
  ASSERT_TRUE(WaitCommand(SEND_DEVICE_KEY));
  char a[80], b[80], c[80];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.ReadVersion(0xF002, a, b, c));
  unsigned long channel = 0;
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Connect(0xF002, CAN, 0, 500000, &channel));
  // Not behind the open: load-scaled bound (tests/support/Timing.h).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), testsupport::Slack(200));
  opener.join();
  EXPECT_TRUE(open_);
  EXPECT_EQ(STATUS_NOERROR, pt_.ReadVersion(0xF002, a, b, c));
}

// Another user who can only read Passthru.ini holds an flock on it (shared
// or exclusive) while the library's first open adds its missing default
// keys: the open is not held up, and the keys are written.
class IniReaderLockTest : public J2534Test, public ::testing::WithParamInterface<int> {};

TEST_P(IniReaderLockTest, AReadersFlockOnTheIniFileDoesNotDelayTheOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  {
    const int op = GetParam();
    const std::string ini = scratch_ + "/Passthru.ini";
    {
      std::ofstream out(ini, std::ios::trunc);
      out << "[USBSER]\nbaudrate=921600\n";
    }
    ASSERT_EQ(0, ::chmod(scratch_.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(ini.c_str(), 0644));
    fwtest::ReaderFlock reader(ini, op);
    ASSERT_TRUE(reader.Held()) << "the other user could not hold the flock";
    LoadLibrary();
    StartAdapter(DefaultConfig());
    const auto start = std::chrono::steady_clock::now();
    OpenDevice();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 10000) << "the open waited for the reader's lock";
    std::stringstream text;
    text << std::ifstream(ini).rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("RxWait=80")) << text.str();
    EXPECT_NE(std::string::npos, text.str().find("TxWait=80")) << text.str();
    EXPECT_TRUE(reader.Release());
  }
}

INSTANTIATE_TEST_SUITE_P(SharedAndExclusive, IniReaderLockTest, ::testing::Values(LOCK_SH, LOCK_EX));

TEST_F(OpenTest, ConnectOfCanCh1IsRefusedWithNothingSent) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  const uint64_t before = LastSeq();
  unsigned long channel = 0;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(id, CAN_CH1, 0, 500000, &channel));
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Connect(0, CAN, 0, 500000, &channel));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Connect(id, ISO14230, 0, 10400, &channel));
  const uint64_t marker = AdapterMarker();
  EXPECT_EQ(before, SeqBefore(marker));
  // CAN itself still connects, and a second connect reuses the channel.
  const unsigned long can = ConnectCan();
  const size_t configures = Requests(tlemu::kCmdCanConfigure).size();
  unsigned long again = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(id, CAN, 0, 500000, &again));
  EXPECT_EQ(can, again);
  Marker(can);  // behind anything the second connect queued
  EXPECT_EQ(configures, Requests(tlemu::kCmdCanConfigure).size());
}

// The MQTT paths need the registry value MQTT (cipher text ";" device id):
// missing or empty, the open fails at once with ERR_NOT_SUPPORTED.
TEST_F(OpenTest, MissingOrEmptyMqttValueFailsTheOpen) {
  struct Case {
    const char* file;
    const char* name;  // nullptr: PassThruOpen(NULL)
    bool setEmpty;     // the value exists but is empty (else it is missing)
  } cases[] = {
      {"libtidelink_mqtt_can1.so", nullptr, false},
      {"libtidelink_mqtt_can0.so", nullptr, true},
      {"libtidelink_mqtt_can1.so", "VRX_WIFI_MQTT_J2534_CAN1", false},
      {"libtidelink_usb_can1.so", "VRX_WIFI_MQTT_J2534", true},
      {"libtidelink_usb_can1.so", "VRX_WIFI_MQTT_J2534-", false},
  };
  StartAdapter(DefaultConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.name ? c.name : "NULL"));
    if (c.setEmpty) {
      RegSetString(kLibraryKey, "MQTT", "");
    } else {
      RegDelete(kLibraryKey, "MQTT");
    }
    pt_.Unload();
    LoadLibrary(c.file);
    unsigned long id = 9;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(c.name), &id));
    EXPECT_EQ(0ul, id);
  }
  // The adapter was never asked.
  EXPECT_TRUE(model_->VendorCallsOf(READ_DEVICE_INFO).empty());
  // A NULL name in a USB build opens the USB adapter.
  pt_.Unload();
  LoadLibrary("libtidelink_usb_can0.so");
  unsigned long id = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.Open(nullptr, &id));
  EXPECT_EQ(0xF002ul, id);
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
}

}  // namespace
}  // namespace j2534test
