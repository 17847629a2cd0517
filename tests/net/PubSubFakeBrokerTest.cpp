// CPubSubClient against a scripted fake broker: byte-exact packets in both
// directions, keep-alive, refusals, silence and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "NetTestEnv.h"
#include "PubSubFixture.h"
#include "transport/wire/LinkQueue.h"
#include "../support/Timing.h"

using nettest::Bytes;
using nettest::Conn;
using nettest::FromText;
using nettest::Listener;
using nettest::MqttPacket;
using nettest::NowMs;
using nettest::ReadPacket;
using nettest::WaitUntil;

namespace {

// The whole binary runs in a network namespace of its own (when the system
// allows it), so that the fixed MQTT port 1883 can be used without touching
// anything else on the machine.
::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);
const bool& g_privateNetwork = nettest::PrivateNetwork::Ready();

const char kPubTopicAbc[] = "j2435/Sub_4505AC0F";  // the library publishes here
const char kSubTopicAbc[] = "j2435/Pub_4505AC0F";  // and receives here

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(const std::string& s) {
  Bytes b;
  nettest::PutString(b, s);
  return b;
}

class FakeBroker : public nettest::PubSubTest {
 protected:
  void TearDown() override {
    if (m_open.valid()) m_open.wait();
    PubSubTest::TearDown();
  }

  std::string Text(const std::string& rest) {
    return "127.0.0.1:" + std::to_string(m_listener.Port()) + rest;
  }

  void OpenAsync(const std::string& text) {
    m_open = std::async(std::launch::async, [this, text] { return m_client->Open(text); });
  }

  // Accepts the client's connection and reads its CONNECT.
  bool AcceptConnect(MqttPacket* connect) {
    m_peer = m_listener.Accept(5000);
    if (!m_peer.Valid()) return false;
    return ReadPacket(m_peer, connect, 5000) && connect->header == 0x10;
  }

  // The usual successful handshake: CONNACK 0, SUBSCRIBE read, SUBACK 0.
  void CompleteOpen(MqttPacket* subscribe = nullptr) {
    if (!m_open.valid()) OpenAsync(Text(";u;p;abc"));
    MqttPacket connect;
    ASSERT_TRUE(AcceptConnect(&connect));
    ASSERT_TRUE(m_peer.Send(Bytes{0x20, 0x02, 0x00, 0x00}));
    MqttPacket sub;
    ASSERT_TRUE(ReadPacket(m_peer, &sub, 5000));
    ASSERT_EQ(0x82, sub.header);
    ASSERT_GE(sub.body.size(), 2u);
    ASSERT_TRUE(m_peer.Send(Bytes{0x90, 0x03, sub.body[0], sub.body[1], 0x00}));
    ASSERT_TRUE(m_open.get());
    if (subscribe) *subscribe = sub;
  }

  std::vector<Bytes> Frames(size_t atLeast, int ms = 3000) { return WaitFrames(atLeast, ms); }

  Listener m_listener;
  Conn m_peer;
  std::future<bool> m_open;
};

TEST(PubSubTopics, TopicVectors) {
  EXPECT_EQ("4505AC0F", CPubSubClient::TopicId("abc"));
  EXPECT_EQ("21524110", CPubSubClient::TopicId(""));
  EXPECT_EQ("FAB99729", CPubSubClient::TopicId("123456789"));
}

