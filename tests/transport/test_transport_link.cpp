// The serial link, the hub and the router against the adapter emulator over
// a pseudo-terminal: byte-exact traffic both ways, damaged and misaligned
// input, a port that dies, concurrent senders and teardown under traffic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/serial.h>
#include <platform/winapi.h>

#include "../support/LinkDamageCases.h"
#include "device/router/ChannelRouter.h"
#include "emulator/Emulator.h"
#include "transport/wire/LinkQueue.h"
#include "transport/links/SerialPort.h"
#include "transport/hub/USBTin.h"
#include "transport_test_support.h"
#include "../support/Timing.h"

using tlemu::Message;
using tltest::Bytes;
using tltest::WaitUntil;

namespace {

constexpr uint32_t kDev = HUB_DEVICE_ESP32S3;

Message CanFrames(uint8_t marker, uint16_t channel = 5) {
  return tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, channel, Bytes{marker, 0xC0, 0xDB, marker});
}

// One consumer of a router channel: its event and what it popped.
struct Consumer {
  explicit Consumer(uint32_t ch) : channel(ch), ev(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Consumer() { CloseHandle(ev); }
  // Pops everything queued for this consumer.
  void Drain(CUSBTin& hub) {
    RoutedMessage* m = new RoutedMessage;
    while (hub.PopDeviceMessage(kDev, channel, m, &ev)) got.push_back(*m);
    delete m;
  }
  // Waits until n messages were taken (or the time is up).
  bool WaitFor(CUSBTin& hub, size_t n, int timeoutMs) {
    return WaitUntil(
        [&] {
          if (WaitForSingleObject(ev, 0) == WAIT_OBJECT_0) ResetEvent(ev);
          Drain(hub);
          return got.size() >= n;
        },
        timeoutMs);
  }
  std::vector<uint8_t> Markers() const {
    std::vector<uint8_t> v;
    for (auto& m : got) v.push_back(m.payload[0]);
    return v;
  }
  uint32_t channel;
  HANDLE ev;
  std::vector<RoutedMessage> got;
};

class HubOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    path = emu.StartPty();
    ASSERT_FALSE(path.empty());
    env.reset(new tltest::EnvGuard("TIDELINK_COM_PORTS", path.c_str()));
    hostDir.reset(new tltest::EnvGuard("TIDELINK_HOST_DIR", tmp.path().c_str()));
  }
  void TearDown() override {
    hub.reset();
    emu.Stop();
  }
  void OpenHub() {
    hub.reset(new CUSBTin);
    ASSERT_TRUE(hub->Open(path, "None", 1002));
    ASSERT_TRUE(hub->IsLinkOpen());
  }

  tlemu::Emulator emu;
  std::string path;
  tltest::TempDir tmp;
  std::unique_ptr<tltest::EnvGuard> env, hostDir;
  std::unique_ptr<CUSBTin> hub;
};

// Ends the hub, whose frame thread sets the consumers' events, when it goes
// out of scope: declared after a test's consumers, it runs before they close
// their events, also when an assertion ends the test early.
struct HubEnds {
  std::unique_ptr<CUSBTin>& hub;
  ~HubEnds() { hub.reset(); }
};

// Speed of the pty as the host set it (another descriptor of the same
// terminal; root is not held back by the exclusive mode).
speed_t PtySpeed(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  termios t{};
  tcgetattr(fd, &t);
  close(fd);
  return cfgetospeed(&t);
}

}  // namespace

// ---------------------------------------------------------------- serial link

