// CSocketClient against a loopback peer owned by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "NetTestUtil.h"
#include "platform/winapi.h"
#include "src/socketclient/socketclient.h"
#include "transport/wire/LinkQueue.h"
#include "../support/Timing.h"

using nettest::Bytes;
using nettest::Conn;
using nettest::Listener;
using nettest::NowMs;
using nettest::WaitUntil;

namespace {

// Sends must never raise SIGPIPE: make sure the default action (terminate)
// is in force, so that a stray signal fails the test run.
struct SigpipeDefault {
  SigpipeDefault() { ::signal(SIGPIPE, SIG_DFL); }
} g_sigpipeDefault;

class SocketFixture : public ::testing::Test {
 protected:
  void SetUp() override { m_hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  void TearDown() override { CloseHandle(m_hEvent); }

  // A connected client and the peer's end of the connection.
  std::unique_ptr<CSocketClient> ConnectHub(Conn* peer) {
    std::unique_ptr<CSocketClient> c(new CSocketClient(0, 0, &m_hEvent));
    EXPECT_EQ(1, c->connect("127.0.0.1", m_listener.Port()));
    *peer = m_listener.Accept(2000);
    EXPECT_TRUE(peer->Valid());
    return c;
  }
  std::unique_ptr<CSocketClient> ConnectPlain(Conn* peer) {
    std::unique_ptr<CSocketClient> c(new CSocketClient());
    EXPECT_EQ(1, c->connect("localhost", m_listener.Port()));
    *peer = m_listener.Accept(2000);
    EXPECT_TRUE(peer->Valid());
    return c;
  }

  Listener m_listener;
  HANDLE m_hEvent = nullptr;
};

std::vector<Bytes> DrainFrames(CSocketClient& c) {
  std::vector<Bytes> frames;
  CSocketClient::FrameBytes f;
  while (c.PopFrames(f) != 0) frames.push_back(f);
  return frames;
}

TEST_F(SocketFixture, ConnectFailuresReturnZeroAndStartNothing) {
  CSocketClient c(0, 0, &m_hEvent);
  EXPECT_EQ(0, c.connect("no-such-host.invalid", 1002));
  EXPECT_EQ(0, c.connected());
  EXPECT_EQ(0, c.connect(nullptr, 1002));
  // A port that refuses: fails at once, not after the connect time-out.
  uint16_t closedPort = nettest::FreePort();
  int64_t t0 = NowMs();
  EXPECT_EQ(0, c.connect("127.0.0.1", closedPort));
  EXPECT_LT(NowMs() - t0, testsupport::Slack(2000));  // not the connect time-out: load-scaled bound
  EXPECT_EQ(0, c.connected());
  // Sends on a link that never connected fail at once.
  const uint8_t b[3] = {1, 2, 3};
  EXPECT_EQ(-1, c.SendData(b, 3, 0));
  EXPECT_EQ(0u, c.write(b, 3));
  EXPECT_FALSE(c.WriteChunked(b, 3, 0, 0));
  c.stop();  // stopping an unconnected client is harmless
}

TEST_F(SocketFixture, HubUseDecodesFramesAndSetsEvent) {
  Conn peer;
  auto c = ConnectHub(&peer);
  EXPECT_TRUE(c->IsOpen());

  // One complete frame in one read: one frame, event set.
  ResetEvent(m_hEvent);
  ASSERT_TRUE(peer.Send(Bytes{0xC0, 0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03, 0x04, 0xC0}));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hEvent, testsupport::kHangMs));
  std::vector<Bytes> frames;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto f = DrainFrames(*c);
        frames.insert(frames.end(), f.begin(), f.end());
        return !frames.empty();
      },
      2000));
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((Bytes{0x01, 0xC0, 0x02, 0xDB, 0x03, 0x04}), frames[0]);

  // Bytes that complete no frame still set the event; two frames split
  // over reads arrive in order.
  ResetEvent(m_hEvent);
  ASSERT_TRUE(peer.Send(Bytes{0xC0, 0x11, 0x12}));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hEvent, testsupport::kHangMs));
  EXPECT_EQ(0u, DrainFrames(*c).size());
  ASSERT_TRUE(peer.Send(Bytes{0x13, 0xC0, 0xC0, 0x21, 0xC0}));
  frames.clear();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto f = DrainFrames(*c);
        frames.insert(frames.end(), f.begin(), f.end());
        return frames.size() >= 2;
      },
      2000));
  EXPECT_EQ((Bytes{0x11, 0x12, 0x13}), frames[0]);
  EXPECT_EQ((Bytes{0x21}), frames[1]);
  // In hub use no raw bytes are kept.
  EXPECT_EQ(0, c->available());
}