TEST_F(FakeBroker, OpenSendsExactConnectAndSubscribe) {
  OpenAsync(Text(";user1;pw-1;abc"));
  MqttPacket connect;
  ASSERT_TRUE(AcceptConnect(&connect));
  const std::string id = m_client->ClientId();
  ASSERT_EQ(36u, id.size());
  Bytes expected = Concat({Bytes{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x0F}, Str(id),
                           Str("user1"), Str("pw-1")});
  EXPECT_EQ(nettest::Hex(expected), nettest::Hex(connect.body));
  ASSERT_TRUE(m_peer.Send(Bytes{0x20, 0x02, 0x00, 0x00}));

  MqttPacket sub;
  ASSERT_TRUE(ReadPacket(m_peer, &sub, 5000));
  EXPECT_EQ(0x82, sub.header);
  // First subscription after connecting: packet identifier 2, QoS 0.
  EXPECT_EQ(nettest::Hex(Concat({Bytes{0x00, 0x02}, Str(kSubTopicAbc), Bytes{0x00}})),
            nettest::Hex(sub.body));
  ASSERT_TRUE(m_peer.Send(Bytes{0x90, 0x03, 0x00, 0x02, 0x00}));
  ASSERT_TRUE(m_open.get());
  EXPECT_TRUE(m_client->connected());
  EXPECT_EQ(MQTT_CONNECTED, m_client->state());
  EXPECT_EQ(kPubTopicAbc, m_client->PublishTopic());
  EXPECT_EQ(kSubTopicAbc, m_client->SubscribeTopic());

  // Outgoing frame: one QoS 0 PUBLISH on the publish topic, byte-exact.
  const Bytes frame{0xC0, 0x01, 0x02, 0xDB, 0xDC, 0xC0};
  ASSERT_TRUE(m_client->Send(frame.data(), static_cast<uint32_t>(frame.size())));
  MqttPacket pub;
  ASSERT_TRUE(ReadPacket(m_peer, &pub, 5000));
  EXPECT_EQ(0x30, pub.header);
  EXPECT_EQ(nettest::Hex(Concat({Str(kPubTopicAbc), frame})), nettest::Hex(pub.body));

  // Close sends DISCONNECT and closes the connection.
  EXPECT_TRUE(m_client->Close());
  MqttPacket disc;
  ASSERT_TRUE(ReadPacket(m_peer, &disc, 5000));
  EXPECT_EQ(0xE0, disc.header);
  EXPECT_TRUE(disc.body.empty());
  EXPECT_TRUE(m_peer.WaitClosed(2000));
  EXPECT_EQ(MQTT_DISCONNECTED, m_client->state());
  EXPECT_FALSE(m_client->Send(frame.data(), 6));
}

// Empty user name and password still travel (flags C2); the connect form
// without credentials sends flags 02 and no strings after the identifier.
TEST_F(FakeBroker, ConnectWithAndWithoutCredentials) {
  OpenAsync(Text(";;"));  // three fields: no device identifier
  MqttPacket connect;
  ASSERT_TRUE(AcceptConnect(&connect));
  const std::string id = m_client->ClientId();
  EXPECT_EQ(nettest::Hex(Concat({Bytes{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x0F},
                                 Str(id), Str(""), Str("")})),
            nettest::Hex(connect.body));
  ASSERT_TRUE(m_peer.Send(Bytes{0x20, 0x02, 0x00, 0x00}));
  MqttPacket sub;
  ASSERT_TRUE(ReadPacket(m_peer, &sub, 5000));
  EXPECT_EQ(nettest::Hex(Concat({Bytes{0x00, 0x02}, Str("j2435/Pub_21524110"), Bytes{0x00}})),
            nettest::Hex(sub.body));
  ASSERT_TRUE(m_peer.Send(Bytes{0x90, 0x03, 0x00, 0x02, 0x00}));
  ASSERT_TRUE(m_open.get());
  EXPECT_EQ("j2435/Sub_21524110", m_client->PublishTopic());
  m_client->Close();
  m_peer.Close();

  // The plain form of connect: clean session only.
  CSocketClient socket;
  CPubSubClient plain(&socket, 0, 0, nullptr);
  plain.setServer("127.0.0.1", m_listener.Port());
  auto done = std::async(std::launch::async, [&] { return plain.connect("dev-1"); });
  Conn peer = m_listener.Accept(5000);
  ASSERT_TRUE(peer.Valid());
  MqttPacket c2;
  ASSERT_TRUE(ReadPacket(peer, &c2, 5000));
  EXPECT_EQ(0x10, c2.header);
  EXPECT_EQ(nettest::Hex(Concat({Bytes{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x0F},
                                 Str("dev-1")})),
            nettest::Hex(c2.body));
  ASSERT_TRUE(peer.Send(Bytes{0x20, 0x02, 0x00, 0x00}));
  EXPECT_TRUE(done.get());
  plain.disconnect();
}

TEST_F(FakeBroker, FirstFieldWithoutPortUses1883) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  Listener mqttPort(1883);
  OpenAsync("127.0.0.1;u;p;abc");
  Conn peer = mqttPort.Accept(5000);
  ASSERT_TRUE(peer.Valid());
  MqttPacket connect;
  ASSERT_TRUE(ReadPacket(peer, &connect, 5000));
  EXPECT_EQ(0x10, connect.header);
  peer.Send(Bytes{0x20, 0x02, 0x00, 0x05});
  EXPECT_FALSE(m_open.get());
}

