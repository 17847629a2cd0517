// CPubSubClient through a real mosquitto broker that the test starts on a
// free loopback port with a password file.
#include <gtest/gtest.h>

#include <memory>

#include "PubSubFixture.h"
#include "../support/Timing.h"

using nettest::Bytes;
using nettest::Mosquitto;
using nettest::WaitUntil;

namespace {

class MosquittoBroker : public nettest::PubSubTest {
 protected:
  static void SetUpTestSuite() { s_broker = new Mosquitto(Mosquitto::Options()); }
  static void TearDownTestSuite() {
    delete s_broker;
    s_broker = nullptr;
  }

  std::string Text(const std::string& user, const std::string& pass, const std::string& device) {
    return "127.0.0.1:" + std::to_string(s_broker->Port()) + ";" + user + ";" + pass + ";" + device;
  }

  // The adapter's side: its own MQTT connection, subscribed to what the
  // library publishes.
  bool ConnectAdapter(nettest::TestMqttClient* adapter, const std::string& device) {
    return adapter->Connect(s_broker->Port(), "adapter-" + device, s_broker->Opt().user,
                            s_broker->Opt().password) &&
           adapter->Subscribe("j2435/Sub_" + CPubSubClient::TopicId(device));
  }

  std::vector<Bytes> Frames(size_t atLeast, int ms = 5000) { return WaitFrames(atLeast, ms); }

  static Mosquitto* s_broker;
};

Mosquitto* MosquittoBroker::s_broker = nullptr;

TEST_F(MosquittoBroker, FramesTravelBothWays) {
  nettest::TestMqttClient adapter;
  ASSERT_TRUE(ConnectAdapter(&adapter, "AA:BB"));
  ASSERT_TRUE(m_client->Open(Text(s_broker->Opt().user, s_broker->Opt().password, "AA:BB")));
  EXPECT_TRUE(m_client->connected());

  // Library to adapter.
  const Bytes frame{0xC0, 0x57, 0x52, 0x54, 0x45, 0xDB, 0xDC, 0xC0};
  ASSERT_TRUE(m_client->Send(frame.data(), static_cast<uint32_t>(frame.size())));
  std::string topic;
  Bytes payload;
  ASSERT_TRUE(adapter.NextPublish(&topic, &payload, 5000));
  EXPECT_EQ("j2435/Sub_" + CPubSubClient::TopicId("AA:BB"), topic);
  EXPECT_EQ(frame, payload);

  // Adapter to library, one message split over two publishes.
  const std::string pubTopic = "j2435/Pub_" + CPubSubClient::TopicId("AA:BB");
  ASSERT_TRUE(adapter.Publish(pubTopic, Bytes{0xC0, 0x01, 0x02}));
  ASSERT_TRUE(adapter.Publish(pubTopic, Bytes{0x03, 0xC0, 0xC0, 0x04, 0xC0}));
  auto frames = Frames(2);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03}), frames[0]);
  EXPECT_EQ((Bytes{0x04}), frames[1]);

  // Many frames in a row arrive complete and in order.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(adapter.Publish(pubTopic, Bytes{0xC0, static_cast<uint8_t>(i >> 7),
                                                static_cast<uint8_t>(i & 0x7F), 0xC0}));
  }
  frames = Frames(500, 10000);
  ASSERT_EQ(500u, frames.size());
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ((Bytes{static_cast<uint8_t>(i >> 7), static_cast<uint8_t>(i & 0x7F)}), frames[i]);
  }
  EXPECT_TRUE(m_client->Close());
  EXPECT_FALSE(m_client->connected());
}

TEST_F(MosquittoBroker, WrongPasswordIsRefused) {
  EXPECT_FALSE(m_client->Open(Text(s_broker->Opt().user, "wrong", "dev")));
  EXPECT_TRUE(m_client->state() == MQTT_CONNECT_BAD_CREDENTIALS ||
              m_client->state() == MQTT_CONNECT_UNAUTHORIZED)
      << m_client->state();
  EXPECT_FALSE(m_client->connected());
  EXPECT_FALSE(m_client->Open(Text("", "", "dev")));  // anonymous access is off
}

TEST_F(MosquittoBroker, RepeatedOpenAndClose) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    NewClient();
    ASSERT_TRUE(m_client->Open(Text(s_broker->Opt().user, s_broker->Opt().password, "cycle")));
    const Bytes frame{0xC0, static_cast<uint8_t>(i), 0xC0};
    ASSERT_TRUE(m_client->Send(frame.data(), 3));
    EXPECT_TRUE(m_client->Close());
  }
}

// Stopping the broker takes the link down: sends fail, nothing hangs. The
// test stops a broker of its own, so the suite's order does not matter.
TEST_F(MosquittoBroker, BrokerStopIsReported) {
  Mosquitto own{Mosquitto::Options()};
  const std::string text = "127.0.0.1:" + std::to_string(own.Port()) + ";" + own.Opt().user + ";" +
                           own.Opt().password + ";dev";
  ASSERT_TRUE(m_client->Open(text));
  own.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !m_client->connected(); }, 5000));
  EXPECT_EQ(MQTT_CONNECTION_LOST, m_client->state());
  const Bytes frame{0xC0, 0x01, 0xC0};
  int64_t t0 = nettest::NowMs();
  EXPECT_FALSE(m_client->Send(frame.data(), 3));
  EXPECT_LT(nettest::NowMs() - t0, testsupport::Slack(100));  // fails at once: load-scaled bound
}

}  // namespace