TEST_F(SocketFixture, HubUseLargeStreamKeepsEveryFrame) {
  Conn peer;
  auto c = ConnectHub(&peer);
  // 2000 frames of 100 bytes with escapes, sent in one go: far more than
  // one 4096-byte receive.
  Bytes stream;
  for (int i = 0; i < 2000; ++i) {
    stream.push_back(0xC0);
    for (int k = 0; k < 100; ++k) {
      uint8_t v = static_cast<uint8_t>(i + k);
      if (v == 0xC0) {
        stream.push_back(0xDB);
        stream.push_back(0xDC);
      } else if (v == 0xDB) {
        stream.push_back(0xDB);
        stream.push_back(0xDD);
      } else {
        stream.push_back(v);
      }
    }
    stream.push_back(0xC0);
  }
  std::thread sender([&] { peer.Send(stream); });
  std::vector<Bytes> frames;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto f = DrainFrames(*c);
        frames.insert(frames.end(), f.begin(), f.end());
        return frames.size() >= 2000;
      },
      10000));
  sender.join();
  ASSERT_EQ(2000u, frames.size());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(100u, frames[i].size());
    for (int k = 0; k < 100; ++k) ASSERT_EQ(static_cast<uint8_t>(i + k), frames[i][k]);
  }
}

// Frames nobody takes: the queue stops at its bound, dropping the oldest
// and counting them.
TEST_F(SocketFixture, HubUseFrameQueueIsBounded) {
  Conn peer;
  auto c = ConnectHub(&peer);
  const size_t extra = 5, total = kLinkFrameQueueLimit + extra;
  Bytes stream;
  for (size_t i = 0; i < total; ++i) {
    const Bytes f{0xC0, static_cast<uint8_t>(1 + i % 191), static_cast<uint8_t>(1 + i / 191), 0xC0};
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(peer.Send(stream));
  ASSERT_TRUE(WaitUntil([&] { return c->DroppedFrames() == extra; }, 10000)) << c->DroppedFrames();
  CSocketClient::FrameBytes f;
  EXPECT_EQ(kLinkFrameQueueLimit, c->PopFrames(f));
  EXPECT_EQ((Bytes{static_cast<uint8_t>(1 + extra % 191), static_cast<uint8_t>(1 + extra / 191)}),
            Bytes(f.begin(), f.end()));
}

// Raw bytes nobody reads (MQTT use): the queue stops at its bound, the
// oldest bytes go first and are counted.
TEST_F(SocketFixture, MqttUseByteQueueIsBounded) {
  Conn peer;
  auto c = ConnectPlain(&peer);
  const size_t extra = 10;
  Bytes stream(kLinkByteQueueLimit + extra);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i % 251);
  std::thread sender([&] { peer.Send(stream); });
  EXPECT_TRUE(WaitUntil([&] { return c->DroppedBytes() == extra; }, 30000)) << c->DroppedBytes();
  sender.join();
  EXPECT_EQ(static_cast<int>(kLinkByteQueueLimit), c->available());
  EXPECT_EQ(static_cast<int>(extra % 251), c->read());
}