TEST_F(FakeBroker, IncomingPublishesBecomeFrames) {
  CompleteOpen();
  // One frame in one publish; the hub's event is set.
  ResetEvent(m_hEvent);
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x11, 0xDB, 0xDC, 0xC0})));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hEvent, testsupport::kHangMs));
  auto frames = Frames(1);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((Bytes{0x11, 0xC0}), frames[0]);

  // One frame over two publishes, then two frames in one publish.
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x21, 0x22})));
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{0x23, 0xC0})));
  ASSERT_TRUE(m_peer.Send(
      nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x31, 0xC0, 0xC0, 0x32, 0xC0})));
  frames = Frames(3);
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ((Bytes{0x21, 0x22, 0x23}), frames[0]);
  EXPECT_EQ((Bytes{0x31}), frames[1]);
  EXPECT_EQ((Bytes{0x32}), frames[2]);

  // An empty payload is ignored.
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{})));
  EXPECT_EQ(0u, Frames(1, 200).size());
  EXPECT_TRUE(m_client->connected());
}

// Frames nobody takes: the queue stops at its bound, dropping the oldest
// and counting them.
TEST_F(FakeBroker, FrameQueueIsBounded) {
  CompleteOpen();
  const size_t extra = 5, total = kLinkFrameQueueLimit + extra;
  Bytes stream;
  for (size_t i = 0; i < total; ++i) {
    const Bytes f{0xC0, static_cast<uint8_t>(1 + i % 191), static_cast<uint8_t>(1 + i / 191), 0xC0};
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t at = 0; at < stream.size(); at += 8000) {
    Bytes part(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 8000));
    ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, part)));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_client->DroppedFrames() == extra; }, 10000))
      << m_client->DroppedFrames();
  CPubSubClient::FrameBytes f;
  EXPECT_EQ(kLinkFrameQueueLimit, m_client->PopFrames(f));
  EXPECT_EQ((Bytes{static_cast<uint8_t>(1 + extra % 191), static_cast<uint8_t>(1 + extra / 191)}),
            Bytes(f.begin(), f.end()));
}

TEST_F(FakeBroker, Qos1PublishIsAcknowledgedAfterDecoding) {
  CompleteOpen();
  ASSERT_TRUE(m_peer.Send(
      nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x41, 0x42, 0xC0}, 1, 0x1234)));
  MqttPacket ack;
  ASSERT_TRUE(ReadPacket(m_peer, &ack, 5000));
  EXPECT_EQ(0x40, ack.header);
  EXPECT_EQ((Bytes{0x12, 0x34}), ack.body);
  // The frame was queued before the acknowledgement went out.
  CPubSubClient::FrameBytes f;
  ASSERT_EQ(1u, m_client->PopFrames(f));
  EXPECT_EQ((Bytes{0x41, 0x42}), f);
}

TEST_F(FakeBroker, PingRequestIsAnswered) {
  CompleteOpen();
  ASSERT_TRUE(m_peer.Send(Bytes{0xC0, 0x00}));
  MqttPacket resp;
  ASSERT_TRUE(ReadPacket(m_peer, &resp, 5000));
  EXPECT_EQ(0xD0, resp.header);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_TRUE(m_client->connected());
}

TEST_F(FakeBroker, KeepAlivePingsAndDetectsSilentBroker) {
  m_client->setKeepAlive(1);
  OpenAsync(Text(";u;p;abc"));
  MqttPacket connect;
  ASSERT_TRUE(AcceptConnect(&connect));
  ASSERT_GE(connect.body.size(), 10u);
  EXPECT_EQ(0x00, connect.body[8]);  // keep-alive as sent: 1 second
  EXPECT_EQ(0x01, connect.body[9]);
  ASSERT_TRUE(m_peer.Send(Bytes{0x20, 0x02, 0x00, 0x00}));
  MqttPacket sub;
  ASSERT_TRUE(ReadPacket(m_peer, &sub, 5000));
  ASSERT_TRUE(m_peer.Send(Bytes{0x90, 0x03, sub.body[0], sub.body[1], 0x00}));
  ASSERT_TRUE(m_open.get());

  // A quiet link gets a PINGREQ; the answer keeps it up.
  MqttPacket ping;
  ASSERT_TRUE(ReadPacket(m_peer, &ping, 4000));
  EXPECT_EQ(0xC0, ping.header);
  EXPECT_TRUE(ping.body.empty());
  ASSERT_TRUE(m_peer.Send(Bytes{0xD0, 0x00}));
  ASSERT_TRUE(ReadPacket(m_peer, &ping, 4000));
  EXPECT_EQ(0xC0, ping.header);
  EXPECT_TRUE(m_client->connected());
  // No answer this time: the client gives up with a time-out.
  ASSERT_TRUE(WaitUntil([&] { return m_client->state() == MQTT_CONNECTION_TIMEOUT; }, 5000));
  EXPECT_FALSE(m_client->connected());
  EXPECT_TRUE(m_peer.WaitClosed(3000));
  const uint8_t b[2] = {0xC0, 0xC0};
  EXPECT_FALSE(m_client->Send(b, 2));
}

