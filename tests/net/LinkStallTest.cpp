// The stall table of the transport hub: one deadline per call, on every
// link, with one and with six threads calling at once.
//
// A link stalls when its peer stops reading: the pseudo-terminal with the
// adapter emulator not reading it, a TCP stand-in with a small receive
// buffer that never reads, and MQTT through a real mosquitto that is
// stopped (SIGSTOP). A filler thread writes large commands until one of its
// sends waits for room (the test sees the thread blocked in poll); then the
// callers start together. Each caller must return within its own bound
// counted from its call (the link's bound, or the shorter deadline it
// gives), never after the sends ahead of it; once the filler's send ran out
// of time the link takes no more (later calls fail at once with the
// reason) until it has drained.
//
// Upper time bounds carry the load-scaled slack of tests/support/Timing.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ThreadState.h"
#include "../support/Timing.h"
#include "NetTestUtil.h"
#include "emulator/Emulator.h"
#include "platform/winapi.h"
#include "transport/hub/HubLinkKinds.h"
#include "src/socketclient/socketclient.h"
#include "transport/hub/USBTin.h"
#include "transport/links/SerialPort.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ElapsedMs;
using testsupport::Slack;
using testsupport::WaitUntil;

constexpr uint32_t kChannelCan = 5;
constexpr uint32_t kAddress = 0xF0020000u | kChannelCan;

using testsupport::InPoll;
pid_t ThreadId() { return testsupport::CurrentThreadId(); }

enum class LinkKind { kPty, kTcp, kMqtt };

const char* Name(LinkKind k) {
  switch (k) {
    case LinkKind::kPty:
      return "pty";
    case LinkKind::kTcp:
      return "tcp";
    default:
      return "mqtt";
  }
}

// A TCP adapter stand-in: accepts one connection with a small receive
// buffer and reads nothing until Drain is called.
class SilentPeer {
 public:
  SilentPeer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 4) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    m_draining = false;
    if (m_drainer.joinable()) m_drainer.join();
    if (m_conn >= 0) ::close(m_conn);
    ::close(m_listen);
  }
  uint16_t Port() const { return m_port; }
  bool Accept(int ms) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_conn >= 0;
  }
  // Reads everything from now on, on a thread of its own.
  void Drain() {
    m_draining = true;
    m_drainer = std::thread([this] {
      uint8_t buf[65536];
      while (m_draining) {
        pollfd p{m_conn, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && ::recv(m_conn, buf, sizeof buf, 0) <= 0) break;
      }
    });
  }

 private:
  int m_listen = -1;
  int m_conn = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_draining{false};
  std::thread m_drainer;
};

// One hub on one link whose peer can stop and resume reading.
class StalledLink {
 public:
  explicit StalledLink(LinkKind kind) : m_kind(kind), m_hub(new CUSBTin()) {}
  ~StalledLink() {
    Resume();
    m_hub->Close();
    m_hub.reset();
  }

  bool Open() {
    switch (m_kind) {
      case LinkKind::kPty: {
        const std::string path = m_emu.StartPty();
        return !path.empty() && m_hub->Open(path, "", 0);
      }
      case LinkKind::kTcp: {
        m_peer.reset(new SilentPeer());
        std::thread accept([this] { m_peer->Accept(10000); });
        const bool ok = m_hub->Open(tl::kLinkKindAccessPoint, "127.0.0.1", m_peer->Port());
        accept.join();
        return ok;
      }
      case LinkKind::kMqtt: {
        m_broker.reset(new nettest::Mosquitto(nettest::Mosquitto::Options()));
        const std::string text = m_broker->ConnectionText("AA:BB");
        return m_hub->Open(tl::kLinkKindMqtt, text, 0,
                           Clock::now() + std::chrono::seconds(15));
      }
    }
    return false;
  }
  void Stop() {
    switch (m_kind) {
      case LinkKind::kPty:
        m_emu.SetReading(false);
        break;
      case LinkKind::kTcp:
        break;  // the stand-in never reads until Resume
      case LinkKind::kMqtt:
        ::kill(m_broker->Pid(), SIGSTOP);
        m_brokerStopped = true;
        break;
    }
  }
  void Resume() {
    switch (m_kind) {
      case LinkKind::kPty:
        m_emu.SetReading(true);
        break;
      case LinkKind::kTcp:
        if (m_peer && !m_resumed) m_peer->Drain();
        break;
      case LinkKind::kMqtt:
        if (m_brokerStopped) ::kill(m_broker->Pid(), SIGCONT);
        m_brokerStopped = false;
        break;
    }
    m_resumed = true;
  }
  CUSBTin& Hub() { return *m_hub; }
  // A payload the filler writes: large enough to fill the link in few
  // sends; on the serial link small enough that its bound stays short.
  uint32_t FillPayload() const { return m_kind == LinkKind::kPty ? 600 : 4000; }

