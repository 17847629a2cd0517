// The stall table through the J2534 exports: one deadline per call on every
// link, with one, six and twelve application threads calling at once.
//
// The adapter stops reading and its link fills: the pseudo-terminal (the
// emulator stops reading and the test fills the terminal's buffer itself),
// TCP to the access point (the emulator stops reading; the binary's own
// network namespace has small TCP buffers) and MQTT (mosquitto stopped with
// SIGSTOP). On the network links an ISO 15765 write of 4000 bytes with
// Timeout 0, sent from a thread of the test, fills the link until its send
// waits for room while the kernel keeps the peer's window shut; the callers
// start while it waits. Each call (Close,
// Disconnect, a PASS filter start, a vendor ioctl, writes with a Timeout on
// CAN, ISO 15765 and J1939) must end within the bound the README gives for
// it, counted from its own call; a failure says why (the link's reason) in
// the first PassThruGetLastError of its thread.
//
// Upper time bounds carry the load-scaled slack of tests/support/Timing.h.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../j2534/J2534Harness.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"
#include "NetTestEnv.h"
#include "common/Cipher.h"
#include "MqttAdapter.h"
#include "emulator/adapter_port.h"

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);

using Clock = std::chrono::steady_clock;
using testsupport::ElapsedMs;
using testsupport::Slack;
using testsupport::WaitUntil;

const uint32_t kLoopback = 0x7F000001;
constexpr unsigned long kAdapterChannel = 0xF002F001;

enum class Link { kPty, kTcp, kMqtt };
enum class Op { kClose, kDisconnect, kPassFilter, kVendorIoctl, kCanWrite, kIsoWrite, kJ1939Write };

const char* Name(Link l) { return l == Link::kPty ? "pty" : l == Link::kTcp ? "tcp" : "mqtt"; }
const char* Name(Op o) {
  switch (o) {
    case Op::kClose: return "Close";
    case Op::kDisconnect: return "Disconnect";
    case Op::kPassFilter: return "PassFilter";
    case Op::kVendorIoctl: return "VendorIoctl";
    case Op::kCanWrite: return "CanWrite";
    case Op::kIsoWrite: return "IsoWrite";
    default: return "J1939Write";
  }
}

// The written bounds (README, "Bounds on a stalled link"). The link's bound
// of one send: serial 2 ms per encoded byte (a request of at most 64
// payload bytes encodes to at most 2 x (48 + 64) + 2 bytes), at least
// 100 ms; TCP and MQTT 10 s.
long LinkBoundMs(Link l) { return l == Link::kPty ? 2 * (2 * (48 + 64) + 2) : 10000; }
constexpr long kWriteTimeoutMs = 1000;
// Each call's bound on a stalled link, any number of threads calling.
long CallBoundMs(Link l, Op o) {
  // On the serial link nothing waits for room when the call comes, so the
  // call's own send may wait its bound; on the network links Close and
  // Disconnect wake the send that waits.
  const long serialSend = l == Link::kPty ? LinkBoundMs(l) : 0;
  switch (o) {
    case Op::kClose:
    case Op::kDisconnect:
      return 1000 + serialSend;
    case Op::kPassFilter:  // the command in progress (its reply wait) and its own send
    case Op::kVendorIoctl:
      return LinkBoundMs(l) + 1000;
    case Op::kCanWrite:
    case Op::kIsoWrite:
      return kWriteTimeoutMs;
    default:  // J1939: one frame's send and its reply wait (2 s)
      return LinkBoundMs(l) + 2000;
  }
}

struct StallCase {
  Link link;
  Op op;
  int threads;
};

// A slow adapter (below): what is queued, how late each frame's OKAY comes,
// the call that follows and the pause before it.
enum class SlowOp { kFilterStop, kPassFilter, kClearFilters, kDisconnect, kStartThenStop };
struct SlowCase {
  Link link;
  SlowOp op;
  int frames;
  uint32_t lateMs;
  int pauseMs;
};

std::string CaseName(const ::testing::TestParamInfo<StallCase>& info) {
  return std::string(Name(info.param.link)) + "_" + Name(info.param.op) + "_" +
         std::to_string(info.param.threads) + "threads";
}

// Small TCP buffers in this binary's network namespace, so that a few
// kilobytes fill a link whose peer does not read.
bool SmallTcpBuffers() {
  for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ofstream out(name);
    if (!(out << "4096 4096 4096\n")) return false;
  }
  return true;
}

