// PassThruOpen with the device-information query and the seed/key
// handshake, its failures and the clean retry after each; PassThruClose,
// PassThruReadVersion and the NULL-pointer checks of the exports.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

class OpenTest : public J2534Test {
 protected:
  // PassThruOpen of the USB adapter in a child process running as uid and
  // gid 65534 without supplementary groups; returns its PassThruGetLastError
  // text, or a text starting with "child:" when the child could not tell.
  // What the child wrote on standard error goes to *errors.
  std::string OpenAsOtherUser(std::string* errors) {
    int fds[2];
    int errFds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "child: no pipe";
    if (::pipe2(errFds, O_CLOEXEC) != 0) return "child: no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::close(errFds[0]);
      ::dup2(errFds[1], 2);
      std::string out;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        out = "child: cannot become uid 65534";
      } else {
        unsigned long id = 0;
        const long status = pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id);
        char text[TL_J2534_TEXT_SIZE] = "(nothing)";
        pt_.GetLastError(text);
        out = status == ERR_NOT_SUPPORTED ? std::string(text)
                                          : "child: status " + std::to_string(status);
      }
      ssize_t ignored = ::write(fds[1], out.data(), out.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    ::close(errFds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(fds[0]);
    errors->clear();
    while ((n = ::read(errFds[0], buffer, sizeof buffer)) > 0) errors->append(buffer, n);
    ::close(errFds[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
    }
    return pid > 0 ? text : "child: no fork";
  }
};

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

// A failed open keeps its status and says why, in words a user can act
// on, for PassThruGetLastError and in the log: no adapter and where the
// library looked, a port that could not be opened (the most telling one
// when several were tried), a device already open.
TEST_F(OpenTest, EveryFailedOpenSaysWhy) {
  const std::string logFile = scratch_ + "/open.log";
  RegSetDword(kLibraryKey, "Enablelog", 1);
  RegSetString(kLibraryKey, "Logfile2534", logFile);
  LoadLibrary();
  tlemu::AdapterConfig silent = DefaultConfig();
  silent.persona = Persona::Silent;
  auto model = StartAdapter(silent);
  const std::string pty = emu_->PtyPath();
  // Held by "another program": an exclusive lock of its own on the port.
  const int holder = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::flock(holder, LOCK_EX | LOCK_NB));
  const std::string missing = "/dev/tl-no-such-tty";
  const std::string missing2 = "/dev/tl-no-such-tty-2";
  struct Case {
    const char* name;
    std::string ports;  // TIDELINK_COM_PORTS; empty: unset (the USB search)
    std::string reason;
    std::string logged;  // after "PassThruOpen failed: " in the log
    long status;
  };
  const std::string inUse = "Cannot open " + pty + ": it is in use by another program";
  const Case cases[] = {
      {"no adapter port", "",
       "No adapter found: no serial port of USB 303A:1001 nor in TIDELINK_COM_PORTS",
       "No adapter found: no serial port of USB 303A:1001 nor in TIDELINK_COM_PORTS",
       ERR_NOT_SUPPORTED},
      {"one port that does not exist", missing, "Cannot open " + missing + ": it does not exist",
       "cannot open " + missing + ": No such file or directory", ERR_NOT_SUPPORTED},
      {"two ports that do not exist", missing + "," + missing2,
       "Cannot open " + missing + ": it does not exist",
       "cannot open " + missing + ": No such file or directory", ERR_NOT_SUPPORTED},
      {"a port in use", pty, inUse, "cannot open " + pty + ": Device or resource busy",
       ERR_NOT_SUPPORTED},
      // The port in use tells more than the one that does not exist.
      {"a missing port, then one in use", missing + "," + pty, inUse,
       "cannot open " + pty + ": Device or resource busy", ERR_NOT_SUPPORTED},
      {"a port in use, then a missing one", pty + "," + missing, inUse,
       "cannot open " + pty + ": Device or resource busy", ERR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ports.empty()) {
      unsetenv("TIDELINK_COM_PORTS");
    } else {
      setenv("TIDELINK_COM_PORTS", c.ports.c_str(), 1);
    }
    unsigned long id = 55;
    EXPECT_EQ(c.status, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(0ul, id);
    char text[TL_J2534_TEXT_SIZE] = "(nothing)";
    ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    EXPECT_EQ(c.reason, std::string(text));
    EXPECT_NE(std::string::npos, ReadFile(logFile).find("PassThruOpen failed: " + c.logged))
        << ReadFile(logFile);
  }
  ::close(holder);
  // A port opened but silent, with a missing one: the adapter did not
  // answer there (the status is the silent port's time-out).
  setenv("TIDELINK_COM_PORTS", (missing + "," + pty).c_str(), 1);
  unsigned long id = 55;
  EXPECT_EQ(ERR_TIMEOUT, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
  char text[TL_J2534_TEXT_SIZE] = "(nothing)";
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ("No adapter found: none answered on the 2 serial ports tried", text);
  // An adapter that answers with other firmware is named with what it runs.
  model->SetPersona(Persona::WrongProduct);
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_EQ("Adapter on " + pty + " runs CANbridge Gateway 3.1.0, not SAE J2534", std::string(text));
  EXPECT_NE(std::string::npos,
            ReadFile(logFile).find("PassThruOpen failed: Adapter on " + pty + " runs CANbridge"));

  // A second open while the device is open.
  model->SetPersona(Persona::J2534);
  setenv("TIDELINK_COM_PORTS", pty.c_str(), 1);
  const unsigned long opened = OpenDevice();
  unsigned long second = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &second));
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ("The device is already open: PassThruClose it before opening it again", text);
  EXPECT_NE(std::string::npos,
            ReadFile(logFile).find("PassThruOpen failed: The device is already open"));
  EXPECT_EQ(0xF002ul, opened);
}

