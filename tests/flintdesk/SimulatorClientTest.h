// Fixture of the tests that drive the J2534 client against the real library
// and the emulated adapter in its ECU simulator persona (the client's
// simulator commands, and the simulator tool's reading of the device
// information).
#pragma once

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "../j2534/J2534Harness.h"
#include "flintdesk/J2534Client.h"
#include "../support/Timing.h"

namespace simclienttest {

class SimulatorClientTest : public j2534test::J2534Test {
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
    EXPECT_TRUE(model_->WaitVendorCalls(id, 1, testsupport::kHangMs)) << std::hex << id;
    const std::vector<tlemu::VendorCall> calls = model_->VendorCallsOf(id);
    return calls.empty() ? tlemu::VendorCall() : calls.back();
  }

  CJ2534Client client_;
  unsigned long channel_ = 0;
  int copies_ = 0;
};

}  // namespace simclienttest