TEST(SerialLink, FramesBurstsAndClosedPort) {
  tlemu::Emulator emu;
  std::string path = emu.StartPty();
  ASSERT_FALSE(path.empty());
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CSerialPort port(nullptr, nullptr, &ev);
  ASSERT_TRUE(port.Open(path, 921600, 2, 8, 0, 0));
  EXPECT_FALSE(port.Open(path, 921600, 2, 8, 0, 0));  // already open: stays open
  EXPECT_TRUE(port.IsOpen());

  // A request goes out as written; the emulator's OKAY comes back as one frame.
  Bytes out = tlemu::SlipEncode(tltest::Vector52());
  EXPECT_TRUE(port.Write(out.data(), static_cast<uint32_t>(out.size())));
  ASSERT_TRUE(emu.WaitForRecords(1, testsupport::kHangMs));
  EXPECT_EQ(out, emu.RawBytes());
  SlipFrame f;
  ASSERT_TRUE(WaitUntil([&] { return port.PopFrames(f) == 1; }, 2000));
  EXPECT_EQ(tlemu::kTagOkay, tlemu::ParseFrame(Bytes(f.begin(), f.end())).msg.tag);

  // Three bytes that complete no frame still wake the hub.
  ResetEvent(ev);
  emu.SendRaw(Bytes{0x01, 0x02, 0x03});
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ev, testsupport::kHangMs));
  EXPECT_EQ(0u, port.PopFrames(f));

  // One burst with two frames queues two frames (and, first, the three
  // bytes, which the first END closes as a frame of their own).
  ResetEvent(ev);
  emu.SendRaw(Bytes{0xC0, 0xC0, 0x11, 0xC0, 0xC0, 0x22, 0xDB, 0xDC, 0xC0});
  // One write, one read: the reader sets the event once it decoded all three.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ev, testsupport::kHangMs));
  EXPECT_EQ(3u, port.PopFrames(f));
  EXPECT_EQ(Bytes({0x01, 0x02, 0x03}), f);
  EXPECT_EQ(2u, port.PopFrames(f));
  EXPECT_EQ(Bytes({0x11}), f);
  EXPECT_EQ(1u, port.PopFrames(f));
  EXPECT_EQ(Bytes({0x22, 0xC0}), f);
  EXPECT_EQ(0u, port.PopFrames(f));

  EXPECT_TRUE(port.Close());
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  uint8_t b = 0x55;
  EXPECT_FALSE(port.Write(&b, 1));
  EXPECT_FALSE(port.WriteChunked(&b, 1, 0, 0));
  // Reopening works: the threads were joined, not abandoned.
  ASSERT_TRUE(port.Open(path, 115200, 2, 8, 0, 0));
  emu.SendRaw(Bytes{0xC0, 0x33, 0xC0});
  ASSERT_TRUE(WaitUntil([&] { return port.PopFrames(f) == 1; }, 2000));
  EXPECT_EQ(Bytes({0x33}), f);
  port.Close();
  CloseHandle(ev);
}

// Frames nobody takes: the queue stops at its bound, dropping the oldest
// and counting them.
TEST(SerialLink, FrameQueueIsBounded) {
  tlemu::Emulator emu;
  std::string path = emu.StartPty();
  CSerialPort port(nullptr, nullptr, nullptr);
  ASSERT_TRUE(port.Open(path, 921600, 2, 8, 0, 0));
  const size_t extra = 5, total = kLinkFrameQueueLimit + extra;
  Bytes stream;
  for (size_t i = 0; i < total; ++i) {
    Bytes f = tlemu::SlipEncode(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(emu.SendRaw(stream));
  ASSERT_TRUE(WaitUntil([&] { return port.DroppedFrames() == extra; }, 10000)) << port.DroppedFrames();
  SlipFrame f;
  EXPECT_EQ(kLinkFrameQueueLimit, port.PopFrames(f));
  EXPECT_EQ((Bytes{static_cast<uint8_t>(extra), 0}), f);
  port.Close();
}

TEST(SerialLink, ChunkedWritesArriveWhole) {
  tlemu::Emulator emu;
  std::string path = emu.StartPty();
  CSerialPort port(nullptr, nullptr, nullptr);
  ASSERT_TRUE(port.Open(path, 921600, 2, 8, 0, 0));
  Bytes data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(port.WriteChunked(data.data(), 40, 16, 20));  // 16 + 16 + 8, a pause after each
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
  ASSERT_TRUE(WaitUntil([&] { return emu.RawBytes().size() == 40; }, 2000));
  EXPECT_EQ(data, emu.RawBytes());
}

TEST(SerialSettings, LineCodesBecomeTermiosFlags) {
  struct Case {
    int parity, stop, flow;
    tcflag_t cset, cclear, iset, iclear;
  } cases[] = {
      {0, 0, 0, PARENB, PARODD | CMSPAR | CSTOPB | CRTSCTS, 0, IXON | IXOFF},  // even
      {1, 0, 0, PARENB | PARODD | CMSPAR, 0, 0, 0},                            // mark
      {2, 2, 1, CSTOPB | CRTSCTS, PARENB, 0, IXON | IXOFF},                    // none, two stop bits, RTS/CTS
      {3, 1, 4, PARENB | PARODD | CSTOPB | CRTSCTS, CMSPAR, 0, IXON | IXOFF},  // odd, 1.5 -> 2
      {4, 0, 5, PARENB | CMSPAR, PARODD | CRTSCTS, IXON | IXOFF, 0},           // space, XON/XOFF
  };
  for (const auto& c : cases) {
    plat::serial::LineSettings s;
    s.baudRate = 921600;
    s.parity = c.parity;
    s.stopBits = c.stop;
    s.flowControl = c.flow;
    termios t{};
    ASSERT_TRUE(plat::serial::BuildTermios(s, t));
    EXPECT_EQ(c.cset, t.c_cflag & c.cset) << c.parity;
    EXPECT_EQ(0u, t.c_cflag & c.cclear) << c.parity;
    EXPECT_EQ(c.iset, t.c_iflag & c.iset) << c.parity;
    EXPECT_EQ(0u, t.c_iflag & c.iclear) << c.parity;
    EXPECT_EQ(CS8, t.c_cflag & CSIZE);
    EXPECT_EQ(static_cast<speed_t>(B921600), cfgetospeed(&t));
    if (c.flow == 5) {
      EXPECT_EQ(17, t.c_cc[VSTART]);
      EXPECT_EQ(19, t.c_cc[VSTOP]);
    }
  }
  // Unknown codes keep what the port had.
  termios t{};
  t.c_cflag = PARENB | PARODD | CSTOPB | CRTSCTS;
  plat::serial::LineSettings keep;
  keep.parity = 9;
  keep.stopBits = 9;
  keep.flowControl = 9;
  ASSERT_TRUE(plat::serial::BuildTermios(keep, t));
  EXPECT_EQ(static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS),
            t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS));
  plat::serial::LineSettings bad;
  bad.baudRate = 12345;
  EXPECT_FALSE(plat::serial::BuildTermios(bad, t));
  bad.baudRate = 9600;
  bad.byteSize = 9;
  EXPECT_FALSE(plat::serial::BuildTermios(bad, t));
}

