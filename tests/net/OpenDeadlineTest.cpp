// The hub's network opens under one deadline: whatever step the peer
// stalls (the TCP connect, the CONNACK, the SUBACK, or every step a little),
// Open gives up by the deadline, although each step alone would wait longer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestEnv.h"
#include "NetTestUtil.h"
#include "../support/Timing.h"
#include "src/socketclient/TlsSession.h"
#include "transport/links/PubSubClient.h"
#include "transport/hub/USBTin.h"

using nettest::Bytes;
using nettest::Conn;
using nettest::Listener;
using nettest::MqttPacket;
using nettest::NowMs;
using nettest::ReadPacket;

namespace {

using Clock = std::chrono::steady_clock;

// The binary runs in a network namespace of its own when the system allows
// it, so that MQTT's fixed TLS port can be used.
::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);
const bool& g_privateNetwork = nettest::PrivateNetwork::Ready();

constexpr int kDeadlineMs = 1500;
// Time allowed past the deadline for the open to wind down on an idle
// machine; the checks scale it with testsupport::Slack (tests/support/Timing.h).
constexpr int kSlackMs = 400;

// A listening address that takes no new connection: its accept queue is
// full, so a connect waits (the SYN is dropped). Port 0 when the system
// answers such a connect anyway.
class HangingAddress {
 public:
  HangingAddress() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(m_listen, 0) != 0) {
      return;
    }
    socklen_t len = sizeof(a);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      m_fillers.push_back(c);
    }
    // The first filler took the accept queue's one place; the others' SYNs are dropped.
    nettest::WaitConnected(m_fillers[0], testsupport::kHangMs);
    m_port = ntohs(a.sin_port);
  }
  ~HangingAddress() {
    for (int c : m_fillers) ::close(c);
    if (m_listen >= 0) ::close(m_listen);
  }
  uint16_t Port() const { return m_port; }

 private:
  int m_listen = -1;
  std::vector<int> m_fillers;
  uint16_t m_port = 0;
};

// What the fake broker does with the client's connection.
enum class Broker {
  kPrompt,          // CONNACK and SUBACK at once
  kSilent,          // accepts the TCP connection, never answers
  kConnackOnly,     // CONNACK, then silence
  kSlow,            // answers every step, each after 60 % of the deadline
};

// Plays one broker behaviour on the listener until stop is set.
void PlayBroker(Listener& listener, Broker kind, const std::atomic<bool>& stop) {
  Conn peer = listener.Accept(5000);
  if (!peer.Valid()) return;
  const int pause = kDeadlineMs * 6 / 10;
  MqttPacket connect;
  if (ReadPacket(peer, &connect, 5000) && kind != Broker::kSilent) {
    if (kind == Broker::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(pause));  // paces the slow broker
    peer.Send(Bytes{0x20, 0x02, 0x00, 0x00});
    MqttPacket sub;
    if (kind != Broker::kConnackOnly && ReadPacket(peer, &sub, 5000) && sub.body.size() >= 2) {
      if (kind == Broker::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(pause));  // paces the slow broker
      peer.Send(Bytes{0x90, 0x03, sub.body[0], sub.body[1], 0x00});
    }
  }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // holds the connection until the test ends
}

