// The simulator tool's commands through the real library to the emulated
// adapter in its ECU simulator persona: the device information, the
// SET_SIM_* commands with their payload texts, the table upload recorded
// byte-exact, refusals reported with their status; and the CCP key loader
// with a stand-in library.
#include <cstring>

#include <boost/filesystem.hpp>

#include "../j2534/J2534Harness.h"
#include "../support/TestSupport.h"
#include "flintdesk/J2534Client.h"
#include "mocklane/CcpKeyLib.h"
#include "mocklane/EcuSimData.h"

namespace {

using tlemu::Bytes;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class DeviceTest : public j2534test::J2534Test {
 protected:
  void TearDown() override {
    client_.UnloadJ2534Dll();
    J2534Test::TearDown();
  }

  tlemu::AdapterConfig SimulatorConfig() const {
    tlemu::AdapterConfig cfg = DefaultConfig();
    cfg.persona = tlemu::Persona::EcuSimulator;
    cfg.seedMode = tlemu::SeedMode::Fixed;
    cfg.seedText = "SIM-SEED-0042";
    return cfg;
  }

  // Loads a copy of the library and connects the adapter channel as the
  // tool does.
  void Connect() {
    const std::string copy = scratch_ + "/lib-" + std::to_string(++copies_) + ".so";
    boost::filesystem::copy_file(outDir_ + "/libtidelink_usb_can1.so", copy);
    ASSERT_TRUE(client_.LoadJ2534Dll(copy.c_str())) << client_.GetLastLoadError();
    unsigned long device = 0;
    ASSERT_EQ(STATUS_NOERROR, client_.Open(TL_DEVICE_UDS_SIM, &device));
    ASSERT_EQ(STATUS_NOERROR, client_.Connect(device, TL_PROTOCOL_ADAPTER, 0, 0, &channel_));
  }

  tlemu::VendorCall Last(uint32_t id) {
    EXPECT_TRUE(model_->WaitVendorCalls(id, 1, 2000)) << std::hex << id;
    const std::vector<tlemu::VendorCall> calls = model_->VendorCallsOf(id);
    return calls.empty() ? tlemu::VendorCall() : calls.back();
  }

  CJ2534Client client_;
  unsigned long channel_ = 0;
  int copies_ = 0;
};

TEST_F(DeviceTest, DeviceInformationOfTheSimulator) {
  StartAdapter(SimulatorConfig());
  Connect();
  char info[4096];
  memset(info, 'x', sizeof(info));
  ASSERT_EQ(STATUS_NOERROR, client_.ReadDeviceInfo(channel_, info, sizeof(info)));
  std::string seed;
  EXPECT_TRUE(mocklane::ParseDeviceInfo(info, seed)) << info;
  EXPECT_EQ("SIM-SEED-0042", seed);

  // The device-tool persona is not a simulator.
  model_->SetPersona(tlemu::Persona::J2534);
  model_->SetSeed(tlemu::SeedMode::Fixed, "ABCDEF0123456789");
  ASSERT_EQ(STATUS_NOERROR, client_.ReadDeviceInfo(channel_, info, sizeof(info)));
  EXPECT_FALSE(mocklane::ParseDeviceInfo(info, seed)) << info;
}

TEST_F(DeviceTest, SimulatorCommandsCarryTheirTexts) {
  StartAdapter(SimulatorConfig());
  Connect();
  struct Case {
    const char* what;
    std::function<long(std::string*)> send;
    uint32_t id;
    const char* payload;
  } cases[] = {
      {"tx id 7E8", [&](std::string* r) { return client_.SetSimTxId(channel_, 2024, r); }, 0xF6002, "2024"},
      {"rx id 7E0", [&](std::string* r) { return client_.SetSimRxId(channel_, 2016, r); }, 0xF6003, "2016"},
      {"tx id FFFFFFFF", [&](std::string* r) { return client_.SetSimTxId(channel_, int32_t(0xFFFFFFFFu), r); },
       0xF6002, "-1"},
      {"baud typed", [&](std::string* r) { return client_.SetSimCanBaud(channel_, "333333", r); }, 0xF6004, "333333"},
      {"baud empty", [&](std::string* r) { return client_.SetSimCanBaud(channel_, "", r); }, 0xF6004, ""},
      {"rx pin", [&](std::string* r) { return client_.SetSimCanRxPin(channel_, 41, r); }, 0xF6006, "41"},
      {"tx pin", [&](std::string* r) { return client_.SetSimCanTxPin(channel_, 42, r); }, 0xF6005, "42"},
      {"15765 log on", [&](std::string* r) { return client_.SetSimIso15765Log(channel_, 1, r); }, 0xF6001, "1"},
      {"14229 log off", [&](std::string* r) { return client_.SetSimIso14229Log(channel_, 0, r); }, 0xF8001, "0"},
  };
  for (const Case& c : cases) {
    model_->ClearRecords();
    std::string reply = "stale";
    EXPECT_EQ(STATUS_NOERROR, c.send(&reply)) << c.what;
    const tlemu::VendorCall call = Last(c.id);
    EXPECT_EQ(B(c.payload), call.payload) << c.what;
    EXPECT_EQ(tlemu::kAdapterChannel, call.channel) << c.what;
    EXPECT_EQ(1u, model_->VendorCalls().size()) << c.what;
  }
}

TEST_F(DeviceTest, RefusedCommandsReportTheirStatusAndText) {
  StartAdapter(SimulatorConfig());
  Connect();
  model_->SetVendorRefusal(0xF6004, "Baud Not Supported");
  std::string reply;
  EXPECT_EQ(ERR_FAILED, client_.SetSimCanBaud(channel_, "2000000", &reply));
  EXPECT_EQ("Baud Not Supported", reply);
  model_->SetVendorRefusal(0xF100F, "Table Full");
  EXPECT_EQ(ERR_FAILED, client_.WriteEcuEntry(channel_, 0x22, 0xF190, 3, "ABC"));
  EXPECT_TRUE(model_->SimTable().empty());

  // The longest reply the adapter can give fits the reply buffer of a
  // one-character command.
  const std::string longReply(PASSTHRU_MSG_DATA_SIZE, 'R');
  model_->SetVendorReplyText(SET_SIM_ISO15765_LOG, longReply);
  EXPECT_EQ(STATUS_NOERROR, client_.SetSimIso15765Log(channel_, 1, &reply));
  EXPECT_EQ(longReply, reply);

  // Without a library nothing is sent and the status says so.
  client_.UnloadJ2534Dll();
  const size_t before = model_->VendorCalls().size();
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.SetSimTxId(channel_, 1));
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.WriteEcuEntry(channel_, 0x22, 0xF190, 3, "ABC"));
  EXPECT_EQ(before, model_->VendorCalls().size());
}