TEST(SerialSettings, OpenIsExclusiveAndChecksTheDevice) {
  tlemu::Emulator emu;
  std::string path = emu.StartPty();
  plat::serial::LineSettings s;
  s.baudRate = 921600;
  s.flowControl = 5;
  plat::serial::Port p;
  ASSERT_TRUE(p.Open(path, s));
  termios t{};
  ASSERT_EQ(0, tcgetattr(p.Fd(), &t));
  EXPECT_EQ(static_cast<speed_t>(B921600), cfgetospeed(&t));
  EXPECT_EQ(17, t.c_cc[VSTART]);
  EXPECT_EQ(static_cast<tcflag_t>(IXON | IXOFF), t.c_iflag & (IXON | IXOFF));
  plat::serial::Port second;
  EXPECT_FALSE(second.Open(path, s));  // held by the first
  p.Close();
  EXPECT_TRUE(second.Open(path, s));
  plat::serial::Port other;
  s.baudRate = 12345;
  EXPECT_FALSE(other.Open(path, s));
  EXPECT_FALSE(other.Open("/nonexistent/tty", plat::serial::LineSettings()));
  EXPECT_FALSE(other.Open("/dev/null", plat::serial::LineSettings()));  // not a terminal
}

// ---------------------------------------------------------------- hub end to end