// Whether a TCP connection of this process to 127.0.0.1:port is full: it
// holds bytes not yet sent, none in flight, and the kernel's probe of the
// peer's zero window has backed off (the peer does not read and its buffer
// is full). This is the kernel's own word that nothing more can go out,
// unlike a send that only waits a moment for an acknowledgement (bytes in
// flight, no back-off).
bool PeerWindowClosed(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
      continue;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
        ntohl(peer.sin_addr.s_addr) != kLoopback)
      continue;
    int unsent = 0;
    tcp_info info{};
    socklen_t infoLength = sizeof(info);
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent == 0) continue;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0) continue;
    // Bytes wait, none are in flight, and the probe of the closed window
    // has backed off: the peer's window stays shut.
    if (info.tcpi_unacked == 0 && info.tcpi_backoff > 0) return true;
  }
  return false;
}

// The links' fixture: opens the adapter over the case's link and stalls it.
template <typename Case>
class LinkFixture : public j2534test::J2534Test, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    const Case& c = this->GetParam();
    if (c.link != Link::kPty) {
      if (!nettest::PrivateNetwork::Ready()) GTEST_SKIP() << "no private network namespace";
      static const bool small = SmallTcpBuffers();
      if (!small) GTEST_SKIP() << "TCP buffers of the namespace cannot be set";
    }
    J2534Test::SetUp();
  }
  void TearDown() override {
    Resume();
    if (filler_.joinable()) filler_.join();
    J2534Test::TearDown();
    role_.Stop();
    broker_.reset();
  }

  void Open(Link link) {
    switch (link) {
      case Link::kPty:
        LoadLibrary("libtidelink_usb_can1.so");
        StartAdapter(DefaultConfig());
        OpenDevice(TL_DEVICE_USB);
        break;
      case Link::kTcp:
        j2534test::RegSetDword(kLibraryKey, "SSDP", kLoopback);
        LoadLibrary("libtidelink_usb_can1.so");
        StartAdapter(DefaultConfig());
        ASSERT_EQ(1002, emu_->StartTcp(1002));
        linkPort_ = 1002;
        OpenDevice(TL_DEVICE_WIFI_AP);
        break;
      case Link::kMqtt: {
        broker_.reset(new nettest::Mosquitto(nettest::Mosquitto::Options()));
        linkPort_ = broker_->Port();
        StartAdapter(DefaultConfig());
        ASSERT_NE(0, emu_->StartTcp(0));
        ASSERT_TRUE(role_.Start(*emu_, nettest::AdapterRoleOptions(*broker_, "STALL-1")));
        const std::string text = broker_->ConnectionText("STALL-1");
        j2534test::RegSetString(kLibraryKey, "MQTT",
                                Cipher::GetInstance()->Encrypt(text, "STALL-1", true) + ";STALL-1");
        LoadLibrary("libtidelink_mqtt_can1.so");
        OpenDevice(TL_DEVICE_WIFI_MQTT_CAN1);
        break;
      }
    }
  }

  // The adapter stops reading; the link is full once this returns.
  void Stall(Link link) {
    emu_->SetReading(false);
    if (link == Link::kMqtt) {
      ASSERT_EQ(0, ::kill(broker_->Pid(), SIGSTOP));
      brokerStopped_ = true;
    }
    if (link == Link::kPty) {
      // Fill the terminal's buffer towards the adapter ourselves (SLIP ENDs,
      // empty frames to the adapter when it reads again).
      const char* path = std::getenv("TIDELINK_COM_PORTS");
      ASSERT_NE(nullptr, path);
      const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::vector<char> ends(512, static_cast<char>(0xC0));
      size_t filled = 0;
      // Smaller pieces at the end: the terminal takes a few bytes more after
      // refusing a large piece; and it moves bytes on to the adapter's side
      // a little later, making room again. Full once it took nothing for
      // 300 ms.
      auto fill = [&] {
        size_t took = 0;
        for (size_t piece : {size_t(512), size_t(64), size_t(1)}) {
          for (;;) {
            const ssize_t n = ::write(fd, ends.data(), piece);
            if (n <= 0) break;
            took += static_cast<size_t>(n);
          }
        }
        filled += took;
        return took;
      };
      auto since = Clock::now();
      ASSERT_TRUE(WaitUntil([&] {
        if (fill() != 0) since = Clock::now();
        return Clock::now() - since >= std::chrono::milliseconds(300);
      }));
      ::close(fd);
      std::fprintf(stderr, "[stall] filled %zu bytes into %s\n", filled, path);
      ASSERT_GT(filled, 0u);
      return;
    }
    // Network links: ISO 15765 writes of 4000 bytes with Timeout 0 from a
    // thread of ours until one of them waits for room. Each write after the
    // first waits up to 3 s for the place of the one before (no reply comes)
    // before it is sent. The link is full once the filler's send waits in
    // poll and the connection's peer keeps its window shut with bytes still
    // unsent (PeerWindowClosed): a send that only waits for an
    // acknowledgement (the first write does, some 40 ms) is not taken for
    // a full link, nor is a send that found room again a moment later.
    filler_ = std::thread([this] {
      fillerTid_ = testsupport::CurrentThreadId();
      PASSTHRU_MSG msg{};
      msg.ProtocolID = ISO15765;
      msg.DataSize = 4000;
      msg.Data[2] = 0x07;
      msg.Data[3] = 0xE0;
      const auto t0 = Clock::now();
      while (!stopFiller_) {
        unsigned long n = 1;
        const long status = pt_.WriteMsgs(iso_, &msg, &n, 0);
        if (status != STATUS_NOERROR) {
          fillerStatus_ = status;
          fillerReason_ = LastError();
          break;
        }
        ++fillerSent_;
      }
      fillerMs_ = ElapsedMs(t0);
      fillerDone_ = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return fillerTid_ != 0; }));
    const auto t0 = Clock::now();
    const bool full = WaitUntil(
        [&] {
          return fillerDone_ ||
                 (testsupport::InPoll(fillerTid_) && PeerWindowClosed(linkPort_));
        },
        60000);
    if (!full || fillerDone_) {
      // The filler ended (or the limit passed): what it got, for the report.
      stopFiller_ = true;
      if (brokerStopped_) ::kill(broker_->Pid(), SIGCONT);
      brokerStopped_ = false;
      emu_->SetReading(true);
      filler_.join();
      FAIL() << "the link never filled: the filler sent " << fillerSent_ << " writes in "
             << fillerMs_ << " ms, then WriteMsgs gave " << fillerStatus_ << " ("
             << fillerReason_ << ")";
    }
    std::fprintf(stderr, "[stall] %s link full after %llu writes, %ld ms\n", Name(link),
                 static_cast<unsigned long long>(fillerSent_), ElapsedMs(t0));
  }

  void Resume() {
    stopFiller_ = true;
    if (emu_) emu_->SetReading(true);
    if (brokerStopped_) ::kill(broker_->Pid(), SIGCONT);
    brokerStopped_ = false;
  }

  // One call of the case's operation; its status.
  long Call(Op op) {
    switch (op) {
      case Op::kClose:
        return pt_.Close(deviceId_);
      case Op::kDisconnect:
        return pt_.Disconnect(can_);
      case Op::kPassFilter: {
        PASSTHRU_MSG mask = j2534test::CanMsg(0x7FF, {}), pattern = j2534test::CanMsg(0x7E8, {});
        unsigned long filter = 0;
        return pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &filter);
      }
      case Op::kVendorIoctl: {
        char out[4200] = {0};
        return pt_.Ioctl(kAdapterChannel, READ_DEVICE_INFO, nullptr, out);
      }
      case Op::kCanWrite: {
        PASSTHRU_MSG msg = j2534test::CanMsg(0x7E0, {0x02, 0x10, 0x01});
        unsigned long n = 1;
        return pt_.WriteMsgs(can_, &msg, &n, kWriteTimeoutMs);
      }
      case Op::kIsoWrite: {
        PASSTHRU_MSG msg = j2534test::CanMsg(0x7E0, {0x10, 0x01});
        msg.ProtocolID = ISO15765;
        unsigned long n = 1;
        return pt_.WriteMsgs(iso_, &msg, &n, kWriteTimeoutMs);
      }
      default: {
        PASSTHRU_MSG msg = j2534test::CanMsg(0x18EAFF00, {0x00, 0xEE, 0x00});
        msg.ProtocolID = J1939_PS;
        unsigned long n = 1;
        return pt_.WriteMsgs(j1939_, &msg, &n, kWriteTimeoutMs);
      }
    }
  }

  std::string LastError() {
    char text[120] = {0};
    if (pt_.GetLastError(text) != STATUS_NOERROR) return "(none)";
    return text;
  }

  unsigned long can_ = 0, iso_ = 0, j1939_ = 0;
  tlemu::MqttRole role_;
  std::unique_ptr<nettest::Mosquitto> broker_;
  bool brokerStopped_ = false;
  std::thread filler_;
  std::atomic<pid_t> fillerTid_{0};
  std::atomic<unsigned long long> fillerSent_{0};
  std::atomic<bool> fillerDone_{false};
  std::atomic<bool> stopFiller_{false};
  // Why the filler ended (read after fillerDone_).
  long fillerStatus_ = STATUS_NOERROR;
  std::string fillerReason_;
  long fillerMs_ = 0;
  // The TCP port the library's link connects to (emulator or broker).
  uint16_t linkPort_ = 0;
};

