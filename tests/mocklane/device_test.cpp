// The simulator tool through the real library to the emulated adapter in
// its ECU simulator persona: the device information it reads; and the CCP
// key loader with a stand-in library. (Its commands and table upload are
// the J2534 client's: tests/flintdesk/sim_client_test.cpp.)
#include <cstring>

#include <boost/filesystem.hpp>

#include "../flintdesk/SimulatorClientTest.h"
#include "../j2534/J2534Harness.h"
#include "../support/TestSupport.h"
#include "flintdesk/J2534Client.h"
#include "mocklane/CcpKeyLib.h"
#include "mocklane/EcuSimData.h"

namespace {

class DeviceTest : public simclienttest::SimulatorClientTest {};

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