 private:
  LinkKind m_kind;
  tlemu::Emulator m_emu;
  std::unique_ptr<SilentPeer> m_peer;
  std::unique_ptr<nettest::Mosquitto> m_broker;
  bool m_brokerStopped = false;
  bool m_resumed = false;
  std::unique_ptr<CUSBTin> m_hub;
};

// Writes large commands until a send does not go out; its thread id is
// known, so the test can see it wait in poll.
class Filler {
 public:
  Filler(CUSBTin& hub, uint32_t payload) : m_hub(hub), m_payload(payload, 0x11) {
    m_thread = std::thread([this] {
      m_tid = ThreadId();
      for (;;) {
        const auto t0 = Clock::now();
        std::string why;
        const HubSendResult r =
            m_hub.SendCommandResult(0x1003, 0, kAddress, 0, 0, static_cast<uint32_t>(m_payload.size()),
                                    m_payload.data(), CUSBTin::Deadline::max(), &why);
        if (r != HubSendResult::kSent) {
          m_lastMs = ElapsedMs(t0);
          m_reason = why;
          m_result = r;
          m_done = true;
          return;
        }
        ++m_sent;
      }
    });
  }
  ~Filler() { Join(); }
  // True while the filler's send waits for the link to take bytes.
  bool InWait() const { return m_tid != 0 && !m_done && InPoll(m_tid); }
  // Waits until one send of the filler has waited for room, without a byte
  // of progress, for 300 ms: the link is full, not just between two
  // hand-overs of the kernel (nobody reads, so nothing frees room later).
  bool WaitBlocked() const {
    if (!WaitUntil([&] { return m_tid != 0 || m_done; })) return false;
    return testsupport::WaitStuckInPoll(
        m_tid, [&] { return static_cast<unsigned long long>(m_sent); }, [&] { return m_done.load(); });
  }
  bool Done() const { return m_done; }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  HubSendResult Result() const { return m_result; }
  long LastMs() const { return m_lastMs; }
  const std::string& Reason() const { return m_reason; }

 private:
  CUSBTin& m_hub;
  std::vector<uint8_t> m_payload;
  std::atomic<pid_t> m_tid{0};
  std::atomic<bool> m_done{false};
  std::atomic<uint64_t> m_sent{0};
  HubSendResult m_result = HubSendResult::kSent;
  long m_lastMs = 0;
  std::string m_reason;
  std::thread m_thread;
};

struct CallOutcome {
  HubSendResult result = HubSendResult::kSent;
  long ms = 0;
  std::string reason;
};

// n threads call one small send at once (each with the deadline given, 0:
// none of its own); their outcomes.
std::vector<CallOutcome> CallTogether(CUSBTin& hub, int n, unsigned deadlineMs) {
  std::vector<CallOutcome> out(n);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(i)};
      const auto t0 = Clock::now();
      const CUSBTin::Deadline deadline =
          deadlineMs ? t0 + std::chrono::milliseconds(deadlineMs) : CUSBTin::Deadline::max();
      out[i].result = hub.SendCommandResult(0x1003, 0, kAddress, 0, 0, sizeof payload, payload,
                                            deadline, &out[i].reason);
      out[i].ms = ElapsedMs(t0);
    });
  }
  while (ready != n) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  return out;
}

struct StallCase {
  LinkKind link;
  int threads;
  unsigned deadlineMs;  // the callers' own deadline; 0: the link's bound
};

std::string CaseName(const ::testing::TestParamInfo<StallCase>& info) {
  return std::string(Name(info.param.link)) + "_" + std::to_string(info.param.threads) +
         "threads_" + (info.param.deadlineMs ? std::to_string(info.param.deadlineMs) + "ms" : "bound");
}

class LinkStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(LinkStall, EveryCallEndsWithinItsOwnBound) {
  const StallCase& c = GetParam();
  StalledLink link(c.link);
  ASSERT_TRUE(link.Open()) << Name(c.link);
  CUSBTin& hub = link.Hub();
  ASSERT_TRUE(hub.LinkAccepting());
  // The bound a small send of the callers has on this link.
  const long linkBound = static_cast<long>(hub.SendBoundMs(8));
  ASSERT_GT(linkBound, 0);
  const long callerBound = c.deadlineMs ? std::min<long>(c.deadlineMs, linkBound) : linkBound;
  const long fillerBound = static_cast<long>(hub.SendBoundMs(link.FillPayload()));