TEST_F(HubOnPty, MessagesGoOutByteExactAndComeBackToTheirConsumers) {
  OpenHub();
  EXPECT_EQ(static_cast<speed_t>(B921600), PtySpeed(path));  // kind = port name: 921600 by default
  Consumer can(5), j1939(5), adapter(0xF001);
  HubEnds hubEnds{hub};
  ASSERT_TRUE(hub->RegisterListener(kDev, 5, &can.ev));
  ASSERT_TRUE(hub->RegisterListener(kDev, 5, &j1939.ev));
  ASSERT_TRUE(hub->RegisterListener(kDev, 0xF001, &adapter.ev));

  // Host -> adapter, byte-exact.
  const uint8_t payload[] = {1, 2, 3, 4};
  ASSERT_TRUE(hub->SendCommand(1000, 0x1003, 10, 5, 4, payload));
  ASSERT_TRUE(emu.WaitForRecords(1, testsupport::kHangMs));
  tlemu::RxRecord r = emu.Records()[0];
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(tltest::Vector52(), r.frame);
  EXPECT_EQ(tlemu::SlipEncode(tltest::Vector52()), emu.RawBytes());

  // The OKAY reply reaches both channel-5 consumers, not the adapter channel.
  ASSERT_TRUE(can.WaitFor(*hub, 1, testsupport::kHangMs));
  ASSERT_TRUE(j1939.WaitFor(*hub, 1, testsupport::kHangMs));
  EXPECT_EQ(DEVMSG_TAG_OKAY, can.got[0].tag);
  EXPECT_EQ(0x1003u, can.got[0].command);
  EXPECT_EQ(0xF0020005u, j1939.got[0].address);

  // The other senders' fields.
  ASSERT_TRUE(hub->SendCommandEx(0, 0x1003, 3, 5, 0x22, 0x11, 0, nullptr));
  ASSERT_TRUE(hub->SendCommand64(0, 0x2012, 9, -2, 5, 0, nullptr));
  DeviceMessage* dm = new DeviceMessage;
  std::memset(dm, 0, sizeof *dm);
  dm->command = 0xA0001;
  dm->address = 6;
  dm->param1 = 0x40;
  dm->count = 2;
  dm->payload[0] = 0xC0;
  dm->payload[1] = 0xDB;
  const bool sent = hub->SendMessage(0, dm, 0);
  delete dm;
  ASSERT_TRUE(sent);
  ASSERT_TRUE(emu.WaitForRecords(4, testsupport::kHangMs));
  auto recs = emu.Records();
  EXPECT_EQ(0x11u, recs[1].msg.param1);
  EXPECT_EQ(0x22u, recs[1].msg.param2);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, recs[2].msg.param64);
  EXPECT_EQ(0xA0001u, recs[3].msg.argument);  // SendMessage copies the command into the argument
  EXPECT_EQ(Bytes({0xC0, 0xDB}), recs[3].msg.payload);
  for (auto& x : recs) EXPECT_TRUE(x.ok) << x.problem;

  // Adapter -> host, unasked messages on the adapter channel.
  emu.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1008, 0, 0xF001, std::string("hello")));
  ASSERT_TRUE(adapter.WaitFor(*hub, 1, testsupport::kHangMs));
  EXPECT_EQ(0x1008u, adapter.got[0].command);
  EXPECT_EQ(5u, adapter.got[0].length);
  EXPECT_EQ(0, std::memcmp(adapter.got[0].payload, "hello", 5));

  // Closing the link keeps the router: what is queued can still be taken.
  emu.Send(tlemu::MakeMessage(tlemu::kTagWrte, 0x1008, 0, 0xF001, std::string("kept")));
  ASSERT_TRUE(WaitUntil([&] { return hub->GetRouter()->QueuedCount(0xF001, &adapter.ev) == 1; }, 2000));
  EXPECT_TRUE(hub->Close(2000));
  EXPECT_FALSE(hub->IsLinkOpen());
  EXPECT_FALSE(hub->SendCommand(0, 0x1000, 0, 5, 0, nullptr));
  adapter.Drain(*hub);
  ASSERT_EQ(2u, adapter.got.size());
  EXPECT_EQ(0, std::memcmp(adapter.got[1].payload, "kept", 4));
}

