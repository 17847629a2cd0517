// The transport hub on its network links: a TCP socket to the adapter
// emulator ("ESP32_WIFI_AP" and "None" with NAME=TCP) and MQTT through a
// private mosquitto broker with the emulator as the adapter's MQTT client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "../support/LinkDamageCases.h"
#include "NetTestUtil.h"
#include "emulator/Emulator.h"
#include "MqttAdapter.h"
#include "platform/winapi.h"
#include "transport/hub/USBTin.h"
#include "../support/Timing.h"

using nettest::Mosquitto;
using nettest::WaitUntil;

namespace {

const uint32_t kChannelCan = 5;

// A sender that writes large commands until the link stops taking them
// (the peer does not read): Stalled() once no send finished for 300 ms.
class StuckSender {
 public:
  explicit StuckSender(CUSBTin& hub) : m_hub(hub), m_thread([this] { Run(); }) {}
  ~StuckSender() { Join(); }
  bool WaitStalled(int ms) {
    uint64_t last = m_done;
    int64_t since = nettest::NowMs();
    return WaitUntil(
        [&] {
          uint64_t now = m_done;
          if (now != last) {
            last = now;
            since = nettest::NowMs();
          }
          return m_inSend && nettest::NowMs() - since >= 300;
        },
        ms);
  }
  // Stops sending; the time the send under way took to give up, in ms.
  int64_t Join() {
    m_run = false;
    int64_t t0 = nettest::NowMs();
    if (m_thread.joinable()) m_thread.join();
    return nettest::NowMs() - t0;
  }
  uint64_t Done() const { return m_done; }