  link.Stop();
  const auto fillBegun = Clock::now();
  Filler filler(hub, link.FillPayload());
  ASSERT_TRUE(filler.WaitBlocked()) << "the link never filled";

  const auto callersBegun = Clock::now();
  const std::vector<CallOutcome> calls = CallTogether(hub, c.threads, c.deadlineMs);
  std::fprintf(stderr, "[stall] fill took %ld ms before the callers\n",
               static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     callersBegun - fillBegun).count()));
  // A caller may still get its bytes out (a TCP receiver that does not
  // read still takes a little now and then); one that does not is told why.
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    std::fprintf(stderr, "[stall] %s %d threads deadline %u: caller %zu took %ld ms (bound %ld)\n",
                 Name(c.link), c.threads, c.deadlineMs, i, calls[i].ms, callerBound);
    EXPECT_LE(calls[i].ms, callerBound + Slack(300));
    if (calls[i].result != HubSendResult::kSent) {
      EXPECT_TRUE(calls[i].result == HubSendResult::kStalled ||
                  (c.link == LinkKind::kMqtt && calls[i].result == HubSendResult::kLinkDown))
          << static_cast<int>(calls[i].result);
      EXPECT_FALSE(calls[i].reason.empty());
    }
  }

  // The filler's send gives up within its own bound and leaves the link
  // marked: MQTT's cut packet ends the connection, the others stall.
  filler.Join();
  EXPECT_LE(filler.LastMs(), fillerBound + Slack(300));
  EXPECT_FALSE(filler.Reason().empty());
  const HubSendResult marked =
      c.link == LinkKind::kMqtt ? HubSendResult::kLinkDown : HubSendResult::kStalled;
  if (c.link != LinkKind::kMqtt) {
    EXPECT_EQ(HubSendResult::kStalled, filler.Result());
  }

  // Later calls fail at once, with the reason, without touching the link.
  const std::vector<CallOutcome> later = CallTogether(hub, c.threads, 0);
  for (const CallOutcome& o : later) {
    if (c.link == LinkKind::kMqtt) {
      EXPECT_TRUE(o.result == HubSendResult::kLinkDown || o.result == HubSendResult::kStalled);
    } else {
      EXPECT_EQ(marked, o.result);
      EXPECT_NE(std::string::npos, o.reason.find("stalled")) << o.reason;
    }
    EXPECT_LE(o.ms, Slack(100));
  }
  std::string reason;
  EXPECT_FALSE(hub.LinkAccepting(&reason));
  EXPECT_FALSE(reason.empty());

  std::fprintf(stderr, "[stall] filler gave up after %ld ms\n", filler.LastMs());
  // Once the peer reads again the link drains and takes sends again (a
  // cut MQTT stream stays down).
  const auto resumed = Clock::now();
  link.Resume();
  if (c.link != LinkKind::kMqtt) {
    ASSERT_TRUE(WaitUntil([&] { return hub.LinkAccepting(); }));
    std::fprintf(stderr, "[stall] drained %ld ms after the peer read again\n", ElapsedMs(resumed));
    const uint8_t payload[4] = {9, 9, 9, 9};
    EXPECT_EQ(HubSendResult::kSent,
              hub.SendCommandResult(0x1003, 0, kAddress, 0, 0, sizeof payload, payload));
  }
  const auto t0 = Clock::now();
  EXPECT_TRUE(hub.Close());
  EXPECT_LE(ElapsedMs(t0), Slack(500));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkStall,
    ::testing::Values(StallCase{LinkKind::kPty, 1, 0}, StallCase{LinkKind::kPty, 6, 0},
                      StallCase{LinkKind::kTcp, 1, 0}, StallCase{LinkKind::kTcp, 6, 0},
                      StallCase{LinkKind::kTcp, 6, 300}, StallCase{LinkKind::kMqtt, 1, 0},
                      StallCase{LinkKind::kMqtt, 6, 0}, StallCase{LinkKind::kMqtt, 6, 300}),
    CaseName);

// WakeBlockedSenders ends a send that waits for room at once (as Close and
// Disconnect need), and marks the link not accepting; it touches nothing
// when no send waits.
class LinkWake : public ::testing::TestWithParam<LinkKind> {};

