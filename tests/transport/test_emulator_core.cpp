// The adapter emulator's core as tests and later models use it: recording,
// reply policies, damaged requests, extensions, timers, links. The host
// side here is a bare pseudo-terminal descriptor with the emulator's own
// codec, so nothing of the library is involved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "transport_test_support.h"
#include "../support/Timing.h"

using tlemu::Message;
using tlemu::ReplyPolicy;
using tltest::Bytes;

namespace {

// A raw host end of a link (pty slave or TCP socket).
class RawHost {
 public:
  // Takes ownership of fd; the destructor closes it when it is not negative, so each RawHost is
  // handed out inside a unique_ptr.
  explicit RawHost(int fd) : fd_(fd) {}
  ~RawHost() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the emulator's pty end read-write without making it the controlling terminal, then
  // switches it to raw mode so that SLIP bytes pass without line-discipline translation; returns
  // nullptr when the open fails.
  static std::unique_ptr<RawHost> OpenPty(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return nullptr;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return std::unique_ptr<RawHost>(new RawHost(fd));
  }
  // Connects to the emulator's listener on the loopback address; returns nullptr when connect
  // fails.
  static std::unique_ptr<RawHost> Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawHost>(new RawHost(fd));
  }
  // A short or failed write fails the test, but ASSERT here only leaves this helper and the caller
  // keeps going.
  void WriteBytes(const Bytes& b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd_, b.data(), b.size())); }
  // Serializes first and SLIP-encodes second, the same framing the emulator decodes.
  void Send(const Message& m) { WriteBytes(tlemu::SlipEncode(tlemu::Serialize(m))); }
  // Messages read within timeoutMs (stops early once `want` arrived).
  std::vector<Message> Read(int timeoutMs, size_t want = SIZE_MAX) {
    std::vector<Message> out;
    // The deadline is fixed once, and each poll gets only the time left, so the whole call stays
    // within timeoutMs however many reads it takes.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < want) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll time-out or error ends the read, and the messages gathered so far are returned.
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      // A read of zero or an error means the far end closed the link; hungUp_ records it for the
      // hang-up tests.
      if (n <= 0) {
        hungUp_ = true;
        break;
      }
      Bytes frame;
      for (ssize_t i = 0; i < n; ++i)
        if (dec_.Feed(buf[i], frame)) {
          tlemu::ParsedFrame pf = tlemu::ParseFrame(frame);
          // A frame that fails to parse fails the test without stopping it, and its message is
          // still appended.
          EXPECT_TRUE(pf.ok) << pf.problem;
          out.push_back(pf.msg);
        }
    }
    return out;
  }
  bool hungUp() const { return hungUp_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  tlemu::SlipDecoder dec_;
  bool hungUp_ = false;
};

// Puts the channel in the address field. The tag keeps Message's default, which the recording test
// expects to arrive as WRTE.
Message Request(uint32_t command, uint32_t argument, uint16_t channel, const Bytes& payload = {}) {
  Message m;
  m.command = command;
  m.argument = argument;
  m.address = channel;
  m.payload = payload;
  return m;
}

// Each test gets a fresh emulator with its own pty. SetUp asserts both steps, so no test body runs
// without a host.
class EmulatorCore : public ::testing::Test {
 protected:
  void SetUp() override {
    path = emu.StartPty();
    ASSERT_FALSE(path.empty());
    host = RawHost::OpenPty(path);
    ASSERT_TRUE(host);
  }
  tlemu::Emulator emu;
  std::string path;
  std::unique_ptr<RawHost> host;
};

}  // namespace

