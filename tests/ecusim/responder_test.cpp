// The ECU-simulation channel in-process, on a recording double of the device
// link: requests through the plug-in both ways, the pace of a long request,
// the tester's block size and STmin, what it refuses, the application side,
// the trace, and shutdown while the adapter leaves an answer frame
// unanswered.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/ResponderFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- an in-process plug-in: answers from a table, records every call
std::mutex g_pluginMutex;
std::vector<Bytes> g_calls;
std::map<Bytes, Bytes> g_answers;
bool g_forced = false;       // when set, g_forcedLength is returned as it is
int32_t g_forcedLength = 0;

int32_t TL_PLUGIN_CALL TablePlugin(int32_t length, uint8_t* request, uint8_t* response) {
  std::lock_guard<std::mutex> lock(g_pluginMutex);
  const Bytes req(request, request + length);
  g_calls.push_back(req);
  if (g_forced) {
    if (g_forcedLength > 0) std::memset(response, 0x5A, static_cast<size_t>(std::min(g_forcedLength, 12288)));
    return g_forcedLength;
  }
  auto it = g_answers.find(req);
  if (it == g_answers.end()) return 0;
  std::memcpy(response, it->second.data(), it->second.size());
  return static_cast<int32_t>(it->second.size());
}

std::vector<Bytes> Calls() {
  std::lock_guard<std::mutex> lock(g_pluginMutex);
  return g_calls;
}

Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The ISO 15765-2 frames of a request of the tester's (its own codec).
std::vector<Bytes> TesterFrames(const Bytes& request) {
  std::vector<Bytes> frames;
  if (request.size() <= 7) {
    Bytes sf = {static_cast<uint8_t>(request.size())};
    sf.insert(sf.end(), request.begin(), request.end());
    frames.push_back(sf);
    return frames;
  }
  Bytes ff = {static_cast<uint8_t>(0x10 | (request.size() >> 8)), static_cast<uint8_t>(request.size())};
  ff.insert(ff.end(), request.begin(), request.begin() + 6);
  frames.push_back(ff);
  uint8_t sn = 1;
  for (size_t at = 6; at < request.size(); at += 7) {
    Bytes cf = {static_cast<uint8_t>(0x20 | sn)};
    cf.insert(cf.end(), request.begin() + at, request.begin() + std::min(at + 7, request.size()));
    frames.push_back(cf);
    sn = (sn + 1) & 0x0F;
  }
  return frames;
}

// The adapter confirms every frame and command; with failText_ set it
// refuses them with that text, while silent_ is set it answers nothing.
class ResponderTest : public testsupport::ResponderFixture {
 protected:
  void SetUp() override {
    ResponderFixture::SetUp();
    std::lock_guard<std::mutex> lock(g_pluginMutex);
    g_calls.clear();
    g_answers.clear();
    g_forced = false;
    g_forcedLength = 0;
  }
  void Reply(const DeviceRequest& r) override {
    if (silent_) return;
    if (failText_.empty()) {
      link_.Inject(5, testsupport::kTagOkay, r.command, r.argument);
    } else {
      link_.Inject(5, testsupport::kTagFail, r.command, r.argument, failText_);
    }
  }
  void Start(bool plugin = true) { StartResponder(plugin ? TablePlugin : nullptr); }
  void Answer(const Bytes& request, const Bytes& answer) {
    std::lock_guard<std::mutex> lock(g_pluginMutex);
    g_answers[request] = answer;
  }
  bool WaitCalls(size_t n, int ms = testsupport::kHangMs) {
    return testsupport::WaitUntil([&] { return Calls().size() >= n; }, ms, 1);
  }

  std::string failText_;
};