TEST_F(SocketFixture, MqttUseQueuesRawBytes) {
  Conn peer;
  auto c = ConnectPlain(&peer);
  ASSERT_TRUE(peer.Send(Bytes{10, 20, 30, 40, 50}));
  ASSERT_TRUE(WaitUntil([&] { return c->available() == 5; }, 2000));
  for (int v : {10, 20, 30, 40, 50}) EXPECT_EQ(v, c->read());
  EXPECT_EQ(0, c->read());  // nothing waiting
  EXPECT_EQ(0, c->available());

  // readBlock always reports 0; it fills only when enough bytes are waiting.
  ASSERT_TRUE(peer.Send(Bytes{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([&] { return c->available() == 3; }, 2000));
  uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(0, c->readBlock(buf, 4));
  EXPECT_EQ(9, buf[0]);
  EXPECT_EQ(3, c->available());
  EXPECT_EQ(0, c->readBlock(buf, 3));
  EXPECT_EQ(1, buf[0]);
  EXPECT_EQ(3, buf[2]);
  EXPECT_EQ(0, c->available());

  // flush discards waiting bytes; WaitAvailable wakes on arrival.
  ASSERT_TRUE(peer.Send(Bytes{7, 7}));
  ASSERT_TRUE(c->WaitAvailable(2000));
  ASSERT_TRUE(WaitUntil([&] { return c->available() == 2; }, 2000));
  c->flush();
  EXPECT_EQ(0, c->available());
  EXPECT_FALSE(c->WaitAvailable(50));

  // Sending reaches the peer unchanged.
  const uint8_t out[4] = {0xC0, 0x00, 0xFF, 0x10};
  EXPECT_EQ(4u, c->write(out, 4));
  EXPECT_EQ(1, c->writeByte(0x55));
  EXPECT_EQ((Bytes{0xC0, 0x00, 0xFF, 0x10, 0x55}), peer.Read(5, 2000));
}

// The MQTT loop's wake: a waiter for received bytes on a quiet, connected
// link returns once its stop condition holds and WakeWaiters is called,
// long before its own time-out; without a stop condition it keeps waiting.
TEST_F(SocketFixture, WakeWaitersEndsAWaitWhoseStopHolds) {
  Conn peer;
  auto c = ConnectPlain(&peer);
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::atomic<bool> plainReturned{false};
  auto stopped = std::async(std::launch::async, [&] {
    return c->WaitAvailable(3600 * 1000, [&] {
      ++checks;
      return stop.load();
    });
  });
  auto plain = std::async(std::launch::async, [&] {
    const bool got = c->WaitAvailable(3600 * 1000);
    plainReturned = true;
    return got;
  });
  // Ends both waits (link down) should a check below fail.
  struct StopAtEnd {
    CSocketClient* client;
    ~StopAtEnd() { client->stop(); }
  } stopAtEnd{c.get()};
  // Its first check ran under the wait's lock: the waiter waits now, and
  // only the wake can make it look again.
  ASSERT_TRUE(WaitUntil([&] { return checks.load() > 0; }, 60000));
  stop = true;
  c->WakeWaiters();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60)));
  EXPECT_FALSE(stopped.get());  // no byte waiting
  EXPECT_FALSE(plainReturned.load());
  // Bytes still end the plain wait.
  ASSERT_TRUE(peer.Send(Bytes{1}));
  ASSERT_EQ(std::future_status::ready, plain.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(plain.get());
}

// The peer's close (orderly or reset) takes the link down: connected() turns
// false and sends fail at once, without SIGPIPE.
TEST_F(SocketFixture, PeerCloseTakesLinkDown) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    Conn peer;
    auto c = ConnectPlain(&peer);
    ASSERT_TRUE(peer.Send(Bytes{1, 2}));
    ASSERT_TRUE(WaitUntil([&] { return c->available() == 2; }, 2000));
    if (reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    // Sends right after the close must not raise SIGPIPE, whatever they return.
    const uint8_t b[64] = {0};
    for (int i = 0; i < 50; ++i) c->write(b, sizeof(b));
    ASSERT_TRUE(WaitUntil([&] { return c->connected() == 0; }, 2000));
    EXPECT_FALSE(c->IsOpen());
    int64_t t0 = NowMs();
    EXPECT_EQ(0u, c->write(b, sizeof(b)));
    EXPECT_EQ(-1, c->SendData(b, 4, 0));
    EXPECT_LT(NowMs() - t0, testsupport::Slack(100));  // fail at once: load-scaled bound
    // Bytes received before the close stay readable.
    EXPECT_EQ(2, c->available());
    c->stop();
  }
}

TEST_F(SocketFixture, StopJoinsPromptlyAndClosesSocket) {
  Conn peer;
  auto c = ConnectHub(&peer);
  int64_t t0 = NowMs();
  c->stop();
  EXPECT_LT(NowMs() - t0, testsupport::Slack(400));  // a join, not a fixed pause: load-scaled bound
  EXPECT_EQ(0, c->connected());
  EXPECT_TRUE(peer.WaitClosed(2000));
  const uint8_t b[1] = {1};
  EXPECT_FALSE(c->Write(b, 1));
  c->stop();  // twice is harmless

  // The client connects again after a stop, and after the peer closed.
  EXPECT_EQ(1, c->connect("127.0.0.1", m_listener.Port()));
  Conn peer2 = m_listener.Accept(2000);
  ASSERT_TRUE(peer2.Valid());
  EXPECT_TRUE(c->Write(b, 1));
  EXPECT_EQ((Bytes{1}), peer2.Read(1, 2000));
  peer2.Close();
  ASSERT_TRUE(WaitUntil([&] { return c->connected() == 0; }, 2000));
  EXPECT_EQ(1, c->connect("127.0.0.1", m_listener.Port()));
  Conn peer3 = m_listener.Accept(2000);
  ASSERT_TRUE(peer3.Valid());
  EXPECT_TRUE(c->Write(b, 1));
  EXPECT_EQ((Bytes{1}), peer3.Read(1, 2000));
}