TEST_F(DeviceTest, TableEntriesAreUploadedByteExact) {
  StartAdapter(SimulatorConfig());
  Connect();
  const std::string longest(PASSTHRU_MSG_DATA_SIZE - 4, 'L');
  struct Case {
    uint8_t sid;
    uint32_t did;
    std::string value;
    Bytes data;
  } cases[] = {
      {0x22, 0xF190, "ABC", {0x00, 0x00, 0xF1, 0x90, 'A', 'B', 'C'}},
      {0xE0, 0x0007E8, "", {0x00, 0x00, 0x07, 0xE8}},           // SID 0x7E0's low byte
      {0x2E, 0x12345678, "1A2B", {0x12, 0x34, 0x56, 0x78, '1', 'A', '2', 'B'}},  // hex sent as characters
      {0x22, 0xF18C, "a;b\n", {0x00, 0x00, 0xF1, 0x8C, 'a', ';', 'b', '\n'}},
      {0x31, 0x0101, longest, {}},
  };
  cases[4].data = {0x00, 0x00, 0x01, 0x01};
  cases[4].data.insert(cases[4].data.end(), longest.begin(), longest.end());
  for (const Case& c : cases) {
    model_->ClearRecords();
    EXPECT_EQ(STATUS_NOERROR, client_.WriteEcuEntry(channel_, c.sid, c.did, c.value.size(), c.value.data()))
        << c.value.size();
    const tlemu::VendorCall call = Last(tlemu::kCmdSimTableEntry);
    EXPECT_EQ(c.sid, call.argument);
    EXPECT_EQ(c.data, call.payload) << "value of " << c.value.size() << " bytes";
    ASSERT_EQ(1u, model_->SimTable().size());
    EXPECT_EQ(c.did, model_->SimTable()[0].did);
  }
  // One byte more than a message holds: refused before anything is sent.
  model_->ClearRecords();
  const std::string tooLong(PASSTHRU_MSG_DATA_SIZE - 3, 'L');
  EXPECT_EQ(ERR_INVALID_MSG, client_.WriteEcuEntry(channel_, 0x22, 1, tooLong.size(), tooLong.data()));
  usleep(100000);
  EXPECT_TRUE(model_->VendorCalls().empty());
}

// ---------------------------------------------------------------- CCP key loader

class CcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIDELINK_HOST_DIR", dir_.path().c_str(), 1);
    setenv("SDKEY_STUB_LOG", dir_.file("stub.log").c_str(), 1);
    unsetenv("TIDELINK_GUI_TEST_RECORD");
    out_ = getenv("TIDELINK_OUT_DIR") != nullptr ? getenv("TIDELINK_OUT_DIR") : ".";
  }
  void TearDown() override {
    unsetenv("TIDELINK_HOST_DIR");
    unsetenv("SDKEY_STUB_LOG");
  }
  testsupport::TempDir dir_;
  std::string out_;
};

TEST_F(CcpTest, LibraryIsCalledOnceWithSeedLengthAndCapacity) {
  // Each case in its own program folder (a loaded library stays loaded).
  const std::string none = dir_.file("none"), other = dir_.file("other");
  boost::filesystem::create_directories(none);
  boost::filesystem::create_directories(other);
  setenv("TIDELINK_HOST_DIR", none.c_str(), 1);
  {
    CCcpKeyLib missing;  // no library beside the program: silent
    EXPECT_FALSE(missing.Loaded());
    EXPECT_FALSE(missing.HasExport());
  }
  // A library without the export loads and is not called.
  setenv("TIDELINK_HOST_DIR", other.c_str(), 1);
  boost::filesystem::copy_file(out_ + "/libgatecalc.so", other + "/sdkey-32bit.dll");
  {
    CCcpKeyLib noExport;
    EXPECT_TRUE(noExport.Loaded());
    EXPECT_FALSE(noExport.HasExport());
  }
  setenv("TIDELINK_HOST_DIR", dir_.path().c_str(), 1);
  boost::filesystem::copy_file(out_ + "/ccp_stub/sdkey-32bit.dll", dir_.file("sdkey-32bit.dll"));
  CCcpKeyLib loader;
  EXPECT_TRUE(loader.Loaded());
  EXPECT_TRUE(loader.HasExport());
  EXPECT_EQ("CALL 16 200\n", testsupport::ReadFile(dir_.file("stub.log")));
}

}  // namespace