 private:
  void Run() {
    std::vector<uint8_t> payload(4000, 0x5A);
    while (m_run) {
      m_inSend = true;
      bool ok = m_hub.SendCommand(0, 0x2014, 0, kChannelCan, static_cast<uint32_t>(payload.size()),
                                  payload.data());
      m_inSend = false;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the sender's retries
      ++m_done;
    }
  }
  CUSBTin& m_hub;
  std::atomic<bool> m_run{true};
  std::atomic<bool> m_inSend{false};
  std::atomic<uint64_t> m_done{0};
  std::thread m_thread;
};

// Closes the hub while a sender is stuck on a peer that does not read:
// IsLinkOpen answers at once, Close returns within 100 ms, and so does the
// stuck send. Returns the close time in ms.
int64_t CloseWhileStuck(CUSBTin& hub) {
  StuckSender sender(hub);
  EXPECT_TRUE(sender.WaitStalled(20000));
  int64_t t0 = nettest::NowMs();
  EXPECT_TRUE(hub.IsLinkOpen());
  // Promptness: load-scaled bounds (tests/support/Timing.h).
  EXPECT_LT(nettest::NowMs() - t0, testsupport::Slack(100)) << "IsLinkOpen waited on the stuck send";
  t0 = nettest::NowMs();
  EXPECT_TRUE(hub.Close());
  int64_t closeMs = nettest::NowMs() - t0;
  EXPECT_LT(closeMs, testsupport::Slack(100)) << "Close waited on the stuck send";
  EXPECT_LT(sender.Join(), testsupport::Slack(100));
  EXPECT_FALSE(hub.IsLinkOpen());
  std::printf("close with a stuck peer: %lld ms\n", static_cast<long long>(closeMs));
  return closeMs;
}

class HubNet : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hub.reset(new CUSBTin());
    ASSERT_TRUE(m_hub->RegisterListener(HUB_DEVICE_ESP32S3, kChannelCan, &m_hEvent));
  }
  void TearDown() override {
    m_hub.reset();
    m_emu.Stop();
    CloseHandle(m_hEvent);
  }

  // One request to the adapter and its reply on channel 5.
  void RoundTrip(uint8_t marker) {
    m_emu.ClearRecords();
    const uint8_t payload[3] = {0xC0, marker, 0xDB};  // bytes that SLIP must escape
    ASSERT_TRUE(m_hub->SendCommand(1000, 0x1003, 0, kChannelCan, 3, payload));
    tlemu::RxRecord rec;
    ASSERT_TRUE(m_emu.WaitForRecord([](const tlemu::RxRecord& r) { return r.ok; }, 5000, &rec));
    EXPECT_EQ(0x1003u, rec.msg.command);
    EXPECT_EQ(kChannelCan, rec.msg.address);
    EXPECT_EQ((tlemu::Bytes{0xC0, marker, 0xDB}), rec.msg.payload);

    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hEvent, testsupport::kHangMs));
    RoutedMessage reply;
    ASSERT_TRUE(m_hub->PopDeviceMessage(HUB_DEVICE_ESP32S3, kChannelCan, &reply));
    EXPECT_EQ(tlemu::kTagOkay, reply.tag);
    EXPECT_EQ(0x1003u, reply.command);
    EXPECT_EQ(0xF0020005u, reply.address);

    // An unasked message of the adapter, larger than one MQTT split.
    tlemu::Bytes big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + marker);
    ASSERT_TRUE(m_emu.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, kChannelCan, big)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hEvent, testsupport::kHangMs));
    RoutedMessage rx;
    ASSERT_TRUE(m_hub->PopDeviceMessage(HUB_DEVICE_ESP32S3, kChannelCan, &rx));
    EXPECT_EQ(0x1007u, rx.command);
    ASSERT_EQ(3000u, rx.length);
    EXPECT_EQ(0, std::memcmp(rx.payload, big.data(), big.size()));
  }

  // First payload bytes of the channel-5 messages that arrive within ms,
  // until there are count of them.
  std::vector<uint8_t> Markers(size_t count, int ms) {
    std::vector<uint8_t> got;
    WaitUntil(
        [&] {
          RoutedMessage m;
          while (m_hub->PopDeviceMessage(HUB_DEVICE_ESP32S3, kChannelCan, &m))
            got.push_back(m.payload[0]);
          return got.size() >= count;
        },
        ms);
    return got;
  }

  // Each kind of damage from the adapter, then a good message: the good
  // message arrives, and nothing made up from the damaged bytes.
  void DamageNeverStopsLaterTraffic() {
    for (const auto& c : testsupport::LinkDamageCases()) {
      ASSERT_TRUE(m_emu.Inject(c.damage, CanMessage(testsupport::kDamagedMarker),
                               CanMessage(testsupport::kSecondMarker)))
          << c.name;
      ASSERT_TRUE(m_emu.Send(CanMessage(testsupport::kGoodMarker))) << c.name;
      std::vector<uint8_t> got = Markers(c.expect.size(), 5000);
      std::vector<uint8_t> more = Markers(c.expect.size() + 1, 100);
      got.insert(got.end(), more.begin(), more.end());
      EXPECT_EQ(c.expect, got) << c.name;
    }
  }

  static tlemu::Message CanMessage(uint8_t marker) {
    return tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, kChannelCan,
                              tlemu::Bytes{marker, 0xC0, 0xDB, marker});
  }

  HANDLE m_hEvent = nullptr;
  tlemu::Emulator m_emu;
  std::unique_ptr<CUSBTin> m_hub;
};

TEST_F(HubNet, AccessPointLinkOverTcp) {
  uint16_t port = m_emu.StartTcp(0);
  ASSERT_NE(0, port);
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", port));
  EXPECT_TRUE(m_hub->IsLinkOpen());
  RoundTrip(1);
  RoundTrip(2);

  // The adapter goes away: the hub reports the dead link, sends fail at once.
  m_emu.CloseTcp();
  ASSERT_TRUE(WaitUntil([&] { return !m_hub->IsLinkOpen(); }, 5000));
  const uint8_t b[1] = {1};
  int64_t t0 = nettest::NowMs();
  EXPECT_FALSE(m_hub->SendCommand(1000, 0x1003, 0, kChannelCan, 1, b));
  EXPECT_LT(nettest::NowMs() - t0, testsupport::Slack(200));  // fails at once: load-scaled bound
  EXPECT_TRUE(m_hub->Close());
}