TEST_F(SocketFixture, DestroyWhileTrafficFlows) {
  for (int round = 0; round < 5; ++round) {
    Conn peer;
    auto c = ConnectHub(&peer);
    std::atomic<bool> run{true};
    std::atomic<uint64_t> sent{0};
    std::thread pump([&] {
      Bytes f{0xC0, 1, 2, 3, 0xC0};
      while (run && peer.Send(f)) ++sent;
    });
    // Traffic flows when the client goes.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sent >= 100; }));
    c.reset();  // destructor stops and joins
    run = false;
    ::shutdown(peer.Fd(), SHUT_RDWR);  // unblocks the pump; the descriptor stays its own
    pump.join();
    peer.Close();
  }
}

// Blocks written by several threads at once arrive whole, never interleaved.
TEST_F(SocketFixture, ConcurrentSendsAreSerialised) {
  Conn peer;
  auto c = ConnectPlain(&peer);
  const int kThreads = 4, kBlocks = 50, kSize = 20000;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::vector<uint8_t> block(kSize, static_cast<uint8_t>(0xA0 + t));
      for (int i = 0; i < kBlocks; ++i) {
        if (!c->WriteChunked(block.data(), kSize, 0, 0)) ++failures;
      }
    });
  }
  Bytes all;
  size_t want = size_t(kThreads) * kBlocks * kSize;
  std::thread reader([&] {
    while (all.size() < want) {
      Bytes b = peer.ReadAvailable(2000, 100);
      if (b.empty()) break;
      all.insert(all.end(), b.begin(), b.end());
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(want, all.size());
  std::map<uint8_t, int> counts;
  for (size_t pos = 0; pos < all.size(); pos += kSize) {
    for (size_t k = 1; k < kSize; ++k) ASSERT_EQ(all[pos], all[pos + k]) << "interleaved at " << pos;
    ++counts[all[pos]];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kBlocks, counts[static_cast<uint8_t>(0xA0 + t)]);
}

TEST_F(SocketFixture, ChunkedWriteSendsEverything) {
  Conn peer;
  auto c = ConnectPlain(&peer);
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(c->WriteChunked(data.data(), 1000, 64, 1));
  EXPECT_EQ(data, peer.Read(1000, 3000));
  EXPECT_EQ(static_cast<int>(6), c->SendText("ping", true));
  EXPECT_EQ(nettest::FromText("ping\r\n"), peer.Read(6, 2000));
}

// The blocking helpers that the library itself does not use.
TEST_F(SocketFixture, BlockingHelpers) {
  CSocketClient c("localhost");
  EXPECT_EQ("localhost", c.HostName());
  ASSERT_TRUE(c.GetHostByName("127.0.0.1", m_listener.Port()));
  EXPECT_EQ(htons(m_listener.Port()), c.sin_port);
  ASSERT_TRUE(c.Create(SOCK_STREAM));
  ASSERT_TRUE(c.Connect(&c));
  Conn peer = m_listener.Accept(2000);
  ASSERT_TRUE(peer.Valid());
  sockaddr_in local{};
  EXPECT_TRUE(c.GetSockAddr(&local));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), local.sin_addr.s_addr);
  bool readable = true;
  EXPECT_TRUE(c.IsReadable(readable));
  EXPECT_FALSE(readable);
  char buf[16];
  EXPECT_EQ(0, c.Receive(buf, sizeof(buf), 0));  // nothing within the time
  ASSERT_TRUE(peer.Send(nettest::FromText("hello")));
  EXPECT_EQ(5, c.Receive(buf, sizeof(buf), 2));
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  Bytes big(40000, 0x5A);
  ASSERT_TRUE(peer.Send(big));
  std::string all;
  EXPECT_EQ(40000, c.ReceiveAll(all, 1));
  EXPECT_EQ(std::string(40000, 'Z'), all);
  std::string name;
  EXPECT_TRUE(c.GetHostByAddr(&local, name));
  EXPECT_FALSE(name.empty());
  c.stop();
}

}  // namespace