TEST_F(ResponderTest, RequestsBothWaysThroughThePlugin) {
  Start();
  // Single frame in, single frame out.
  Answer({0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 0x01});
  Bus({0x03, 0x22, 0xF1, 0x90, 0x55, 0x55, 0x55, 0x55});
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ((Bytes{0x22, 0xF1, 0x90}), Calls().at(0));
  EXPECT_EQ(0x7E8u, Frames()[0].id);
  EXPECT_EQ((Bytes{0x04, 0x62, 0xF1, 0x90, 0x01}), Frames()[0].data);

  // 20 bytes in (first frame, flow control, two consecutive frames), 100
  // bytes out (first frame, then 14 consecutive frames after 30 00 00).
  const Bytes request = Counting(20, 0x30);
  const Bytes answer = Counting(100, 0x80);
  Answer(request, answer);
  const std::vector<Bytes> in = TesterFrames(request);
  Bus(in[0]);
  ASSERT_TRUE(WaitFrames(2));
  EXPECT_EQ((Bytes{0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Frames()[1].data);
  Bus(in[1]);
  Bus(in[2]);
  ASSERT_TRUE(WaitFrames(3));
  EXPECT_EQ(request, Calls().at(1));
  EXPECT_EQ((Bytes{0x10, 0x64, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85}), Frames()[2].data);
  Bus({0x30, 0x00, 0x00});
  ASSERT_TRUE(WaitFrames(17));
  const std::vector<Sent> out = Frames();
  Bytes joined(out[2].data.begin() + 2, out[2].data.end());
  for (size_t i = 3; i < 17; ++i) {
    EXPECT_EQ(0x21 + (i - 3), out[i].data[0]);
    joined.insert(joined.end(), out[i].data.begin() + 1, out[i].data.end());
  }
  EXPECT_EQ(answer, joined);
  EXPECT_EQ(4u, out[16].data.size());  // 0x2E and the last three bytes
}

TEST_F(ResponderTest, ALongRequestIsWorkedOffAtOnce) {
  Start();
  const Bytes request = Counting(4095, 7);
  Answer(request, {0x7E, 0x00});
  const std::vector<Bytes> in = TesterFrames(request);
  ASSERT_EQ(586u, in.size());
  const auto start = Clock::now();
  Bus(in[0]);
  ASSERT_TRUE(WaitFrames(1));
  for (size_t i = 1; i < in.size(); ++i) Bus(in[i]);
  ASSERT_TRUE(WaitFrames(2, testsupport::kHangMs));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, testsupport::Slack(500) / 1000.0);  // at once: load-scaled bound
  RecordProperty("request_4095_ms", static_cast<int>(seconds * 1000));
  ASSERT_EQ(1u, Calls().size());
  EXPECT_EQ(request, Calls()[0]);
  EXPECT_EQ((Bytes{0x02, 0x7E, 0x00}), Frames()[1].data);
}

TEST_F(ResponderTest, BlockSizeAndSeparationTimeOfTheTester) {
  Start();
  Answer({0x22, 0x01, 0x02}, Counting(100));
  Bus({0x03, 0x22, 0x01, 0x02});
  ASSERT_TRUE(WaitFrames(1));
  Bus({0x30, 0x05, 0x14});  // 5 frames, 20 ms apart
  ASSERT_TRUE(WaitFrames(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // bounds the look for a frame beyond the block
  std::vector<Sent> out = Frames();
  ASSERT_EQ(6u, out.size()) << "more than the block size before the next flow control";
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_GE(out[i].when - out[i - 1].when, std::chrono::milliseconds(19)) << i;
  }
  Bus({0x30, 0x00, 0x00});
  ASSERT_TRUE(WaitFrames(15));
  out = Frames();
  EXPECT_EQ(0x2E, out.back().data[0]);
  // The last STmin is echoed in the next flow control the responder sends.
  Bus({0x10, 0x10, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(WaitFrames(16));
  EXPECT_EQ((Bytes{0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Frames().back().data);
}

TEST_F(ResponderTest, WhatItRefuses) {
  Start();
  Answer({0x3E, 0x00}, {0x7E, 0x00});
  // Other identifiers, broken 0x1007 payloads, a wrong sequence number.
  Bus({0x02, 0x3E, 0x00}, 0x7E1);
  Bus({0x02, 0x3E, 0x00}, 0x18DA10F1);
  link_.Inject(5, testsupport::kTagWrte, 0x1007, 0, std::string("\x00\x00\x07", 3));
  link_.Inject(5, testsupport::kTagWrte, 0x1007, 0, FramePayload(0x7E0, Counting(9)));
  Bus({0x10, 0x0A, 0x3E, 0x00, 1, 2, 3, 4});
  ASSERT_TRUE(WaitFrames(1));  // its flow control
  Bus({0x22, 5, 6, 7, 8});
  Bus({0x21, 5, 6, 7, 8});
  // Then a good request still gets through, on the functional identifier.
  Bus({0x02, 0x3E, 0x00}, 0x7DF);
  // Frames are handled in order: the input before it has been handled.
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_EQ((std::vector<Bytes>{{0x3E, 0x00}}), Calls());

  // Answers of the plug-in that cannot be sent are dropped.
  const int32_t lengths[] = {-1, 0, 4096, 12288};
  for (int32_t n : lengths) {
    {
      std::lock_guard<std::mutex> lock(g_pluginMutex);
      g_forced = true;
      g_forcedLength = n;
    }
    const size_t before = Frames().size();
    const size_t calls = Calls().size();
    Bus({0x02, 0x3E, 0x00});
    ASSERT_TRUE(WaitCalls(calls + 1));
    // A marker: a request answered as usual, handled after the one above;
    // its answer is the only frame sent since.
    {
      std::lock_guard<std::mutex> lock(g_pluginMutex);
      g_forced = false;
    }
    Bus({0x02, 0x3E, 0x00});
    ASSERT_TRUE(WaitFrames(before + 1));
    const std::vector<Sent> sent = Frames();
    EXPECT_EQ(before + 1, sent.size()) << n;
    EXPECT_EQ((Bytes{0x02, 0x7E, 0x00}), sent.back().data) << n;
  }
  {
    std::lock_guard<std::mutex> lock(g_pluginMutex);
    g_forced = true;
    g_forcedLength = 4095;
  }
  const size_t before = Frames().size();
  Bus({0x02, 0x3E, 0x00});
  ASSERT_TRUE(WaitFrames(before + 1));
  EXPECT_EQ(0x1F, Frames().back().data[0]);
  EXPECT_EQ(0xFF, Frames().back().data[1]);
}

TEST_F(ResponderTest, WithoutThePluginRequestsGetNoAnswer) {
  Start(false);
  EXPECT_FALSE(responder_->HasPlugin());
  Bus({0x03, 0x22, 0xF1, 0x90});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return responder_->FramesReceived() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bounds the look for an answer
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(1u, responder_->FramesReceived());
  // Raw writes and DID reads still work.
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 5;
  m.DataSize = 6;
  m.Data[2] = 0x07;
  m.Data[3] = 0xE8;
  m.Data[4] = 0x01;
  m.Data[5] = 0x02;
  DWORD accepted = 0;
  // The adapter answers: the call returns on its answer (the wait's limit
  // only ends a hung test).
  EXPECT_EQ(STATUS_NOERROR, responder_->SendpassthruMsg(&m, 1, testsupport::kHangMs, &accepted));
  EXPECT_EQ(1ul, accepted);
  ASSERT_EQ(1u, Frames().size());
  EXPECT_EQ((Bytes{0x01, 0x02}), Frames()[0].data);
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 0x22;
  m.TxFlags = 0xF40D;
  DWORD requested = 1, count = 99;
  EXPECT_EQ(STATUS_NOERROR, responder_->ReceivepassthruMsg(&m, &requested, &count, 0));
  EXPECT_EQ(1ul, count);
  EXPECT_EQ(1ul, m.DataSize);
  EXPECT_EQ(0x55, m.Data[0]);
  m.TxFlags = 0x1234;
  count = 99;
  EXPECT_EQ(ERR_NOT_SUPPORTED, responder_->ReceivepassthruMsg(&m, &requested, &count, 0));
  EXPECT_EQ(0ul, count);
}

TEST_F(ResponderTest, ApplicationSide) {
  Start();
  EXPECT_EQ(STATUS_NOERROR, responder_->PassThruConnect(500000, 0x800, 41, 42));
  std::vector<DeviceRequest> sent = link_.Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0x1000u, sent[0].command);
  EXPECT_EQ(5u, sent[0].address);
  EXPECT_EQ(std::string("\x00\x00\x00\x00\x20\xA1\x07\x00\x00\x08\x00\x00", 12), sent[0].payload);
  EXPECT_EQ(0x1001u, sent[1].command);
  EXPECT_TRUE(sent[1].payload.empty());

  // A refused frame: 7 and the adapter's text for PassThruGetLastError.
  failText_ = "Bus off";
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 5;
  m.DataSize = 5;
  m.Data[4] = 0xAA;
  DWORD accepted = 0;
  EXPECT_EQ(ERR_FAILED, responder_->SendpassthruMsg(&m, 1, testsupport::kHangMs, &accepted));
  EXPECT_EQ(0ul, accepted);
  std::string text;
  EXPECT_TRUE(responder_->GetLastError(text));
  EXPECT_EQ("Bus off", text);
  // Bad sizes never reach the adapter.
  const size_t before = link_.SentCount();
  m.DataSize = 3;
  EXPECT_EQ(ERR_INVALID_MSG, responder_->SendpassthruMsg(&m, 1, 100, &accepted));
  m.DataSize = 13;
  EXPECT_EQ(ERR_INVALID_MSG, responder_->SendpassthruMsg(&m, 1, 100, &accepted));
  EXPECT_EQ(before, link_.SentCount());
  // A dead link is a failure, not a success.
  failText_.clear();
  link_.SetUp(false);
  m.DataSize = 5;
  EXPECT_NE(STATUS_NOERROR, responder_->SendpassthruMsg(&m, 1, 100, &accepted));
  // No reply in time: 9.
  link_.SetUp(true);
  silent_ = true;
  EXPECT_EQ(ERR_TIMEOUT, responder_->SendpassthruMsg(&m, 1, 50, &accepted));
}

std::mutex g_traceMutex;
std::vector<std::string> g_trace;
void TraceSink(const char* text) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_trace.push_back(text);
}

TEST_F(ResponderTest, TraceGoesToTheDebugOutputOnly) {
  plat::SetDebugOutputSink(TraceSink);
  Start();
  Bus({0x03, 0x22, 0xF1, 0x90});
  ASSERT_TRUE(WaitCalls(1));
  plat::SetDebugOutputSink(nullptr);
  std::lock_guard<std::mutex> lock(g_traceMutex);
  ASSERT_EQ(1u, g_trace.size());
  const std::string& line = g_trace[0];
  EXPECT_EQ(0u, line.find("\r\nRxFrame(1)->t000007E0,4,"));
  EXPECT_EQ(line.size() - 11, line.find(",0322F190\r\n")) << line;
  CanFrameRecord f;
  f.flags = 1;
  f.id = 0x18DA10F1;
  f.dlc = 2;
  f.data[0] = 0xAB;
  f.data[1] = 0x01;
  EXPECT_EQ("\r\nRxFrame(7)->T18DA10F1,2,1234,AB01\r\n", CISO15765Process::FormatTrace(7, f, 1234));
}

TEST_F(ResponderTest, ShutdownWhileAnAnswerFrameIsUnanswered) {
  Start();
  silent_ = true;  // the adapter never confirms: the frame waits up to 30 s
  Answer({0x22, 0x01, 0x02}, Counting(50));
  Bus({0x03, 0x22, 0x01, 0x02});
  ASSERT_TRUE(WaitFrames(1));
  // Frames keep arriving meanwhile.
  for (int i = 0; i < 50; ++i) Bus({0x02, 0x3E, 0x00});
  const auto start = Clock::now();
  responder_->Shutdown();
  EXPECT_LT(Clock::now() - start, testsupport::Slack(std::chrono::milliseconds(1000)));  // not the 30 s: load-scaled bound
  // Later calls do not touch the link.
  const size_t before = link_.SentCount();
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = 5;
  m.DataSize = 5;
  DWORD accepted = 0;
  EXPECT_NE(STATUS_NOERROR, responder_->SendpassthruMsg(&m, 1, 100, &accepted));
  EXPECT_EQ(before, link_.SentCount());
  responder_->Shutdown();
  responder_.reset();
}

}  // namespace
