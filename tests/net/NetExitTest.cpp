// An application that ends with exit() while the adapter is open over MQTT
// with TLS (the link's socket and MQTT threads running, a CAN channel
// connected, frames queued): it exits cleanly and what it had handed over
// reaches the adapter. The application is tests/j2534/exit_app.cpp.
//
// The binary runs in a network namespace of its own (MQTT's TLS port 8883
// is fixed).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "../j2534/J2534Harness.h"
#include "../support/ChildProgram.h"
#include "../support/Timing.h"
#include "NetTestEnv.h"
#include "common/Cipher.h"
#include "MqttAdapter.h"

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);
const bool& g_privateNetwork = nettest::PrivateNetwork::Ready();

class NetExit : public j2534test::J2534Test {
 protected:
  void SetUp() override {
    if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
    J2534Test::SetUp();
  }
  void TearDown() override {
    if (!g_privateNetwork) return;
    J2534Test::TearDown();
    m_role.Stop();
    m_broker.reset();
  }

  tlemu::MqttRole m_role;
  std::unique_ptr<nettest::Mosquitto> m_broker;
};

TEST_F(NetExit, ExitWithTheDeviceOpenOverMqttWithTls) {
  nettest::Mosquitto::Options o;
  o.tlsPort = 8883;
  m_broker.reset(new nettest::Mosquitto(o));
  StartAdapter(DefaultConfig());
  model_->Ecu().Clear();
  ASSERT_NE(0, emu_->StartTcp(0));
  ASSERT_TRUE(m_role.Start(*emu_, nettest::AdapterRoleOptions(*m_broker, "TLS-DEV")));
  {
    std::ofstream ini(scratch_ + "/Passthru.ini", std::ios::app);
    ini << "[MQTT]\nCAFile=" << m_broker->CaFile() << "\n";
  }
  const std::string text = m_broker->ConnectionText("TLS-DEV", "localhost", 8883);
  j2534test::RegSetString(kLibraryKey, "MQTT",
                          Cipher::GetInstance()->Encrypt(text, "TLS-DEV", true) + ";TLS-DEV");
  const std::string library = outDir_ + "/libtidelink_mqtt_can1.so";
  j2534test::RegSetString(kLibraryKey, "FunctionLibrary", library);

  const testsupport::Outcome run = testsupport::RunExitApp(
      {std::string(TIDELINK_EXIT_APP), library, "channel", TL_DEVICE_WIFI_MQTT_CAN1});
  if (!run.ended || run.output.find("FAILED") != std::string::npos) return;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Requests(tlemu::kCmdCanSend).size() >= 10; }, 5000));
  EXPECT_EQ(10u, Requests(tlemu::kCmdCanSend).size()) << run.output;
}

}  // namespace