// The reply address carries the request's channel in its low 16 bits: channel 5 comes back as
// 0xF0020005.
TEST_F(EmulatorCore, RecordsEveryHeaderFieldAndAnswersOkay) {
  Message q = Request(0x1003, 10, 5, {1, 2, 3, 4});
  q.reserved = 0x01020304;
  q.param1 = 0x40;
  q.param64 = 0x1122334455667788ull;
  q.param2 = 0x99;
  host->Send(q);
  auto replies = host->Read(2000, 1);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(tlemu::kTagOkay, replies[0].tag);
  EXPECT_EQ(0x1003u, replies[0].command);
  EXPECT_EQ(10u, replies[0].argument);
  EXPECT_EQ(0xF0020005u, replies[0].address);
  EXPECT_TRUE(replies[0].payload.empty());

  ASSERT_TRUE(emu.WaitForRecords(1, testsupport::kHangMs));
  tlemu::RxRecord r = emu.Records()[0];
  EXPECT_TRUE(r.ok);
  // Sequence numbers of records start at 1.
  EXPECT_EQ(1u, r.seq);
  EXPECT_EQ(tlemu::LinkKind::Pty, r.link);
  EXPECT_EQ(tlemu::kTagWrte, r.msg.tag);
  EXPECT_EQ(4u, r.msg.length);
  EXPECT_EQ(0x24B5u, r.msg.crc);
  EXPECT_EQ(5u, r.msg.address);
  EXPECT_EQ(0x01020304u, r.msg.reserved);
  EXPECT_EQ(0x40u, r.msg.param1);
  EXPECT_EQ(0x1122334455667788ull, r.msg.param64);
  EXPECT_EQ(0x99u, r.msg.param2);
  EXPECT_EQ(~tlemu::kTagWrte, r.msg.check);
  EXPECT_EQ(tlemu::Serialize(q), r.frame);
  // RawBytes equals the encoded request, which shows the emulator keeps every byte exactly as
  // received.
  EXPECT_EQ(tlemu::SlipEncode(tlemu::Serialize(q)), emu.RawBytes());
  EXPECT_EQ(1u, emu.RepliesSent());
}

TEST_F(EmulatorCore, ReplyPolicies) {
  emu.SetPolicy(0x1000, ReplyPolicy::Okay("configured"));
  emu.SetPolicy(0x1001, ReplyPolicy::Fail("no bus"));
  emu.SetPolicy(0x1004, ReplyPolicy::Silent());
  emu.SetPolicy(0x2010, ReplyPolicy::OtherCommand(0x2099, ReplyPolicy::Okay()));
  // A policy keyed by a command-0 request's argument. Its reply address follows the same rule:
  // channel 0xF001 gives 0xF002F001.
  emu.SetPolicy(0xA101, ReplyPolicy::Okay("by argument"));  // command 0 requests

  host->Send(Request(0x1000, 0, 5));
  host->Send(Request(0x1001, 0, 5));
  host->Send(Request(0x1004, 0, 5));
  host->Send(Request(0x2010, 1, 5));
  host->Send(Request(0, 0xA101, 0xF001));
  // Asks for four replies although five requests went out, because 0x1004 is configured to stay
  // silent.
  auto r = host->Read(1500, 4);
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(tlemu::kTagOkay, r[0].tag);
  EXPECT_EQ("configured", r[0].PayloadText());
  EXPECT_EQ(tlemu::kTagFail, r[1].tag);
  EXPECT_EQ(0x1001u, r[1].command);
  EXPECT_EQ("no bus", r[1].PayloadText());
  EXPECT_EQ(0x2099u, r[2].command);
  EXPECT_EQ(1u, r[2].argument);
  EXPECT_EQ(0u, r[3].command);
  EXPECT_EQ(0xA101u, r[3].argument);
  EXPECT_EQ(0xF002F001u, r[3].address);
  EXPECT_EQ("by argument", r[3].PayloadText());
  EXPECT_TRUE(host->Read(200).empty());  // 0x1004 stays silent
}