// The failures that depend on who opens, as a real second user (uid 65534,
// in none of the port's groups) in a child process: a port of mode 0660
// whose group the user is not in, and a registry store the user may not
// read (the recipe's 0600 store of root).
TEST_F(OpenTest, AnotherUserReadsWhyTheOpenFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const group* dialout = ::getgrnam("dialout");
  const gid_t portGroup = dialout != nullptr ? dialout->gr_gid : 20;
  const std::string groupName = dialout != nullptr ? "dialout" : "20";
  StartAdapter(DefaultConfig());
  const std::string pty = emu_->PtyPath();
  struct Case {
    const char* name;
    mode_t portMode;
    std::string prefix;  // of the reason
    std::string suffix;
    std::string stderrText;  // said on standard error (empty: nothing asked)
  };
  const std::string store = scratch_ + "/registry.reg";
  const Case cases[] = {
      {"port of a group the user is not in", 0660,
       "Cannot open " + pty + ": Permission denied; the user must be in group " + groupName, "",
       ""},
      {"registry store the user may not read", 0666, "Registry store ",
       " cannot be read: Permission denied",
       "tidelink: registry store " + store + " cannot be read: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // Past the port the child starts the library's threads, which
    // ThreadSanitizer does not allow after a fork of this threaded test;
    // the default and the AddressSanitizer build run this row.
    if (c.portMode != 0660) continue;
#endif
    ASSERT_EQ(0, ::chown(pty.c_str(), 0, portGroup));
    ASSERT_EQ(0, ::chmod(pty.c_str(), c.portMode));
    pt_.Unload();
    LoadLibrary();  // loaded by root; opened by the other user
    std::string errors;
    const std::string reason = OpenAsOtherUser(&errors);
    EXPECT_NE(std::string::npos, errors.find(c.stderrText)) << errors;
    EXPECT_EQ(0u, reason.find(c.prefix)) << reason;
    EXPECT_GE(reason.size(), c.prefix.size() + c.suffix.size()) << reason;
    EXPECT_EQ(c.suffix, reason.substr(reason.size() - std::min(reason.size(), c.suffix.size())))
        << reason;
    EXPECT_LE(reason.size(), 79u);
  }
  EXPECT_EQ(0, model_->KeysAccepted());
}

// Each failure of the seed/key handshake ends the open with its reason, for
// PassThruGetLastError and in the log, and sends no key: the key library
// not set, missing, a folder, a text file, a library without GetKey, a
// GetKey that fails; an adapter seed that is not 16 hexadecimal digits.
TEST_F(OpenTest, HandshakeFailuresSayWhy) {
  const std::string logFile = scratch_ + "/handshake.log";
  const std::string folder = scratch_ + "/keys.d";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::string textFile = scratch_ + "/keys.txt";
  {
    std::string text;
    for (int i = 0; i < 8; ++i) text += "this is a text file, not a key library\n";
    std::FILE* f = std::fopen(textFile.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  const std::string missing = scratch_ + "/libmissing.so";
  const std::string gatecalc = outDir_ + "/libgatecalc.so";
  struct Case {
    const char* name;
    std::string library;  // DeviceGatecalcLib
    std::string seed;     // the adapter's seed; empty: a good random one
    std::string reasonHead;
    std::string reasonTail;
    std::string logged;  // in the log line "PassThruOpen failed: ..."
  };
  const Case cases[] = {
      {"value not set", "", "", "Key library not set: the registry value DeviceGatecalcLib is empty",
       "", "Key library not set"},
      {"missing file", missing, "", "Key library ", "libmissing.so: No such file or directory",
       "key library " + missing + " (DeviceGatecalcLib) cannot be loaded: " + missing +
           ": cannot open shared object file: No such file or directory"},
      {"a folder", folder, "", "Key library ", "keys.d: Is a directory",
       "key library " + folder + " (DeviceGatecalcLib) cannot be loaded: "},
      {"a text file", textFile, "", "Key library ", "keys.txt: invalid ELF header",
       "key library " + textFile + " (DeviceGatecalcLib) cannot be loaded: "},
      {"a library without GetKey", TL_TEST_KEYLIB_NOGETKEY, "", "Key library ",
       " has no function GetKey",
       std::string("key library ") + TL_TEST_KEYLIB_NOGETKEY + " (DeviceGatecalcLib) has no function GetKey"},
      {"a GetKey that fails", TL_TEST_KEYLIB_FAILING, "",
       "Key library GetKey failed (result 5): no key sent", "",
       "Key library GetKey failed (result 5): no key sent"},
      {"a seed of 5 digits", gatecalc, "12345",
       "Adapter seed refused: 5 characters, 16 hexadecimal digits needed", "",
       "Adapter seed refused: 5 characters"},
      {"a seed of 18 digits", gatecalc, "0123456789ABCDEF01",
       "Adapter seed refused: 18 characters, 16 hexadecimal digits needed", "",
       "Adapter seed refused: 18 characters"},
      {"a seed with a letter past F", gatecalc, "0123456789ABCDEG",
       "Adapter seed refused: character 16 is not a hexadecimal digit", "",
       "Adapter seed refused: character 16"},
  };
  RegSetDword(kLibraryKey, "Enablelog", 1);
  RegSetString(kLibraryKey, "Logfile2534", logFile);
  auto model = StartAdapter(DefaultConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegSetString(kLibraryKey, "DeviceGatecalcLib", c.library);
    if (c.seed.empty()) {
      model->SetSeed(SeedMode::Random);
    } else {
      model->SetSeed(SeedMode::Fixed, c.seed);
    }
    // A fresh library: a key library once loaded stays loaded.
    pt_.Unload();
    LoadLibrary();
    unsigned long id = 55;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id));
    EXPECT_EQ(0ul, id);
    char text[TL_J2534_TEXT_SIZE] = "(nothing)";
    ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    const std::string reason = text;
    EXPECT_EQ(0u, reason.find(c.reasonHead)) << reason;
    EXPECT_GE(reason.size(), c.reasonHead.size() + c.reasonTail.size()) << reason;
    EXPECT_EQ(c.reasonTail,
              reason.substr(reason.size() - std::min(reason.size(), c.reasonTail.size())))
        << reason;
    EXPECT_LE(reason.size(), 79u);
    EXPECT_NE(std::string::npos, ReadFile(logFile).find("PassThruOpen failed: " + c.logged))
        << ReadFile(logFile);
    // No key went to the adapter, not even a zero one.
    EXPECT_TRUE(model->VendorCallsOf(SEND_DEVICE_KEY).empty());
  }
  // The good library opens.
  RegSetString(kLibraryKey, "DeviceGatecalcLib", gatecalc);
  model->SetSeed(SeedMode::Random);
  pt_.Unload();
  LoadLibrary();
  EXPECT_EQ(0xF002ul, OpenDevice());
  EXPECT_EQ(1, model->KeysAccepted());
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
// missing, empty or not decrypting to a connection text, the open fails at
// once with ERR_NOT_SUPPORTED and says why, never showing the value.
TEST_F(OpenTest, MissingOrUnreadableMqttValueFailsTheOpen) {
  const std::string logFile = scratch_ + "/mqtt.log";
  RegSetDword(kLibraryKey, "Enablelog", 1);
  RegSetString(kLibraryKey, "Logfile2534", logFile);
  const char* kUnset = "MQTT setting missing: the registry value MQTT is not set";
  const char* kUnreadable = "MQTT setting unreadable: the registry value MQTT gives no connection text";
  // Hand-written: base64 that decrypts to bytes, not to a connection text.
  const std::string handWritten = "c2VjcmV0LXBhc3N3b3JkLWluLWNsZWFy;DEV-1";
  struct Case {
    const char* file;
    const char* name;   // nullptr: PassThruOpen(NULL)
    const char* value;  // nullptr: the value is missing
    const char* reason;
  } cases[] = {
      {"libtidelink_mqtt_can1.so", nullptr, nullptr, kUnset},
      {"libtidelink_mqtt_can0.so", nullptr, "", kUnset},
      {"libtidelink_mqtt_can1.so", "VRX_WIFI_MQTT_J2534_CAN1", nullptr, kUnset},
      {"libtidelink_usb_can1.so", "VRX_WIFI_MQTT_J2534", "", kUnset},
      {"libtidelink_usb_can1.so", "VRX_WIFI_MQTT_J2534-", nullptr, kUnset},
      {"libtidelink_mqtt_can1.so", nullptr, handWritten.c_str(), kUnreadable},
      {"libtidelink_mqtt_can0.so", "VRX_WIFI_MQTT_J2534_CAN0", handWritten.c_str(), kUnreadable},
      {"libtidelink_usb_can1.so", "VRX_WIFI_MQTT_J2534-c2VjcmV0LXBhc3N3b3JkLWluLWNsZWFy;DEV-1",
       nullptr, kUnreadable},
  };
  StartAdapter(DefaultConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.name ? c.name : "NULL"));
    if (c.value != nullptr) {
      RegSetString(kLibraryKey, "MQTT", c.value);
    } else {
      RegDelete(kLibraryKey, "MQTT");
    }
    pt_.Unload();
    LoadLibrary(c.file);
    unsigned long id = 9;
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(c.name), &id));
    EXPECT_EQ(0ul, id);
    char text[TL_J2534_TEXT_SIZE] = "(nothing)";
    ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    EXPECT_STREQ(c.reason, text);
    EXPECT_NE(std::string::npos, ReadFile(logFile).find(std::string("PassThruOpen failed: ") + c.reason));
  }
  // The value is never shown.
  EXPECT_EQ(std::string::npos, ReadFile(logFile).find("c2VjcmV0"));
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