class ExportStall : public LinkFixture<StallCase> {};

TEST_P(ExportStall, EveryCallEndsWithinItsWrittenBound) {
  const StallCase& c = GetParam();
  Open(c.link);
  ASSERT_TRUE(open_);
  // CAN and J1939 share the adapter's CAN port; ISO 15765 has its own. All
  // on the CAN pins at one rate.
  if (c.op == Op::kJ1939Write) {
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, J1939_PS, 0, 500000, &j1939_));
  } else {
    can_ = ConnectCan();
  }
  if (c.link != Link::kPty || c.op == Op::kIsoWrite) {
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &iso_));
  }
  // The channels answer before the stall.
  if (can_ != 0) Marker(can_);

  Stall(c.link);
  const long bound = CallBoundMs(c.link, c.op);
  std::vector<long> status(c.threads, -1), took(c.threads, -1);
  std::vector<std::string> reason(c.threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < c.threads; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      const auto t0 = Clock::now();
      status[i] = Call(c.op);
      took[i] = ElapsedMs(t0);
      // The failure's reason, on the caller's own thread.
      if (status[i] != STATUS_NOERROR) reason[i] = LastError();
    });
  }
  while (ready != c.threads) std::this_thread::yield();
  go = true;
  for (auto& t : callers) t.join();

  int closed = 0;
  for (int i = 0; i < c.threads; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    std::fprintf(stderr, "[stall] %s %s %d threads: caller %d took %ld ms (bound %ld), %ld: %s\n",
                 Name(c.link), Name(c.op), c.threads, i, took[i], bound, status[i],
                 reason[i].c_str());
    RecordProperty("took_ms_" + std::to_string(i), static_cast<int>(took[i]));
    EXPECT_LE(took[i], bound + Slack(1000));
    if (c.op == Op::kClose) {
      // One Close closes; the others find the device closing or closed.
      if (status[i] == STATUS_NOERROR) ++closed;
      else EXPECT_EQ(ERR_INVALID_DEVICE_ID, status[i]);
      continue;
    }
    // Nothing is answered: never success.
    EXPECT_NE(STATUS_NOERROR, status[i]);
    // A failure says why: the link's reason, or the report of the queue
    // it dropped.
    if (status[i] == ERR_FAILED) {
      // "link" anywhere, "Link" at the start ("Link stalled: ...").
      EXPECT_TRUE(reason[i].find("link") != std::string::npos ||
                  reason[i].rfind("Link", 0) == 0 ||
                  reason[i].find("queued messages not sent") != std::string::npos)
          << reason[i];
    }
    EXPECT_LE(reason[i].size(), 79u);
  }
  if (c.op == Op::kClose) {
    EXPECT_EQ(1, closed);
    open_ = false;
  }
  // The filler's blocked send ends by its own bound (or at once, woken by
  // a Close or Disconnect).
  Resume();
  if (filler_.joinable()) filler_.join();
}