TEST_F(EmulatorCore, CrcErrorsThenNormalAndDamagedRequests) {
  // The first two 0x1003 requests get a FAIL with kCrcErrorCommand and the original command as
  // argument; the third falls through to the inner OKAY.
  emu.SetPolicy(0x1003, ReplyPolicy::CrcErrors(2, ReplyPolicy::Okay("sent")));
  for (int i = 0; i < 3; ++i) host->Send(Request(0x1003, 0, 5, {9}));
  auto r = host->Read(1500, 3);
  ASSERT_EQ(3u, r.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tlemu::kTagFail, r[i].tag);
    EXPECT_EQ(tlemu::kCrcErrorCommand, r[i].command);
    EXPECT_EQ(0x1003u, r[i].argument);
    EXPECT_EQ(0xF0020005u, r[i].address);
    EXPECT_EQ("Data Frame CRC Error", r[i].PayloadText());
  }
  EXPECT_EQ(tlemu::kTagOkay, r[2].tag);
  EXPECT_EQ("sent", r[2].PayloadText());

  // A damaged request is answered on its own channel.
  Message bad = Request(0xA0001, 0, 6, {1, 2, 3});
  host->WriteBytes(tlemu::BuildDamaged(tlemu::Damage::BadCrc, bad));
  // 0xC0 delimits a SLIP frame; two bytes cannot hold a channel, so the reply goes to 0xF001,
  // giving address 0xF002F001.
  host->WriteBytes(Bytes{0xC0, 0x01, 0x02, 0xC0});  // too short to tell the channel
  r = host->Read(1500, 2);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(tlemu::kCrcErrorCommand, r[0].command);
  EXPECT_EQ(0xA0001u, r[0].argument);
  EXPECT_EQ(0xF0020006u, r[0].address);
  EXPECT_EQ(0xF002F001u, r[1].address);
  // Five records: the three good requests, then the damaged one at index 3 and the short frame at
  // index 4.
  ASSERT_TRUE(emu.WaitForRecords(5, testsupport::kHangMs));
  auto recs = emu.Records();
  EXPECT_FALSE(recs[3].ok);
  EXPECT_EQ("bad crc", recs[3].problem);
  EXPECT_EQ("short frame", recs[4].problem);
}

TEST_F(EmulatorCore, DelayedAndLateReplies) {
  emu.SetPolicy(0x2012, ReplyPolicy::Delayed(300, ReplyPolicy::Okay("slow")));
  auto t0 = std::chrono::steady_clock::now();
  host->Send(Request(0x2012, 1, 5));
  // Replies leave in the order they become ready, so this undelayed request is answered ahead of
  // the delayed one.
  host->Send(Request(0x1001, 0, 5));  // served while the delayed one waits
  auto r = host->Read(2000, 2);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(0x1001u, r[0].command);
  EXPECT_EQ("slow", r[1].PayloadText());
  // Checks only a lower bound, set slightly under the 300 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));

  // A Late reply is held back until the next request arrives, and is then sent ahead of that
  // request's own reply.
  emu.SetPolicy(0x1004, ReplyPolicy::Late(ReplyPolicy::Okay("late")));
  host->Send(Request(0x1004, 0, 5));
  EXPECT_TRUE(host->Read(300).empty());
  host->Send(Request(0x1000, 0, 5));
  r = host->Read(1500, 2);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("late", r[0].PayloadText());  // the next waiter sees the stale reply first
  EXPECT_EQ(0x1000u, r[1].command);
}

namespace {
// Counts every request it is offered. It takes only 0x4242, replying with the payload reversed and
// posting a WRTE 0x1008 after 50 ms; returning false hands every other command on to the default
// handling.
class EchoExtension : public tlemu::Extension {
 public:
  bool OnRequest(tlemu::Emulator& emu, const tlemu::Request& req) override {
    ++seen;
    if (req.msg().command != 0x4242) return false;
    Bytes back(req.msg().payload.rbegin(), req.msg().payload.rend());
    emu.ReplyOkayData(req, back);
    emu.Post(50, [](tlemu::Emulator& e) {
      e.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1008, 0, 0xF001, std::string("ext timer")));
    });
    return true;
  }
  void OnStart(tlemu::Emulator&) override { started = true; }
  // Atomic because the emulator's thread updates these fields while the test thread reads them.
  std::atomic<int> seen{0};
  std::atomic<bool> started{false};
};
}  // namespace