// Each broker row: the hub's MQTT open with a deadline of 1.5 s returns by
// then (false), while the client's own time-outs are 10 and 15 s per step.
TEST(OpenDeadline, MqttOpenEndsByItsDeadline) {
  struct Row {
    const char* name;
    Broker broker;
    bool opens;
  };
  const Row rows[] = {
      {"prompt broker", Broker::kPrompt, true},
      {"silent server", Broker::kSilent, false},
      {"CONNACK, then silence", Broker::kConnackOnly, false},
      {"slow broker", Broker::kSlow, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Listener listener;
    std::atomic<bool> stop{false};
    std::thread broker([&] { PlayBroker(listener, row.broker, stop); });
    {
      CUSBTin hub;
      const std::string text = "127.0.0.1:" + std::to_string(listener.Port()) + ";u;p;abc";
      const auto start = Clock::now();
      const bool opened = hub.Open("ESP32_WIFI_MQTT", text, 1883,
                                   start + std::chrono::milliseconds(kDeadlineMs));
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_EQ(row.opens, opened);
      EXPECT_EQ(row.opens, hub.IsLinkOpen());
      EXPECT_LT(took, kDeadlineMs + testsupport::Slack(kSlackMs));  // lower bound exact, upper with load-scaled slack
      if (!row.opens) {
        EXPECT_GE(took, kDeadlineMs - 100);
      }
      stop = true;
    }
    broker.join();
  }
}

// A TCP connect that hangs (socket link and MQTT link alike) ends by the
// deadline, not after the connect's own 10 s.
TEST(OpenDeadline, HangingConnectEndsByItsDeadline) {
  HangingAddress address;
  if (address.Port() == 0) GTEST_SKIP() << "no listener";
  struct Row {
    const char* kind;
    std::string text;
  };
  const Row rows[] = {
      {"ESP32_WIFI_AP", "127.0.0.1"},
      {"ESP32_WIFI_MQTT", "127.0.0.1:" + std::to_string(address.Port()) + ";u;p;abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    CUSBTin hub;
    const auto start = Clock::now();
    const bool opened =
        hub.Open(row.kind, row.text, address.Port(), start + std::chrono::milliseconds(kDeadlineMs));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (took < 200 && !opened) {
      std::printf("not run: the connect did not hang\n");
      continue;
    }
    EXPECT_FALSE(opened);
    EXPECT_LT(took, kDeadlineMs + testsupport::Slack(kSlackMs));  // lower bound exact, upper with load-scaled slack
  }
}

// A deadline already passed tries nothing: no connection reaches the broker.
TEST(OpenDeadline, PassedDeadlineTriesNothing) {
  Listener listener;
  CUSBTin hub;
  const std::string text = "127.0.0.1:" + std::to_string(listener.Port()) + ";u;p;abc";
  const int64_t t0 = NowMs();
  EXPECT_FALSE(hub.Open("ESP32_WIFI_MQTT", text, 1883, Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(hub.Open("ESP32_WIFI_AP", "127.0.0.1", listener.Port(), Clock::now()));
  EXPECT_LT(NowMs() - t0, testsupport::Slack(100));  // prompt: load-scaled bound
  EXPECT_FALSE(listener.Accept(200).Valid());
}

// The wall time of making one TLS client context now: CPU work that the
// handshake does before its first wait and no deadline can cut short.
int64_t ContextSetUpMs() {
  const auto start = Clock::now();
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  return testsupport::ElapsedMs(start);
}

// MQTT over TLS (port 8883) to a server that accepts and never answers the
// handshake: the handshake gives up by the deadline, not after its own 10 s.
// Its set-up comes on top when the deadline passes during it: on a loaded
// machine that is measured, before and after the open.
TEST(OpenDeadline, SilentTlsHandshakeEndsByItsDeadline) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  Listener listener(CPubSubClient::kTlsPort);
  CUSBTin hub;
  const int64_t setUpBefore = ContextSetUpMs();
  const auto start = Clock::now();
  EXPECT_FALSE(hub.Open("ESP32_WIFI_MQTT", "127.0.0.1:8883;u;p;abc", 1883,
                        start + std::chrono::milliseconds(kDeadlineMs)));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const int64_t setUp = std::max(setUpBefore, ContextSetUpMs());
  EXPECT_GE(took, kDeadlineMs - 100);
  // Lower bound exact, upper with load-scaled slack and the set-up.
  EXPECT_LT(took, kDeadlineMs + testsupport::Slack(kSlackMs) + 2 * setUp) << "set-up " << setUp << " ms";
}

// The wall time of loading the whole bundle into a new context.
int64_t FullLoadMs(const std::string& bundle) {
  const auto start = Clock::now();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(1, SSL_CTX_load_verify_file(ctx, bundle.c_str()));
  SSL_CTX_free(ctx);
  return testsupport::ElapsedMs(start);
}

// A trust bundle that takes long to parse, named by SSL_CERT_FILE or as the
// CA setting, does not hold the handshake past its limit: loading gives up
// at the limit, while parsing the whole bundle (measured before and after)
// takes many times longer.
TEST(OpenDeadline, LongTrustBundleEndsByTheHandshakeLimit) {
  const std::string dir = nettest::MakeTempDir("bundle");
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { nettest::RunCommand("rm -rf '" + dir + "'"); }
  } removeDir{dir};
  ASSERT_EQ(0, nettest::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                   "-nodes -subj /CN=bundle -days 2 -keyout '" + dir + "/k.pem' -out '" +
                                   dir + "/c.pem' >/dev/null 2>&1"));
  std::ifstream in(dir + "/c.pem");
  std::stringstream cert;
  cert << in.rdbuf();
  ASSERT_FALSE(cert.str().empty());
  // Half a MiB: about a thousand certificates, several times the public trust store.
  std::string text;
  while (text.size() + cert.str().size() < (1u << 19)) text += cert.str();
  const std::string bundle = dir + "/bundle.pem";
  nettest::WriteFile(bundle, text);
  nettest::EnvSetting fileSetting("SSL_CERT_FILE", bundle.c_str());

  struct Row {
    const char* name;
    std::string caFile;
  };
  const Row rows[] = {{"SSL_CERT_FILE", ""}, {"CA setting", bundle}};
  const int64_t fullBefore = FullLoadMs(bundle);
  // The limit: an eighth of the whole load, so that a machine of any speed
  // tells a load that stops from one that runs to the end.
  const unsigned limitMs = static_cast<unsigned>(std::max<int64_t>(5, fullBefore / 8));
  std::vector<int64_t> took;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    CTlsSession tls;
    std::string error;
    const auto start = Clock::now();
    EXPECT_FALSE(tls.Handshake(pair[0], "localhost", row.caFile, limitMs, &error));
    took.push_back(testsupport::ElapsedMs(start));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ("handshake timed out", error);
    EXPECT_GE(took.back(), int64_t{limitMs} - 1);
  }
  const int64_t full = std::max(fullBefore, FullLoadMs(bundle));
  for (size_t i = 0; i < took.size(); ++i) {
    EXPECT_LT(took[i], full / 2) << rows[i].name << "; whole bundle " << full << " ms";
  }
}

}  // namespace
