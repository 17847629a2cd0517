// MQTT over TLS on the broker port 8883: a mosquitto TLS listener with a CA
// made at run time, inside a network namespace of the test's own (the port
// is fixed, so it must not meet anything else on the machine).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "../support/Timing.h"
#include "NetTestEnv.h"
#include "PubSubFixture.h"

using nettest::Bytes;
using nettest::Mosquitto;
using nettest::WaitUntil;

namespace {

class PrivateNetwork : public nettest::PrivateNetwork {
 public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_DFL);
    nettest::PrivateNetwork::SetUp();
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
const bool& g_privateNetwork = nettest::PrivateNetwork::Ready();

class TlsBroker : public nettest::PubSubTest {
 protected:
  static void SetUpTestSuite() {
    if (!g_privateNetwork) return;
    Mosquitto::Options o;
    o.tlsPort = 8883;
    o.bind = "";  // 127.0.0.2 must reach it too
    s_broker = new Mosquitto(o);
    s_hostDir = nettest::MakeTempDir("tlshost");
    ::setenv("TIDELINK_HOST_DIR", s_hostDir.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete s_broker;
    s_broker = nullptr;
    ::unsetenv("TIDELINK_HOST_DIR");
    nettest::RunCommand("rm -rf '" + s_hostDir + "'");
  }

  void SetUp() override {
    if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
    PubSubTest::SetUp();
    SetCaFile(s_broker->CaFile());
  }

  // The setting that names the CA of a broker with a private CA; empty:
  // no setting, the system trust store.
  void SetCaFile(const std::string& path) {
    nettest::WriteFile(s_hostDir + "/Passthru.ini",
                       path.empty() ? "[MQTT]\n" : "[MQTT]\nCAFile=" + path + "\n");
  }

  std::string Text(const std::string& host, const std::string& device) {
    return host + ":8883;" + s_broker->Opt().user + ";" + s_broker->Opt().password + ";" + device;
  }

  static Mosquitto* s_broker;
  static std::string s_hostDir;
};

Mosquitto* TlsBroker::s_broker = nullptr;
std::string TlsBroker::s_hostDir;

TEST_F(TlsBroker, VerifiedBrokerCarriesTraffic) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    NewClient();
    ASSERT_TRUE(m_client->Open(Text(host, "TLS-1"))) << m_client->state();

    // The adapter's side: a TLS subscriber of its own (mosquitto_sub).
    const std::string sub = "j2435/Sub_" + CPubSubClient::TopicId("TLS-1");
    const std::string pub = "j2435/Pub_" + CPubSubClient::TopicId("TLS-1");
    const std::string out = s_broker->Dir() + "/sub.out";
    const std::string tls = " --cafile '" + s_broker->CaFile() + "' -h localhost -p 8883 -u " +
                            s_broker->Opt().user + " -P " + s_broker->Opt().password;
    auto subscriber = std::async(std::launch::async, [&] {
      return nettest::RunCommand("mosquitto_sub" + tls + " -t " + sub + " -C 1 -W 10 > '" + out +
                                 "'");
    });
    // Publish until the subscriber has joined and taken one message.
    const Bytes frame{0xC0, 'h', 'i', 0xC0};
    while (subscriber.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      ASSERT_TRUE(m_client->Send(frame.data(), 4));
    }
    EXPECT_EQ(0, subscriber.get());
    std::ifstream f(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string("\xC0hi\xC0\n", 5), got);

    ASSERT_EQ(0, nettest::RunCommand("printf '\\300ok\\300' | mosquitto_pub" + tls + " -t " + pub +
                                     " -s"));
    const std::vector<Bytes> frames = WaitFrames(1, 5000);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(nettest::FromText("ok"), frames[0]);
    EXPECT_TRUE(m_client->Close());
  }
}