TEST_F(HubOnPty, OpenFromPassthruIni) {
  // No Passthru.ini: the USB search (here TIDELINK_COM_PORTS) at 115200.
  hub.reset(new CUSBTin);
  ASSERT_TRUE(hub->Open("None", "", 0));
  EXPECT_EQ(static_cast<speed_t>(B115200), PtySpeed(path));
  hub->Close(2000);
  EXPECT_FALSE(hub->IsLinkOpen());

  // A port name and a baud rate from the file.
  tmp.write("Passthru.ini", "[USBSER]\nserialport=" + path + "\nbaudrate=230400\n");
  ASSERT_TRUE(hub->Open("None", "", 0));
  EXPECT_EQ(static_cast<speed_t>(B230400), PtySpeed(path));
  hub->Close(2000);

  // A port that does not exist leaves no link; kind names as well.
  tmp.write("Passthru.ini", "[USBSER]\nserialport=/nonexistent/tty\n");
  EXPECT_FALSE(hub->Open("None", "", 0));
  EXPECT_FALSE(hub->IsLinkOpen());
  EXPECT_FALSE(hub->Open("/nonexistent/tty", "None", 1002));
  EXPECT_FALSE(hub->Open("ESP32_WIFI_AP", "127.0.0.1", 1));

  // Two ports found, the first cannot be opened: the second is used.
  tmp.write("Passthru.ini", "[USBSER]\nserialport=VID-303A_PID-1001\n");
  {
    std::string list = "/nonexistent/tty," + path;
    tltest::EnvGuard two("TIDELINK_COM_PORTS", list.c_str());
    ASSERT_TRUE(hub->Open("None", "", 0));
    EXPECT_TRUE(hub->IsLinkOpen());
    hub->Close(2000);
  }

  // The frame thread survived the closes: traffic flows after a reopen.
  tmp.write("Passthru.ini", "[USBSER]\nserialport=VID-303A_PID-1001\n");
  ASSERT_TRUE(hub->Open("None", "", 0));
  Consumer can(5);
  HubEnds hubEnds{hub};
  hub->RegisterListener(kDev, 5, &can.ev);
  emu.Send(CanFrames(1));
  EXPECT_TRUE(can.WaitFor(*hub, 1, testsupport::kHangMs));
}

TEST_F(HubOnPty, DamagedAndMisalignedInputNeverStopsLaterTraffic) {
  OpenHub();
  Consumer can(5);
  HubEnds hubEnds{hub};
  hub->RegisterListener(kDev, 5, &can.ev);
  const Message second = CanFrames(testsupport::kSecondMarker);
  for (const auto& c : testsupport::LinkDamageCases()) {
    can.got.clear();
    ASSERT_TRUE(emu.Inject(c.damage, CanFrames(testsupport::kDamagedMarker), second)) << c.name;
    ASSERT_TRUE(emu.Send(CanFrames(testsupport::kGoodMarker))) << c.name;
    ASSERT_TRUE(can.WaitFor(*hub, c.expect.size(), testsupport::kHangMs)) << c.name;
    // Nothing more comes: no message was made up from the damaged bytes.
    EXPECT_FALSE(can.WaitFor(*hub, c.expect.size() + 1, 50)) << c.name;
    EXPECT_EQ(c.expect, can.Markers()) << c.name;
  }
}

TEST_F(HubOnPty, ResynchronisesAfterOpeningOrFlushingMidFrame) {
  OpenHub();
  Consumer can(5);
  HubEnds hubEnds{hub};
  hub->RegisterListener(kDev, 5, &can.ev);
  // Markers on channel 6 tell that bytes sent with them were taken: a
  // marker frame written in one write with a frame's head (decoded in one
  // read), or a marker message in one frame with a message's first half
  // (parsed in one go, under the hub's lock that Flush takes too).
  Consumer mark(6);
  HubEnds markEnds{hub};
  hub->RegisterListener(kDev, 6, &mark.ev);
  size_t marks = 0;
  auto markerThen = [&](const Bytes& bytes) {
    Bytes out = tlemu::SlipEncode(tlemu::Serialize(CanFrames(0xA0 + uint8_t(marks), 6)));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  auto markerWithMessageHead = [&](const Bytes& head) {
    Bytes both = tlemu::Serialize(CanFrames(0xA0 + uint8_t(marks), 6));
    both.insert(both.end(), head.begin(), head.end());
    return tlemu::SlipEncode(both);
  };
  auto waitMarker = [&] { return mark.WaitFor(*hub, ++marks, testsupport::kHangMs); };
  Bytes raw = tlemu::Serialize(CanFrames(0x01));
  Bytes half(raw.begin(), raw.begin() + 30);
  Bytes rest(raw.begin() + 30, raw.end());

  // The tail of a frame that began before the link was open.
  Bytes tail = tlemu::SlipEncode(rest);
  tail.erase(tail.begin());  // no opening END
  emu.SendRaw(tail);
  emu.Send(CanFrames(0x02));
  ASSERT_TRUE(can.WaitFor(*hub, 1, testsupport::kHangMs));
  EXPECT_EQ(std::vector<uint8_t>{0x02}, can.Markers());

  // A flush that cuts a frame in the decoder.
  Bytes head = tlemu::SlipEncode(half);
  head.pop_back();  // no closing END yet
  emu.SendRaw(markerThen(head));
  ASSERT_TRUE(waitMarker());
  hub->Flush();
  Bytes end = tlemu::SlipEncode(rest);
  end.erase(end.begin());
  emu.SendRaw(end);
  emu.Send(CanFrames(0x03));
  ASSERT_TRUE(can.WaitFor(*hub, 2, testsupport::kHangMs));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03}), can.Markers());

  // A flush that cuts a message in the parser (its first half came as a frame of its own).
  emu.SendRaw(markerWithMessageHead(half));
  ASSERT_TRUE(waitMarker());
  hub->Flush();
  emu.Send(CanFrames(0x04));
  ASSERT_TRUE(can.WaitFor(*hub, 3, testsupport::kHangMs));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03, 0x04}), can.Markers());

  // A link closed in the middle of a frame; the next link starts clean.
  emu.SendRaw(markerThen(head));
  ASSERT_TRUE(waitMarker());
  hub->Close(2000);
  emu.ClosePty();
  std::string next = emu.StartPty();
  ASSERT_TRUE(hub->Open(next, "None", 1002));
  emu.Send(CanFrames(0x05));
  ASSERT_TRUE(can.WaitFor(*hub, 4, testsupport::kHangMs));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03, 0x04, 0x05}), can.Markers());

  // A link closed in the middle of a message; the parser of the next link
  // starts clean too. The first message on it comes in two short frames,
  // which no frame-start check could tell from the rest of the old one.
  emu.SendRaw(markerWithMessageHead(half));
  ASSERT_TRUE(waitMarker());
  hub->Close(2000);
  ASSERT_TRUE(hub->Open(next, "None", 1002));
  ASSERT_TRUE(emu.Inject(tlemu::Damage::SplitOverTwoFrames, CanFrames(0x06)));
  ASSERT_TRUE(can.WaitFor(*hub, 5, testsupport::kHangMs));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03, 0x04, 0x05, 0x06}), can.Markers());
}