std::vector<StallCase> AllCases() {
  std::vector<StallCase> cases;
  for (Link link : {Link::kPty, Link::kTcp, Link::kMqtt}) {
    for (Op op : {Op::kClose, Op::kDisconnect, Op::kPassFilter, Op::kVendorIoctl, Op::kCanWrite,
                  Op::kIsoWrite, Op::kJ1939Write}) {
      for (int threads : {1, 6, 12}) cases.push_back(StallCase{link, op, threads});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Links, ExportStall, ::testing::ValuesIn(AllCases()), CaseName);

// A silent adapter (the link takes every request, nothing is answered) on
// the network links: 1, 6 or 12 threads start periodic messages at once and
// 20 frames are queued behind them; a Close ends them all and itself ends within
// its bound (README, "Bounds on a stalled link"), each start failing with
// its reason.
class SilentPeriodic : public ExportStall {};

TEST_P(SilentPeriodic, CloseEndsEveryPeriodicStart) {
  const StallCase& c = GetParam();
  Open(c.link);
  ASSERT_TRUE(open_);
  can_ = ConnectCan();
  Marker(can_);
  for (uint32_t command : {tlemu::kCmdCanSend, tlemu::kCmdCanBatch, tlemu::kCmdCanFilter,
                           tlemu::kCmdCanFilterRemove, tlemu::kCmdCanPeriodicStart,
                           tlemu::kCmdCanPeriodicStop, tlemu::kCmdCanClose}) {
    emu_->SetPolicy(command, tlemu::ReplyPolicy::Silent());
  }
  emu_->SetDefaultPolicy(tlemu::ReplyPolicy::Silent());
  std::vector<long> status(c.threads, -1);
  std::vector<std::string> reason(c.threads);
  std::vector<std::atomic<pid_t>> tids(c.threads);
  std::vector<std::thread> starters;
  for (int i = 0; i < c.threads; ++i) {
    starters.emplace_back([&, i] {
      tids[i] = testsupport::CurrentThreadId();
      PASSTHRU_MSG msg = j2534test::CanMsg(0x7E0, {0x02, 0x3E, 0x80});
      unsigned long id = 0;
      status[i] = pt_.StartPeriodicMsg(can_, &msg, &id, 100);
      if (status[i] != STATUS_NOERROR) reason[i] = LastError();
    });
  }
  // Every starter waits (for its turn, a place or its reply) before the Close.
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& t : tids) {
      if (t == 0 || !testsupport::InTimedConditionWait(t)) return false;
    }
    return true;
  }));
  // 20 frames behind them: the transmit thread waits for its turn behind
  // their periodic starts, which the Close must end.
  PASSTHRU_MSG frame = j2534test::CanMsg(0x7E0, {0x02, 0x3E, 0x00});
  for (int i = 0; i < 20; ++i) {
    unsigned long n = 1;
    EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &frame, &n, 0)) << "frame " << i;
  }
  const auto start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
  const long took = ElapsedMs(start);
  for (auto& t : starters) t.join();
  std::fprintf(stderr, "[silent] %s Close after %d periodic starts: %ld ms\n", Name(c.link),
               c.threads, took);
  RecordProperty("took_ms", static_cast<int>(took));
  // The command in progress and the first missed reply: about 1 s.
  EXPECT_LT(took, 1000 + Slack(1000));
  for (int i = 0; i < c.threads; ++i) {
    SCOPED_TRACE("starter " + std::to_string(i));
    EXPECT_NE(STATUS_NOERROR, status[i]);
    EXPECT_NE(std::string("(none)"), reason[i]);
    EXPECT_LE(reason[i].size(), 79u);
  }
}