TEST_F(EmulatorCore, ExtensionsAnswerWhatNoPolicyCovers) {
  auto ext = std::make_shared<EchoExtension>();
  emu.AddExtension(ext);
  host->Send(Request(0x4242, 0, 0xF001, {1, 2, 3}));
  auto r = host->Read(1500, 2);
  ASSERT_EQ(2u, r.size());
  // The payload {1, 2, 3} comes back reversed as {3, 2, 1}.
  EXPECT_EQ(Bytes({3, 2, 1}), r[0].payload);
  EXPECT_EQ(0x1008u, r[1].command);
  EXPECT_EQ("ext timer", r[1].PayloadText());
  EXPECT_TRUE(ext->started);

  // A policy wins over the extension; other commands fall through to OKAY.
  emu.SetPolicy(0x4242, ReplyPolicy::Fail("policy"));
  host->Send(Request(0x4242, 0, 0xF001));
  host->Send(Request(0x1000, 0, 5));
  r = host->Read(1500, 2);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("policy", r[0].PayloadText());
  EXPECT_EQ(tlemu::kTagOkay, r[1].tag);
  // The count is 2: the first 0x4242 and the 0x1000. The second 0x4242 was taken by the policy and
  // never reached the extension.
  EXPECT_EQ(2, ext->seen.load());

  // Messages that are not requests are recorded, not answered.
  Message okay = Request(0x1000, 0, 5);
  okay.tag = tlemu::kTagOkay;
  host->Send(okay);
  EXPECT_TRUE(host->Read(200).empty());
  // The OKAY-tagged message drew no answer but still appears in the records.
  EXPECT_TRUE(emu.WaitForRecord([](const tlemu::RxRecord& x) { return x.msg.tag == tlemu::kTagOkay; }, 1000));
}

TEST_F(EmulatorCore, ClosingThePtyHangsUpTheHost) {
  emu.ClosePty();
  EXPECT_TRUE(emu.PtyPath().empty());
  // The messages read are discarded; the call only gives the hang-up time to show.
  host->Read(1000);
  EXPECT_TRUE(host->hungUp());
  // With no pty open, Send reports failure.
  EXPECT_FALSE(emu.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, 5)));
  // A new pty can be opened afterwards.
  std::string again = emu.StartPty();
  EXPECT_FALSE(again.empty());
}

TEST(EmulatorTcp, ServesEachConnection) {
  tlemu::Emulator emu;
  // Port 0 lets the system choose a free port, which StartTcp returns.
  uint16_t port = emu.StartTcp(0);
  ASSERT_NE(0, port);
  auto a = RawHost::Connect(port);
  auto b = RawHost::Connect(port);
  ASSERT_TRUE(a && b);
  // Waits until both connections are accepted, so the broadcast below reaches both of them.
  ASSERT_TRUE(tltest::WaitUntil([&] { return emu.TcpConnectionCount() == 2; }, 2000));
  a->Send(Request(0x1001, 0, 5));
  auto r = a->Read(1500, 1);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0x1001u, r[0].command);
  EXPECT_TRUE(b->Read(100).empty());  // replies go to the asking link only
  // Target::Tcp sends to every open TCP connection, unlike a reply, which goes only to the link
  // that asked.
  EXPECT_TRUE(emu.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, 5, Bytes{7}), tlemu::Target::Tcp));
  EXPECT_EQ(1u, a->Read(1500, 1).size());
  EXPECT_EQ(1u, b->Read(1500, 1).size());
  ASSERT_TRUE(emu.WaitForRecords(1, testsupport::kHangMs));
  EXPECT_EQ(tlemu::LinkKind::Tcp, emu.Records()[0].link);
  emu.CloseTcp();
  a->Read(1000);
  EXPECT_TRUE(a->hungUp());
  emu.Stop();
}
