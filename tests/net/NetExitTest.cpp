// An application that ends with exit() while the adapter is open over MQTT
// with TLS (the link's socket and MQTT threads running, a CAN channel
// connected, frames queued): it exits cleanly and what it had handed over
// reaches the adapter. An application that forks with the device open,
// over MQTT with TLS and over TCP: the child ends at once and the parent's
// device goes on. The application is tests/j2534/exit_app.cpp.
//
// The binary runs in a network namespace of its own (MQTT's TLS port 8883
// is fixed).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <ostream>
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

struct NetExitCase {
  const char* link;    // "mqtt-tls" or "tcp" (the access point's TCP link)
  const char* mode;    // exit_app's mode
  size_t framesSent;   // CAN frames the adapter receives in all
};

void PrintTo(const NetExitCase& c, std::ostream* os) { *os << c.link << " " << c.mode; }

// An application that exits with the device open over MQTT with TLS
// (frames queued: they reach the adapter), and one that forks with the
// device open, over MQTT with TLS and over TCP: the child exits, or calls
// PassThruClose and exits, within 1 s; the parent's channel goes on.
class NetExit : public j2534test::J2534Test, public ::testing::WithParamInterface<NetExitCase> {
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

  // The adapter behind a broker with TLS; returns the library and the
  // device name to open.
  void StartMqttTls(std::string* library, std::string* device) {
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
    *library = outDir_ + "/libtidelink_mqtt_can1.so";
    *device = TL_DEVICE_WIFI_MQTT_CAN1;
  }

  // The adapter on the access point's TCP port 1002, found by its SSDP
  // address.
  void StartTcp(std::string* library, std::string* device) {
    StartAdapter(DefaultConfig());
    model_->Ecu().Clear();
    ASSERT_EQ(1002, emu_->StartTcp(1002));
    j2534test::RegSetDword(kLibraryKey, "SSDP", 0x7F000001);  // 127.0.0.1
    *library = outDir_ + "/libtidelink_usb_can1.so";
    *device = TL_DEVICE_WIFI_AP;
  }

  tlemu::MqttRole m_role;
  std::unique_ptr<nettest::Mosquitto> m_broker;
};

TEST_P(NetExit, EndsCleanly) {
  const NetExitCase& c = GetParam();
  std::string library, device;
  if (std::string(c.link) == "tcp") {
    ASSERT_NO_FATAL_FAILURE(StartTcp(&library, &device));
  } else {
    ASSERT_NO_FATAL_FAILURE(StartMqttTls(&library, &device));
  }
  j2534test::RegSetString(kLibraryKey, "FunctionLibrary", library);

  const testsupport::Outcome run =
      testsupport::RunExitApp({std::string(TIDELINK_EXIT_APP), library, c.mode, device});
  if (!run.ended || run.output.find("FAILED") != std::string::npos) return;
  const std::string mode = c.mode;
  if (mode.compare(0, 5, "fork-") == 0) testsupport::CheckForkedChild(run.output, mode == "fork-close");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Requests(tlemu::kCmdCanSend).size() >= c.framesSent; }, 5000));
  EXPECT_EQ(c.framesSent, Requests(tlemu::kCmdCanSend).size()) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Links, NetExit,
    ::testing::Values(NetExitCase{"mqtt-tls", "channel", 10},
                      // The frame queued before the fork and the parent's
                      // write after the child ended.
                      NetExitCase{"mqtt-tls", "fork-exit", 2},
                      NetExitCase{"mqtt-tls", "fork-close", 2}, NetExitCase{"tcp", "fork-exit", 2},
                      NetExitCase{"tcp", "fork-close", 2}),
    [](const ::testing::TestParamInfo<NetExitCase>& info) {
      std::string name = std::string(info.param.link) + "_" + info.param.mode;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