std::vector<StallCase> SilentCases() {
  std::vector<StallCase> cases;
  for (Link link : {Link::kTcp, Link::kMqtt}) {
    for (int threads : {1, 6, 12}) cases.push_back(StallCase{link, Op::kClose, threads});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Silent, SilentPeriodic, ::testing::ValuesIn(SilentCases()), CaseName);

// A slow adapter is not a silent one, and a call that waits for the
// transmit queue never costs the application its writes. Frames written
// with Timeout 0 are answered OKAY late (each `lateMs` after it arrives, as
// an adapter behind a broker on another host does), then at once or after
// a pause one call comes: a filter stop, a PASS filter start,
// CLEAR_MSG_FILTERS or Disconnect. Every frame reaches the adapter, once;
// the call succeeds when the queue goes out within its bound, else it gives
// ERR_TIMEOUT with nothing of its own sent (never a drop of the queue).
class SlowAdapter : public LinkFixture<SlowCase> {
 protected:
  long PassFilter(unsigned long* id) {
    PASSTHRU_MSG mask = j2534test::CanMsg(0x7FF, {}), pattern = j2534test::CanMsg(0x7E8, {});
    return pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, id);
  }
};

const char* Name(SlowOp o) {
  switch (o) {
    case SlowOp::kFilterStop: return "FilterStop";
    case SlowOp::kPassFilter: return "PassFilter";
    case SlowOp::kClearFilters: return "ClearFilters";
    case SlowOp::kDisconnect: return "Disconnect";
    default: return "StartThenStop";
  }
}