TEST_P(LinkWake, EndsTheWaitingSendAtOnce) {
  StalledLink link(GetParam());
  ASSERT_TRUE(link.Open());
  CUSBTin& hub = link.Hub();
  hub.WakeBlockedSenders();  // nothing waits: no effect
  ASSERT_TRUE(hub.LinkAccepting());
  const uint8_t small[4] = {1, 2, 3, 4};
  ASSERT_EQ(HubSendResult::kSent, hub.SendCommandResult(0x1003, 0, kAddress, 0, 0, 4, small));

  link.Stop();
  Filler filler(hub, link.FillPayload());
  ASSERT_TRUE(filler.WaitBlocked()) << "the link never filled";
  const auto t0 = Clock::now();
  hub.WakeBlockedSenders();
  ASSERT_TRUE(WaitUntil([&] { return filler.Done(); }));
  const long wokenMs = ElapsedMs(t0);
  std::fprintf(stderr, "[stall] %s: woken send returned after %ld ms\n", Name(GetParam()),
               wokenMs);
  EXPECT_LE(wokenMs, Slack(200));
  EXPECT_NE(HubSendResult::kSent, filler.Result());
  EXPECT_FALSE(hub.LinkAccepting());
}

INSTANTIATE_TEST_SUITE_P(Links, LinkWake,
                         ::testing::Values(LinkKind::kPty, LinkKind::kTcp, LinkKind::kMqtt),
                         [](const ::testing::TestParamInfo<LinkKind>& i) {
                           return std::string(Name(i.param));
                         });

// The same below the hub: the link's own write lock. Six threads write to
// one link whose peer stopped reading, behind a writer that is stuck; each
// returns within the link's bound from its own call (never one bound per
// writer ahead of it).
class LinkLevel : public ::testing::TestWithParam<LinkKind> {};

TEST_P(LinkLevel, EachWriterReturnsWithinTheBound) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  tlemu::Emulator emu;
  SilentPeer peer;
  std::unique_ptr<CHubLink> link;
  uint32_t fill = 4000;
  if (GetParam() == LinkKind::kPty) {
    const std::string path = emu.StartPty();
    CSerialPort* port = new CSerialPort(nullptr, nullptr, &event);
    link.reset(port);
    ASSERT_TRUE(port->Open(path, 921600, 2, 8, 0, 0));
    emu.SetReading(false);
    fill = 600;
  } else {
    CSocketClient* socket = new CSocketClient(0, 0, &event);
    link.reset(socket);
    std::thread accept([&] { peer.Accept(10000); });
    ASSERT_EQ(1, socket->ConnectWithin("127.0.0.1", peer.Port(), 5000));
    accept.join();
  }
  const uint8_t small[40] = {0xC0, 1, 2, 3, 0xC0};
  const long bound = static_cast<long>(link->WriteBound().ForBytes(sizeof small));

  std::atomic<pid_t> fillerTid{0};
  std::atomic<uint64_t> filled{0};
  std::atomic<bool> fillerDone{false};
  std::atomic<bool> stopFilling{false};
  std::thread filler([&] {
    fillerTid = ThreadId();
    std::vector<uint8_t> bytes(fill, 0x11);
    while (!stopFilling && link->Write(bytes.data(), static_cast<uint32_t>(bytes.size())))
      ++filled;
    fillerDone = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return fillerTid != 0 || fillerDone; }));
  ASSERT_TRUE(testsupport::WaitStuckInPoll(
      fillerTid, [&] { return static_cast<unsigned long long>(filled); },
      [&] { return fillerDone.load(); }))
      << "the filler's writes failed before the link was full";
  std::fprintf(stderr, "[stall] link level %s: full after %llu writes\n", Name(GetParam()),
               static_cast<unsigned long long>(filled.load()));

  std::vector<long> took(6);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (size_t i = 0; i < took.size(); ++i) {
    writers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const auto t0 = Clock::now();
      link->Write(small, sizeof small);
      took[i] = ElapsedMs(t0);
    });
  }
  go = true;
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < took.size(); ++i) {
    std::fprintf(stderr, "[stall] link level %s: writer %zu took %ld ms (bound %ld)\n",
                 Name(GetParam()), i, took[i], bound);
    EXPECT_LE(took[i], bound + Slack(300)) << "writer " << i;
  }
  stopFilling = true;
  emu.SetReading(true);
  peer.Drain();
  filler.join();
  link->Close();
  link.reset();
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkLevel, ::testing::Values(LinkKind::kPty, LinkKind::kTcp),
                         [](const ::testing::TestParamInfo<LinkKind>& i) {
                           return std::string(Name(i.param));
                         });

}  // namespace