// Refused and unanswered handshakes make Open fail and leave the cause in
// the state; a refused or missing SUBACK fails the open too.
TEST_F(FakeBroker, RefusedOrSilentHandshake) {
  struct Case {
    const char* name;
    Bytes connack;  // empty: no CONNACK at all
    bool subscribeStep;
    Bytes suback;   // for the subscribe step; empty: silence
    int state;
  };
  const Case cases[] = {
      {"refused 5", {0x20, 0x02, 0x00, 0x05}, false, {}, 5},
      {"refused 4", {0x20, 0x02, 0x00, 0x04}, false, {}, 4},
      {"no CONNACK", {}, false, {}, MQTT_CONNECTION_TIMEOUT},
      {"wrong first packet", {0x90, 0x03, 0x00, 0x02, 0x00}, false, {}, MQTT_DISCONNECTED},
      {"SUBACK refused", {0x20, 0x02, 0x00, 0x00}, true, {0x90, 0x03, 0x00, 0x02, 0x80},
       MQTT_DISCONNECTED},
      {"no SUBACK", {0x20, 0x02, 0x00, 0x00}, true, {}, MQTT_DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewClient();
    m_client->setSocketTimeout(1);
    int64_t t0 = NowMs();
    OpenAsync(Text(";u;p;abc"));
    MqttPacket connect;
    ASSERT_TRUE(AcceptConnect(&connect));
    if (!c.connack.empty()) {
      ASSERT_TRUE(m_peer.Send(c.connack));
    }
    if (c.subscribeStep) {
      MqttPacket sub;
      ASSERT_TRUE(ReadPacket(m_peer, &sub, 5000));
      EXPECT_EQ(0x82, sub.header);
      if (!c.suback.empty()) {
        ASSERT_TRUE(m_peer.Send(c.suback));
      }
    }
    EXPECT_FALSE(m_open.get());
    EXPECT_LT(NowMs() - t0, testsupport::Slack(4000));  // not the client's own time-outs: load-scaled bound
    EXPECT_EQ(c.state, m_client->state());
    EXPECT_FALSE(m_client->connected());
    EXPECT_TRUE(m_peer.WaitClosed(3000));
    m_peer.Close();
  }
}

TEST_F(FakeBroker, ConnectFailsWithoutBroker) {
  m_listener.Close();
  EXPECT_FALSE(m_client->Open(Text(";u;p;abc")));
  EXPECT_EQ(MQTT_CONNECT_FAILED, m_client->state());
}

// Malformed input ends the connection; nothing of it is delivered.
TEST_F(FakeBroker, MalformedPacketsEndTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    int state;
  };
  Bytes badTopic = {0x30, 0x06, 0x00, 0x10, 'j', 0xC0, 0x01, 0xC0};  // topic length 16 > 4 left
  Bytes shortPublish = {0x30, 0x01, 0x00};                            // no room for topic length
  Bytes qos3 = nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 1, 0xC0});
  qos3[0] = 0x36;
  Bytes qos1NoId = {0x32, 0x04, 0x00, 0x02, 'a', 'b'};  // QoS 1 without room for the identifier
  const Case cases[] = {
      {"five length bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, MQTT_DISCONNECTED},
      {"topic length beyond packet", badTopic, MQTT_DISCONNECTED},
      {"publish too short", shortPublish, MQTT_DISCONNECTED},
      {"QoS 3", qos3, MQTT_DISCONNECTED},
      {"QoS 1 without identifier", qos1NoId, MQTT_DISCONNECTED},
      {"PINGRESP with body", {0xD0, 0x01, 0x00}, MQTT_DISCONNECTED},
      {"SUBACK too short", {0x90, 0x02, 0x00, 0x02}, MQTT_DISCONNECTED},
      // A packet that stops half-way: the link counts as lost.
      {"cut short", {0x30, 0x10, 0x00, 0x12, 'j'}, MQTT_CONNECTION_LOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewClient();
    m_client->setSocketTimeout(1);
    CompleteOpen();
    ASSERT_TRUE(m_peer.Send(c.bytes));
    EXPECT_TRUE(m_peer.WaitClosed(4000));
    EXPECT_TRUE(WaitUntil([&] { return m_client->state() == c.state; }, 3000))
        << "state " << m_client->state();
    EXPECT_FALSE(m_client->connected());
    EXPECT_EQ(0u, Frames(1, 100).size());
    m_peer.Close();
  }
}

// A packet larger than the receive buffer is read whole and dropped; the
// stream stays in step and the next packet is delivered intact.
TEST_F(FakeBroker, OversizedPacketIsDroppedWhole) {
  CompleteOpen();
  Bytes big(20000, 0x55);
  big.front() = 0xC0;
  big.back() = 0xC0;
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, big)));
  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x61, 0x62, 0xC0})));
  auto frames = Frames(1);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((Bytes{0x61, 0x62}), frames[0]);
  EXPECT_TRUE(m_client->connected());
  // A PINGREQ after it is still understood.
  ASSERT_TRUE(m_peer.Send(Bytes{0xC0, 0x00}));
  MqttPacket resp;
  ASSERT_TRUE(ReadPacket(m_peer, &resp, 5000));
  EXPECT_EQ(0xD0, resp.header);
}