TEST_P(SlowAdapter, EveryAcceptedFrameGoesOutOnce) {
  const SlowCase& c = GetParam();
  Open(c.link);
  ASSERT_TRUE(open_);
  can_ = ConnectCan();
  unsigned long filter = 0;
  if (c.op != SlowOp::kPassFilter && c.op != SlowOp::kDisconnect) {
    ASSERT_EQ(STATUS_NOERROR, PassFilter(&filter));
  }
  Marker(can_);
  const size_t before = Requests(tlemu::kCmdCanSend).size();
  emu_->SetPolicy(tlemu::kCmdCanSend, tlemu::ReplyPolicy::Delayed(c.lateMs));
  PASSTHRU_MSG frame = j2534test::CanMsg(0x7E0, {0x02, 0x3E, 0x00});
  for (int i = 0; i < c.frames; ++i) {
    unsigned long n = 1;
    ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &frame, &n, 0)) << "frame " << i;
  }
  if (c.pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
  const auto start = Clock::now();
  long result = -1, second = -1;
  switch (c.op) {
    case SlowOp::kFilterStop: result = pt_.StopMsgFilter(can_, filter); break;
    case SlowOp::kPassFilter: {
      unsigned long id = 0;
      result = PassFilter(&id);
      break;
    }
    case SlowOp::kClearFilters: result = pt_.Ioctl(can_, CLEAR_MSG_FILTERS, nullptr, nullptr); break;
    case SlowOp::kDisconnect: result = pt_.Disconnect(can_); break;
    case SlowOp::kStartThenStop: {
      unsigned long id = 0;
      result = PassFilter(&id);
      if (result != STATUS_NOERROR) {
        EXPECT_EQ(ERR_TIMEOUT, result);
      }
      second = pt_.StopMsgFilter(can_, filter);
      if (second != STATUS_NOERROR) {
        EXPECT_EQ(ERR_TIMEOUT, second);
      }
      break;
    }
  }
  const std::string reason = result == STATUS_NOERROR ? "" : LastError();
  std::fprintf(stderr, "[slow] %s %s %d frames %u ms late, pause %d: %ld ms, %ld/%ld %s\n",
               Name(c.link), Name(c.op), c.frames, c.lateMs, c.pauseMs, ElapsedMs(start), result,
               second, reason.c_str());
  if (c.op == SlowOp::kStartThenStop) {
    // Timed out with nothing of its own sent, never a drop: the reason
    // names the call's own command.
    if (result == ERR_TIMEOUT) {
      EXPECT_EQ(0u, reason.rfind("PASS filter not started", 0)) << reason;
    }
    // Every frame goes out: the adapter has them all once the marker behind
    // them was answered.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Requests(tlemu::kCmdCanSend).size() >= before + c.frames; }, 120000));
    emu_->ClearPolicy(tlemu::kCmdCanSend);
    Marker(can_);
    EXPECT_EQ(before + c.frames + 1, Requests(tlemu::kCmdCanSend).size());
    return;
  }
  EXPECT_EQ(STATUS_NOERROR, result) << reason;
  // The call came behind the frames: all reached the adapter, once.
  EXPECT_EQ(before + c.frames, Requests(tlemu::kCmdCanSend).size());
}

std::vector<SlowCase> SlowCases() {
  std::vector<SlowCase> cases;
  for (Link link : {Link::kPty, Link::kMqtt}) {
    for (SlowOp op : {SlowOp::kFilterStop, SlowOp::kPassFilter, SlowOp::kClearFilters,
                      SlowOp::kDisconnect}) {
      for (int pause : {0, 10}) cases.push_back(SlowCase{link, op, 20, 150, pause});
    }
  }
  // A long healthy queue behind a fast adapter: the filter start and stop
  // that follow drop nothing.
  cases.push_back(SlowCase{Link::kPty, SlowOp::kStartThenStop, 2000, 3, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Late, SlowAdapter, ::testing::ValuesIn(SlowCases()),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                           return std::string(Name(info.param.link)) + "_" +
                                  Name(info.param.op) + "_" +
                                  std::to_string(info.param.frames) + "frames_pause" +
                                  std::to_string(info.param.pauseMs);
                         });

}  // namespace