TEST_F(HubNet, CloseWithAPeerThatNeverReads) {
  nettest::Listener listener;
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", listener.Port()));
  nettest::Conn peer = listener.Accept(5000);
  ASSERT_TRUE(peer.Valid());
  CloseWhileStuck(*m_hub);
}

TEST_F(HubNet, DamagedInputOverTcpNeverStopsLaterTraffic) {
  uint16_t port = m_emu.StartTcp(0);
  ASSERT_NE(0, port);
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] { return m_emu.TcpConnectionCount() == 1; }, 5000));
  DamageNeverStopsLaterTraffic();
}

// A message left incomplete by its link: neither a Flush nor a new link
// lets it swallow the next one, even when that one comes in two frames too
// short to be told apart from the rest of the old one.
TEST_F(HubNet, FlushAndReopenStartTheParserOver) {
  uint16_t port = m_emu.StartTcp(0);
  ASSERT_NE(0, port);
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] { return m_emu.TcpConnectionCount() == 1; }, 5000));
  tlemu::Bytes raw = tlemu::Serialize(CanMessage(0x01));
  // The first half of message 0x01 comes in one frame behind a whole marker
  // message: once the marker arrived, the frame was parsed in one go, under
  // the hub's lock that Flush and Close take too.
  tlemu::Bytes markerAndHalf = tlemu::Serialize(CanMessage(0x7A));
  markerAndHalf.insert(markerAndHalf.end(), raw.begin(), raw.begin() + 30);
  const tlemu::Bytes half = tlemu::SlipEncode(markerAndHalf);

  ASSERT_TRUE(m_emu.SendRaw(half));
  ASSERT_EQ(std::vector<uint8_t>{0x7A}, Markers(1, testsupport::kHangMs));
  m_hub->Flush();
  ASSERT_TRUE(m_emu.Inject(tlemu::Damage::SplitOverTwoFrames, CanMessage(0x02)));
  EXPECT_EQ(std::vector<uint8_t>{0x02}, Markers(1, 5000));

  ASSERT_TRUE(m_emu.SendRaw(half));
  ASSERT_EQ(std::vector<uint8_t>{0x7A}, Markers(1, testsupport::kHangMs));
  ASSERT_TRUE(m_hub->Close());
  ASSERT_TRUE(WaitUntil([&] { return m_emu.TcpConnectionCount() == 0; }, 5000));
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] { return m_emu.TcpConnectionCount() == 1; }, 5000));
  ASSERT_TRUE(m_emu.Inject(tlemu::Damage::SplitOverTwoFrames, CanMessage(0x03)));
  EXPECT_EQ(std::vector<uint8_t>{0x03}, Markers(1, 5000));
}