// Frames that the reader decoded but the hub has not parsed yet are input
// as much as the bytes in the driver: a purge discards them too.
TEST(SerialLink, PurgeDiscardsFramesNotYetTaken) {
  tlemu::Emulator emu;
  std::string path = emu.StartPty();
  ASSERT_FALSE(path.empty());
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CSerialPort port(nullptr, nullptr, &ev);
  ASSERT_TRUE(port.Open(path, 921600, 2, 8, 0, 0));
  emu.SendRaw(Bytes{0xC0, 0x11, 0xC0, 0xC0, 0x22, 0xC0});
  // One write, one read: the reader sets the event once it decoded both.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ev, testsupport::kHangMs));
  port.Purge(0);
  SlipFrame f;
  EXPECT_EQ(0u, port.PopFrames(f));
  emu.SendRaw(Bytes{0xC0, 0x33, 0xC0});
  ASSERT_TRUE(WaitUntil([&] { return port.PopFrames(f) == 1; }, 2000));
  EXPECT_EQ(Bytes({0x33}), f);
  port.Close();
  CloseHandle(ev);
}

TEST_F(HubOnPty, DeadPortFailsFastWithoutSpinningOrHanging) {
  OpenHub();
  emu.ClosePty();
  ASSERT_TRUE(WaitUntil([&] { return !hub->IsLinkOpen(); }, 3000));
  uint8_t b[4] = {1, 2, 3, 4};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub->SendCommand(1000, 0x1003, 0, 5, 4, b));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Slack(std::chrono::milliseconds(100)));  // fails fast: load-scaled bound

  // Idle with a dead port: the reader has ended, the frame thread only
  // wakes every 25 ms.
  double cpu0 = tltest::ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the idle time whose CPU use is measured
  EXPECT_LT(tltest::ProcessCpuMs() - cpu0, 150.0);

  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub->Close(2000));
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Slack(std::chrono::milliseconds(1000)));  // not the 2 s: load-scaled bound
}