// A broker whose certificate does not verify is refused: another CA, the
// system trust store (which does not know the test CA), or a name the
// certificate does not carry.
TEST_F(TlsBroker, UnverifiedBrokerIsRefused) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string host;
  } cases[] = {
      {"other CA", s_broker->OtherCaFile(), "localhost"},
      {"system trust store", "", "localhost"},
      {"name not in certificate", s_broker->CaFile(), "127.0.0.2"},
      {"missing CA file", s_broker->Dir() + "/none.crt", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCaFile(c.caFile);
    NewClient();
    EXPECT_FALSE(m_client->Open(Text(c.host, "TLS-2")));
    EXPECT_EQ(MQTT_CONNECT_FAILED, m_client->state());
    EXPECT_FALSE(m_socket->connected());
  }
}

// With no CA setting the system trust store verifies the broker: a
// certificate folder (SSL_CERT_DIR) that holds the test CA under its hash
// name is enough, and so is a bundle file (SSL_CERT_FILE) that holds it.
TEST_F(TlsBroker, SystemTrustStoreVerifiesTheBroker) {
  const std::string folder = s_broker->Dir() + "/trust";
  const std::string empty = s_broker->Dir() + "/empty";
  ASSERT_EQ(0, nettest::RunCommand("mkdir -p '" + folder + "' '" + empty + "' && cp '" +
                                   s_broker->CaFile() + "' '" + folder +
                                   "/'$(openssl x509 -subject_hash -noout -in '" +
                                   s_broker->CaFile() + "').0"));
  struct Row {
    const char* name;
    std::string folder;
    std::string file;  // empty: no SSL_CERT_FILE setting
  };
  const Row rows[] = {
      {"folder", folder, ""},
      {"bundle file", empty, s_broker->CaFile()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nettest::EnvSetting folderSetting("SSL_CERT_DIR", row.folder.c_str());
    nettest::EnvSetting fileSetting("SSL_CERT_FILE", row.file.empty() ? nullptr : row.file.c_str());
    SetCaFile("");
    NewClient();
    ASSERT_TRUE(m_client->Open(Text("localhost", "TLS-4"))) << m_client->state();
    EXPECT_TRUE(m_client->Close());
  }
}

// Restarts the broker when a test that stopped it ends, also on a failure.
struct BrokerBack {
  Mosquitto* broker;
  ~BrokerBack() { broker->Start(); }
};

// On port 8883 the client never speaks plain MQTT: a plain listener there
// sees a TLS hello, not the password.
TEST_F(TlsBroker, PasswordNeverTravelsInClear) {
  s_broker->Stop();
  BrokerBack back{s_broker};
  nettest::Listener plain(8883);
  auto open = std::async(std::launch::async, [&] { return m_client->Open(Text("127.0.0.1", "x")); });
  nettest::Conn peer = plain.Accept(testsupport::kHangMs);
  ASSERT_TRUE(peer.Valid());
  // The whole first record (the client hello), however late it comes: its
  // header gives its length.
  Bytes hello;
  const int64_t end = nettest::NowMs() + testsupport::kHangMs;
  while (nettest::NowMs() < end &&
         (hello.size() < 5 || hello.size() < 5u + (size_t(hello[3]) << 8 | hello[4]))) {
    const Bytes more = peer.ReadAvailable(50, 200);
    hello.insert(hello.end(), more.begin(), more.end());
  }
  ASSERT_GE(hello.size(), 5u);
  EXPECT_EQ(0x16, hello[0]);  // TLS handshake record
  std::string text(hello.begin(), hello.end());
  EXPECT_EQ(std::string::npos, text.find(s_broker->Opt().password));
  peer.Close();
  EXPECT_FALSE(open.get());
}

TEST_F(TlsBroker, BrokerStopIsReported) {
  ASSERT_TRUE(m_client->Open(Text("localhost", "TLS-3")));
  s_broker->Stop();
  BrokerBack back{s_broker};
  ASSERT_TRUE(WaitUntil([&] { return !m_client->connected(); }, testsupport::kHangMs));
  const Bytes frame{0xC0, 0x01, 0xC0};
  EXPECT_FALSE(m_client->Send(frame.data(), 3));
}

}  // namespace