// The largest SLIP-encoded device message (every byte escaped) goes out in
// one publish, and a message of that size comes in whole.
TEST_F(FakeBroker, LargestDeviceMessageFitsOnePacket) {
  CompleteOpen();
  Bytes frame{0xC0};
  for (int i = 0; i < 4176; ++i) {
    frame.push_back(0xDB);
    frame.push_back(0xDC);
  }
  frame.push_back(0xC0);
  ASSERT_EQ(8354u, frame.size());
  ASSERT_TRUE(m_client->Send(frame.data(), static_cast<uint32_t>(frame.size())));
  MqttPacket pub;
  ASSERT_TRUE(ReadPacket(m_peer, &pub, 5000));
  EXPECT_EQ(0x30, pub.header);
  EXPECT_EQ(nettest::Hex(Concat({Str(kPubTopicAbc), frame})), nettest::Hex(pub.body));

  ASSERT_TRUE(m_peer.Send(nettest::PublishPacket(kSubTopicAbc, frame)));
  auto frames = Frames(1);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Bytes(4176, 0xC0), frames[0]);
}

TEST_F(FakeBroker, BrokerCloseIsReported) {
  CompleteOpen();
  m_peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return !m_client->connected(); }, 3000));
  EXPECT_EQ(MQTT_CONNECTION_LOST, m_client->state());
  const uint8_t b[2] = {0xC0, 0xC0};
  EXPECT_FALSE(m_client->Send(b, 2));
  EXPECT_FALSE(m_client->IsOpen());
}

// Publishes from several threads, PUBACKs and PINGRESPs of the loop thread
// share one connection: every packet arrives whole.
TEST_F(FakeBroker, ConcurrentWritersNeverInterleave) {
  CompleteOpen();
  const int kThreads = 4, kEach = 200;
  std::atomic<bool> stopPinging{false};
  std::thread pinger([&] {
    uint16_t id = 1;
    while (!stopPinging) {
      m_peer.Send(Bytes{0xC0, 0x00});
      m_peer.Send(nettest::PublishPacket(kSubTopicAbc, Bytes{0xC0, 0x01, 0xC0}, 1, id++));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the pinging broker
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Bytes frame(300 + t * 50, static_cast<uint8_t>(0x10 + t));
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(m_client->Send(frame.data(), static_cast<uint32_t>(frame.size())));
      }
    });
  }
  int publishes = 0, others = 0;
  int64_t end = NowMs() + 20000;
  // Until every publish and at least one answer of the loop thread are in
  // (the publishers may be done before the loop thread writes its first).
  while ((publishes < kThreads * kEach || others == 0) && NowMs() < end) {
    MqttPacket p;
    ASSERT_TRUE(ReadPacket(m_peer, &p, 5000));
    if (p.header == 0x30) {
      std::string topic;
      Bytes payload;
      ASSERT_TRUE(nettest::SplitPublish(p, &topic, &payload));
      ASSERT_EQ(kPubTopicAbc, topic);
      ASSERT_FALSE(payload.empty());
      int t = payload[0] - 0x10;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      ASSERT_EQ(size_t(300 + t * 50), payload.size());
      for (uint8_t v : payload) ASSERT_EQ(payload[0], v);
      ++publishes;
    } else {
      ASSERT_TRUE(p.header == 0xD0 || p.header == 0x40) << int(p.header);
      ASSERT_EQ(p.header == 0xD0 ? 0u : 2u, p.body.size());
      ++others;
    }
  }
  for (auto& w : writers) w.join();
  stopPinging = true;
  pinger.join();
  EXPECT_EQ(kThreads * kEach, publishes);
  EXPECT_GT(others, 0);
  EXPECT_TRUE(m_client->connected());
}