// The adapter stops reading (a pseudo-terminal whose other side nobody
// reads): a sender gets stuck in its write, holding the send lock. Asking
// whether the link is open answers at once, and Close returns within 100 ms,
// taking the stuck send with it.
TEST(HubStuckPeer, CloseAndIsLinkOpenNeverWaitOnAStuckSerialWrite) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string slave = ptsname(master);
  CUSBTin hub;
  ASSERT_TRUE(hub.Open(slave, "None", 1002));
  std::atomic<bool> run{true}, inSend{false};
  std::atomic<uint64_t> done{0};
  std::thread sender([&] {
    std::vector<uint8_t> p(4000, 0x5A);
    while (run) {
      inSend = true;
      if (!hub.SendCommand(0, 0x2014, 0, 5, static_cast<uint32_t>(p.size()), p.data()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the sender's retries
      inSend = false;
      ++done;
    }
  });
  // Stuck: a send under way and none finished for 300 ms.
  uint64_t last = done;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (done != last) {
          last = done;
          since = std::chrono::steady_clock::now();
        }
        return inSend && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
      },
      20000));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub.IsLinkOpen());
  // Promptness: load-scaled bounds (tests/support/Timing.h).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Slack(std::chrono::milliseconds(100)));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub.Close(2000));
  long long closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
  EXPECT_LT(closeMs, testsupport::Slack(100));
  std::printf("serial close with a stuck peer: %lld ms\n", closeMs);
  run = false;
  t0 = std::chrono::steady_clock::now();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Slack(std::chrono::milliseconds(100)));
  EXPECT_FALSE(hub.IsLinkOpen());
  close(master);
}

TEST_F(HubOnPty, ConcurrentSendersNeverInterleaveAndKeepTheirOrder) {
  OpenHub();
  emu.SetDefaultPolicy(tlemu::ReplyPolicy::Silent());
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes p(3 + (i * 7 + t) % 60, 0xC0);  // escapes make frames of varying length
        p[0] = static_cast<uint8_t>(t);
        p[1] = static_cast<uint8_t>(i >> 8);
        p[2] = static_cast<uint8_t>(i);
        if (!hub->SendCommand(0, 0x1003, 0, 5, static_cast<uint32_t>(p.size()), p.data())) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_TRUE(emu.WaitForRecords(kThreads * kEach, testsupport::kHangMs));
  int next[kThreads] = {0};
  for (const auto& r : emu.Records()) {
    ASSERT_TRUE(r.ok) << r.problem;
    int t = r.msg.payload[0], i = (r.msg.payload[1] << 8) | r.msg.payload[2];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(next[t], i) << "thread " << t;
    next[t] = i + 1;
  }
}

// Close, reopen and destroy the hub while the adapter streams, a sender
// sends and consumers pop: every thread stops cleanly and traffic resumes
// after each reopen.
TEST_F(HubOnPty, TeardownWhileTrafficFlowsRepeated) {
  emu.SetDefaultPolicy(tlemu::ReplyPolicy::Okay("ok"));
  std::atomic<bool> pump{true};
  std::thread adapter([&] {
    uint8_t n = 0;
    while (pump) {
      emu.Send(CanFrames(n++));
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // paces the adapter's frames
    }
  });
  for (int round = 0; round < 20; ++round) {
    hub.reset(new CUSBTin);
    ASSERT_TRUE(hub->Open(path, "None", 1002));
    std::atomic<bool> run{true};
    std::atomic<uint64_t> popped{0};
    Consumer can(5), other(5);
    hub->RegisterListener(kDev, 5, &can.ev);
    hub->RegisterListener(kDev, 5, &other.ev);
    auto consume = [&](Consumer* c) {
      RoutedMessage* m = new RoutedMessage;
      while (run) {
        if (WaitForSingleObject(c->ev, 20) == WAIT_OBJECT_0) ResetEvent(c->ev);
        while (hub->PopDeviceMessage(kDev, 5, m, &c->ev)) ++popped;
      }
      delete m;
    };
    std::thread c1(consume, &can), c2(consume, &other);
    std::thread sender([&] {
      uint8_t p[8] = {0};
      while (run) {
        hub->SendCommand(0, 0x1003, 0, 5, sizeof p, p);
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // paces the sender
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return popped > 20; }, testsupport::kHangMs)) << "round " << round;
    // Close and reopen under traffic.
    hub->Close(2000);
    uint64_t before = popped;
    ASSERT_TRUE(hub->Open(path, "None", 1002));
    EXPECT_TRUE(WaitUntil([&] { return popped > before + 20; }, testsupport::kHangMs)) << "round " << round;
    hub->Flush();
    run = false;
    sender.join();
    c1.join();
    c2.join();
    hub->UnregisterListener(kDev, 5, &can.ev);
    // Destroyed with the link open and the adapter still sending.
    hub.reset();
  }
  pump = false;
  adapter.join();
}