// An adapter address that takes no new connection: a listener whose accept
// queue is full drops the SYN, so a connect waits for its time-out. Close
// from another thread ends the connect at once.
TEST_F(HubNet, CloseEndsAConnectThatHangs) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, ::listen(lfd, 0));
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(c);
  }
  // The first filler took the accept queue's one place; the others' SYNs are dropped.
  ASSERT_TRUE(nettest::WaitConnected(fillers[0], testsupport::kHangMs));
  const uint16_t port = ntohs(a.sin_port);
  int64_t t0 = nettest::NowMs();
  auto open = std::async(std::launch::async, [&] { return m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", port); });
  if (open.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
    std::printf("not run: the connect did not hang\n");
  } else {
    t0 = nettest::NowMs();
    EXPECT_TRUE(m_hub->Close());
    EXPECT_LT(nettest::NowMs() - t0, testsupport::Slack(100));  // at once: load-scaled bound
    ASSERT_EQ(std::future_status::ready, open.wait_for(std::chrono::milliseconds(testsupport::Slack(100))));
    EXPECT_FALSE(open.get());
    EXPECT_FALSE(m_hub->IsLinkOpen());
  }
  if (open.valid()) open.get();
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

TEST_F(HubNet, AccessPointRefusedLeavesNoOpenLink) {
  uint16_t closed = nettest::FreePort();
  EXPECT_FALSE(m_hub->Open("ESP32_WIFI_AP", "127.0.0.1", closed));
  EXPECT_FALSE(m_hub->IsLinkOpen());
  const uint8_t b[1] = {1};
  EXPECT_FALSE(m_hub->SendCommand(1000, 0x1003, 0, kChannelCan, 1, b));
  EXPECT_TRUE(m_hub->Close());
}

TEST_F(HubNet, NoneKindReadsTcpFromIni) {
  uint16_t port = m_emu.StartTcp(0);
  ASSERT_NE(0, port);
  std::string dir = nettest::MakeTempDir("hubini");
  nettest::WriteFile(dir + "/Passthru.ini",
                     "[INTERFACE]\nNAME=TCP\n[TCP]\nTCP_IP=127.0.0.1\nTCP_PORT=" +
                         std::to_string(port) + "\n");
  ::setenv("TIDELINK_HOST_DIR", dir.c_str(), 1);
  bool opened = m_hub->Open("None", "None", 1002);
  ::unsetenv("TIDELINK_HOST_DIR");
  nettest::RunCommand("rm -rf '" + dir + "'");
  ASSERT_TRUE(opened);
  RoundTrip(3);
}

class HubMqtt : public HubNet {
 protected:
  static void SetUpTestSuite() { s_broker = new Mosquitto(Mosquitto::Options()); }
  static void TearDownTestSuite() {
    delete s_broker;
    s_broker = nullptr;
  }
  std::string Text(const std::string& device) {
    return s_broker->ConnectionText(device);
  }
  bool StartAdapter(const std::string& device, size_t maxPublish) {
    if (m_emu.StartTcp(0) == 0) return false;
    tlemu::MqttRoleOptions o = nettest::AdapterRoleOptions(*s_broker, device);
    o.clientId = "emu-" + device;
    o.maxPublish = maxPublish;
    // Started once the role, the adapter's MQTT client, is connected to the emulator.
    return m_role.Start(m_emu, o) && WaitUntil([&] { return m_emu.TcpConnectionCount() >= 1; }, testsupport::kHangMs);
  }
  void TearDown() override {
    m_hub.reset();
    m_role.Stop();
    HubNet::TearDown();
  }

  static Mosquitto* s_broker;
  tlemu::MqttRole m_role;
};

Mosquitto* HubMqtt::s_broker = nullptr;

TEST(MqttRoleTopics, MatchTheLibrarysVectors) {
  EXPECT_EQ("4505AC0F", tlemu::MqttRole::TopicId("abc"));
  EXPECT_EQ("21524110", tlemu::MqttRole::TopicId(""));
}

TEST_F(HubMqtt, TrafficThroughTheBroker) {
  ASSERT_TRUE(StartAdapter("HUB-1", 256));  // long messages span several publishes
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_MQTT", Text("HUB-1"), 1883));
  EXPECT_TRUE(m_hub->IsLinkOpen());
  RoundTrip(4);
  RoundTrip(5);
  EXPECT_GT(m_role.PublishCount(), 12u);
  EXPECT_TRUE(m_hub->Close());
  EXPECT_FALSE(m_hub->IsLinkOpen());
}

TEST_F(HubMqtt, DamagedInputThroughTheBrokerNeverStopsLaterTraffic) {
  ASSERT_TRUE(StartAdapter("HUB-4", 256));
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_MQTT", Text("HUB-4"), 1883));
  DamageNeverStopsLaterTraffic();
}

TEST_F(HubMqtt, WrongPasswordFailsOpen) {
  std::string text = "127.0.0.1:" + std::to_string(s_broker->Port()) + ";" +
                     s_broker->Opt().user + ";nope;HUB-2";
  EXPECT_FALSE(m_hub->Open("ESP32_WIFI_MQTT", text, 1883));
  EXPECT_FALSE(m_hub->IsLinkOpen());
  const uint8_t b[1] = {1};
  EXPECT_FALSE(m_hub->SendCommand(1000, 0x1003, 0, kChannelCan, 1, b));
}

// A broker that takes the connection and the subscription, then never
// reads again. (Closing first interrupts the links; with a broker that
// reads, the client still says DISCONNECT.)
// Opens the hub's MQTT link on a broker played by the test: CONNACK and
// SUBACK, nothing else unless the test sends it.
void OpenOnFakeBroker(CUSBTin& hub, nettest::Listener& listener, nettest::Conn* peer) {
  std::string text = "127.0.0.1:" + std::to_string(listener.Port()) + ";u;p;FAKE";
  auto open = std::async(std::launch::async, [&] { return hub.Open("ESP32_WIFI_MQTT", text, 1883); });
  *peer = listener.Accept(5000);
  ASSERT_TRUE(peer->Valid());
  nettest::MqttPacket p;
  ASSERT_TRUE(nettest::ReadPacket(*peer, &p, 5000));
  ASSERT_EQ(0x10, p.header);
  ASSERT_TRUE(peer->Send(nettest::Bytes{0x20, 0x02, 0x00, 0x00}));
  ASSERT_TRUE(nettest::ReadPacket(*peer, &p, 5000));
  ASSERT_EQ(0x82, p.header);
  ASSERT_TRUE(peer->Send(nettest::Bytes{0x90, 0x03, p.body[0], p.body[1], 0x00}));
  ASSERT_TRUE(open.get());
}

// The adapter's stream travels in QoS 0 publishes, which a broker may drop.
// Whichever piece of a message is lost (its closing END included), the
// messages after it arrive.
TEST_F(HubNet, LostPublishOfTheAdapterStreamNeverStopsLaterTraffic) {
  nettest::Listener listener;
  nettest::Conn peer;
  OpenOnFakeBroker(*m_hub, listener, &peer);
  const std::string topic = "j2435/Pub_" + tlemu::MqttRole::TopicId("FAKE");
  const tlemu::Bytes damaged = tlemu::SlipEncode(tlemu::Serialize(CanMessage(0x11)));
  ASSERT_EQ(0u, damaged.size() % 4);
  const size_t piece = damaged.size() / 4;  // the last piece ends with the closing END
  for (size_t lost = 0; lost < 4; ++lost) {
    tlemu::Bytes all = damaged;
    tlemu::Bytes next = tlemu::SlipEncode(tlemu::Serialize(CanMessage(0x22)));
    all.insert(all.end(), next.begin(), next.end());
    for (size_t at = 0; at < all.size(); at += piece) {
      if (at / piece == lost) continue;
      tlemu::Bytes part(all.begin() + at, all.begin() + std::min(all.size(), at + piece));
      ASSERT_TRUE(peer.Send(nettest::PublishPacket(topic, part)));
    }
    ASSERT_TRUE(peer.Send(nettest::PublishPacket(
        topic, tlemu::SlipEncode(tlemu::Serialize(CanMessage(0x99))))));
    std::vector<uint8_t> got = Markers(2, 5000);
    std::vector<uint8_t> more = Markers(3, 100);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ((std::vector<uint8_t>{0x22, 0x99}), got) << "piece " << lost << " lost";
  }
}

TEST_F(HubNet, CloseWithABrokerThatNeverReads) {
  nettest::Listener listener;
  auto openHub = [&](nettest::Conn* peer) { OpenOnFakeBroker(*m_hub, listener, peer); };
  nettest::Conn peer;
  openHub(&peer);
  ASSERT_TRUE(m_hub->Close());
  nettest::MqttPacket bye;
  ASSERT_TRUE(nettest::ReadPacket(peer, &bye, 5000));
  EXPECT_EQ(0xE0, bye.header);
  EXPECT_TRUE(peer.WaitClosed(2000));

  openHub(&peer);
  CloseWhileStuck(*m_hub);
}

// Runs last: stops and restarts the broker.
TEST_F(HubMqtt, ZBrokerStopFailsSends) {
  ASSERT_TRUE(StartAdapter("HUB-3", 512));
  ASSERT_TRUE(m_hub->Open("ESP32_WIFI_MQTT", Text("HUB-3"), 1883));
  RoundTrip(6);
  s_broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !m_hub->IsLinkOpen(); }, 5000));
  const uint8_t b[1] = {1};
  EXPECT_FALSE(m_hub->SendCommand(1000, 0x1003, 0, kChannelCan, 1, b));
  s_broker->Start();
}

}  // namespace