// A publish whose payload is written in pieces goes out as one packet at
// its end; no lock is held in between, so another thread publishes
// meanwhile, and one never ended blocks nobody. A payload of the wrong size
// is not sent.
TEST_F(FakeBroker, StartedPublishHoldsNoLockBetweenItsCalls) {
  CompleteOpen();
  ASSERT_TRUE(m_client->beginPublish("t/x", 5, false));
  ASSERT_EQ(2u, m_client->write(reinterpret_cast<const uint8_t*>("ab"), 2));
  // Another thread's publish is not held up (nor mixed into this one).
  auto other = std::async(std::launch::async, [this] {
    const uint8_t b[1] = {0x42};
    return m_client->publish("t/o", b, 1);
  });
  ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(2)));
  EXPECT_TRUE(other.get());
  ASSERT_EQ(3u, m_client->write(reinterpret_cast<const uint8_t*>("cde"), 3));
  EXPECT_EQ(1, m_client->endPublish());
  MqttPacket a, b;
  ASSERT_TRUE(ReadPacket(m_peer, &a, 5000));
  ASSERT_TRUE(ReadPacket(m_peer, &b, 5000));
  EXPECT_EQ(nettest::Hex(Concat({Str("t/o"), Bytes{0x42}})), nettest::Hex(a.body));
  EXPECT_EQ(nettest::Hex(Concat({Str("t/x"), FromText("abcde")})), nettest::Hex(b.body));

  // Too short or too long: nothing goes out.
  ASSERT_TRUE(m_client->beginPublish("t/x", 3, false));
  m_client->write(reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(0, m_client->endPublish());
  ASSERT_TRUE(m_client->beginPublish("t/x", 1, false));
  m_client->write(reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(0, m_client->endPublish());
  EXPECT_EQ(0, m_client->endPublish());  // nothing started

  // Started on a thread that never ends it: others still publish and close.
  std::thread([this] { EXPECT_TRUE(m_client->beginPublish("t/x", 4, false)); }).join();
  EXPECT_FALSE(m_client->beginPublish("t/y", 1, false));
  const uint8_t c[1] = {0x43};
  EXPECT_TRUE(m_client->publish("t/o", c, 1));
  ASSERT_TRUE(ReadPacket(m_peer, &a, 5000));
  EXPECT_EQ(nettest::Hex(Concat({Str("t/o"), Bytes{0x43}})), nettest::Hex(a.body));
  auto close = std::async(std::launch::async, [this] { return m_client->Close(); });
  ASSERT_EQ(std::future_status::ready, close.wait_for(std::chrono::seconds(5)));
}

TEST_F(FakeBroker, DestroyWhileConnectedAndWhileOpening) {
  CompleteOpen();
  m_client.reset();  // sends DISCONNECT, joins the loop thread
  MqttPacket disc;
  ASSERT_TRUE(ReadPacket(m_peer, &disc, 3000));
  EXPECT_EQ(0xE0, disc.header);
  m_peer.Close();

  // A client whose open is still waiting for the CONNACK fails that open
  // cleanly when the broker goes away.
  m_client.reset(new CPubSubClient(m_socket.get(), 0, 0, &m_hEvent));
  OpenAsync(Text(";u;p;abc"));
  MqttPacket connect;
  ASSERT_TRUE(AcceptConnect(&connect));
  m_peer.Close();
  EXPECT_FALSE(m_open.get());
  EXPECT_EQ(MQTT_CONNECTION_LOST, m_client->state());
}

}  // namespace
