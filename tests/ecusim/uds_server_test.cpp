// The built-in UDS server with the simulated ECU: the request/response
// table, state that lasts from one request to the next (transfer, security,
// session with its S3 time-out), misuse, and the frame layer in front of it.
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/TestSupport.h"
#include "ecusim/Iso15765.h"
#include "ecusim/SimDidTable.h"
#include "ecusim/SimEcu.h"
#include "src/iso_14229_server/UdsServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The server reads time only through ctx_->now, which points here, so tests move time by adding to
// g_now. It is never reset, so each test relies only on differences.
uint64_t g_now = 1000000;
uint64_t TestClock() { return g_now; }

// Seventeen bytes. The answers to DIDs F190 and F195 are 62 F1 and the DID, followed by these
// bytes.
const Bytes kVin = {'W', '0', 'L', '0', '0', '0', '0', '4', '3', 'M', 'B', '5', '4', '1', '3', '2', '6'};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UdsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIDELINK_HOST_DIR", dir_.path().c_str(), 1);
    setenv("TIDELINK_REGISTRY", dir_.file("registry.reg").c_str(), 1);
    // Released here and again in TearDown, so a table left by an earlier test is not reused.
    SimDidTable::ReleaseInstance();
    ctx_.reset(new UdsServerContext());
    ctx_->now = TestClock;
    UdsServerInit(ctx_.get(), SimEcuEventHandler);
  }
  void TearDown() override { SimDidTable::ReleaseInstance(); }
  // Returns the bytes from send up to sendLength. The return code of UdsServerDispatch is ignored
  // here and checked in the misuse test.
  Bytes Ask(const Bytes& request) {
    UdsServerDispatch(ctx_.get(), request.data(), request.size());
    return Bytes(ctx_->send, ctx_->send + ctx_->sendLength);
  }
  testsupport::TempDir dir_;
  std::unique_ptr<UdsServerContext> ctx_;
};

// Rows run in order on one context. 34 00 44 00 00 is refused with 0x13 because format 0x44 needs
// four address bytes and four size bytes, 11 bytes in all. The last row asks for 0x100 bytes at
// 0x1000 and is accepted.
TEST_F(UdsServerTest, RequestResponseTable) {
  const struct {
    Bytes request, response;
  } cases[] = {
      {{0x10, 0x03}, {0x50, 0x03, 0x00, 0x96, 0x00, 0x96}},
      {{0x10, 0x01}, {0x50, 0x01, 0x00, 0x96, 0x00, 0x96}},
      {{0x10, 0x05}, {0x7F, 0x10, 0x31}},
      {{0x10}, {0x7F, 0x10, 0x13}},
      {{0x22, 0xF1, 0x90}, Cat({0x62, 0xF1, 0x90}, kVin)},
      {{0x22, 0xF1, 0x90, 0xF4, 0x0D}, Cat(Cat({0x62, 0xF1, 0x90}, kVin), {0xF4, 0x0D, 0x55})},
      {{0x22, 0xF1, 0x95}, Cat({0x62, 0xF1, 0x95}, kVin)},
      {{0x22, 0x01, 0x0A}, {0x62, 0x01, 0x0A, 0xA6, 0x66, 0x07, 0x50, 0x20, 0x1A, 0x00, 0x63, 0x4A, 0x82, 0x7E}},
      {{0x22, 0x01, 0x10}, {0x62, 0x01, 0x10, 0x8C}},
      {{0x22, 0x12, 0x34}, {0x7F, 0x22, 0x31}},
      {{0x22, 0xF1}, {0x7F, 0x22, 0x13}},
      {{0x3E, 0x00}, {0x7F, 0x3E, 0x11}},
      {{0x85, 0x01}, {0x7F, 0x85, 0x11}},
      {{0x11, 0x01}, {0x51, 0x01}},
      {{0x11, 0x04}, {0x51, 0x04, 0x00}},
      {{0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF, 0x0B, 0x79, 0x11, 0x0F, 0x0A, 0x05, 0x12, 0x0F}},
      {{0x19, 0x03, 0x00}, {0x59, 0x03, 0x00}},
      {{0x19, 0x05, 0x00}, {0x7F, 0x19, 0x31}},
      {{0x19, 0x02}, {0x7F, 0x19, 0x13}},
      {{0x31, 0x01, 0x02, 0x02}, {0x71, 0x01, 0x02, 0x02, 0x00}},
      {{0x31, 0x01, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x00, 0x00, 0x00}},
      {{0x31, 0x01, 0x12, 0x34}, {0x71, 0x01, 0x12, 0x34}},
      {{0x31, 0x04, 0x02, 0x02}, {0x7F, 0x31, 0x31}},
      {{0x31, 0x01, 0x02}, {0x7F, 0x31, 0x13}},
      {{0x36, 0x01, 0xAA}, {0x7F, 0x36, 0x70}},
      {{0x34, 0x00, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0x34, 0x31}},
      {{0x34, 0x00, 0x44, 0x00, 0x00}, {0x7F, 0x34, 0x13}},
      {{0x34, 0x00}, {0x7F, 0x34, 0x13}},
      {{0x34, 0x00, 0x44, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00}, {0x74, 0x20, 0x00, 0x0F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response, Ask(c.request)) << testing::PrintToString(c.request);
  }
}

TEST_F(UdsServerTest, DownloadLastsFromRequestToRequest) {
  // Format 0x44 gives address 0x00001000 and size 0x00000010, so 16 bytes are announced.
  EXPECT_EQ((Bytes{0x74, 0x20, 0x00, 0x0F}),
            Ask({0x34, 0x00, 0x44, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10}));
  // A second request while this transfer is open is refused with 0x22, and the first transfer
  // keeps running.
  EXPECT_EQ((Bytes{0x7F, 0x34, 0x22}), Ask({0x34, 0x00, 0x11, 0x00, 0x10}));
  // Blocks 1 and 2 carry 8 and 4 bytes, 12 of the 16. Block 3 with five more bytes therefore
  // overruns.
  EXPECT_EQ((Bytes{0x76, 0x01}), Ask({0x36, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((Bytes{0x76, 0x02}), Ask({0x36, 0x02, 1, 2, 3, 4}));
  // More than announced (16 bytes): refused, and the transfer ends.
  EXPECT_EQ((Bytes{0x7F, 0x36, 0x71}), Ask({0x36, 0x03, 1, 2, 3, 4, 5}));
  EXPECT_EQ((Bytes{0x7F, 0x36, 0x70}), Ask({0x36, 0x03, 1}));
  // A wrong block counter ends it too.
  Ask({0x34, 0x00, 0x11, 0x00, 0x10});
  // Format 0x11 announces 16 bytes at address 0. The counter expected next is 1, so counter 2 is
  // refused.
  EXPECT_EQ((Bytes{0x7F, 0x36, 0x24}), Ask({0x36, 0x02, 1}));
  EXPECT_EQ((Bytes{0x7F, 0x36, 0x70}), Ask({0x36, 0x01, 1}));
  // A complete transfer and its exit.
  Ask({0x34, 0x00, 0x11, 0x00, 0x02});
  EXPECT_EQ((Bytes{0x76, 0x01}), Ask({0x36, 0x01, 0xAB, 0xCD}));
  EXPECT_EQ((Bytes{0x77}), Ask({0x37}));
  EXPECT_EQ((Bytes{0x7F, 0x36, 0x70}), Ask({0x36, 0x02, 1}));
  // Upload: the ECU's limit, uncapped.
  EXPECT_EQ((Bytes{0x75, 0x20, 0x0F, 0xFF}), Ask({0x35, 0x00, 0x11, 0x00, 0x02}));
}

TEST_F(UdsServerTest, SecurityAccessAndItsDelay) {
  EXPECT_EQ((Bytes{0x67, 0x01, simecu::kSeed[0], simecu::kSeed[1]}), Ask({0x27, 0x01}));
  EXPECT_EQ((Bytes{0x7F, 0x27, 0x33}), Ask({0x27, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Refused key: a second of delay for every security request.
  EXPECT_EQ((Bytes{0x7F, 0x27, 0x37}), Ask({0x27, 0x01}));
  // Adding 1000 lets the delay run out, so the seed is served again.
  g_now += 1000;
  EXPECT_EQ((Bytes{0x67, 0x01, simecu::kSeed[0], simecu::kSeed[1]}), Ask({0x27, 0x01}));
  Bytes key = {0x27, 0x02};
  key.insert(key.end(), simecu::kKey, simecu::kKey + 8);
  EXPECT_EQ((Bytes{0x67, 0x02}), Ask(key));
  // Unlocked: the seed is zero.
  EXPECT_EQ((Bytes{0x67, 0x01, 0x00, 0x00}), Ask({0x27, 0x01}));
}

TEST_F(UdsServerTest, SessionStateEndsWithTheS3TimeOut) {
  Ask({0x10, 0x03});
  Ask({0x27, 0x01});
  Bytes key = {0x27, 0x02};
  key.insert(key.end(), simecu::kKey, simecu::kKey + 8);
  ASSERT_EQ((Bytes{0x67, 0x02}), Ask(key));
  // Requests within S3 keep the session.
  g_now += 4000;
  EXPECT_EQ((Bytes{0x67, 0x01, 0x00, 0x00}), Ask({0x27, 0x01}));
  g_now += 4000;
  // 4000 after the last request, the field still reads 0x03.
  EXPECT_EQ(0x03, ctx_->session);
  // Silence beyond S3: back to the default session, locked.
  g_now += 5001;
  EXPECT_EQ((Bytes{0x67, 0x01, simecu::kSeed[0], simecu::kSeed[1]}), Ask({0x27, 0x01}));
  EXPECT_EQ(0x01, ctx_->session);
}

TEST_F(UdsServerTest, MisuseGivesANegativeResponse) {
  EXPECT_EQ(uds::kGeneralReject, UdsServerDispatch(nullptr, nullptr, 0));
  // With a context but no data, a three-byte reply starting with 0x7F is still written.
  EXPECT_EQ(uds::kGeneralReject, UdsServerDispatch(ctx_.get(), nullptr, 3));
  EXPECT_EQ(3u, ctx_->sendLength);
  EXPECT_EQ(0x7F, ctx_->send[0]);
  EXPECT_FALSE(UdsServerProcess(ctx_.get(), nullptr));
  uint32_t a = 0, s = 0;
  const uint8_t req[] = {0x34, 0x00, 0x11, 0x01, 0x02};
  // The third argument indexes the format byte. At index 2, 0x11 means one address byte and one
  // size byte, giving address 1 and size 2. Index 5 lies past the five bytes.
  EXPECT_EQ(uds::kGeneralReject, decodeAddressAndLength(nullptr, 5, 2, &a, &s));
  EXPECT_EQ(uds::kGeneralReject, decodeAddressAndLength(req, 5, 5, &a, &s));
  EXPECT_EQ(uds::kGeneralReject, decodeAddressAndLength(req, 5, 2, nullptr, &s));
  EXPECT_EQ(uds::kPositiveResponse, decodeAddressAndLength(req, 5, 2, &a, &s));
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, s);
  // A context without a callback answers 0x11.
  UdsServerContext bare;
  bare.now = TestClock;
  UdsServerInit(&bare, nullptr);
  const uint8_t session[] = {0x10, 0x01};
  EXPECT_EQ(uds::kServiceNotSupported, UdsServerDispatch(&bare, session, 2));
  // Data that does not fit the send buffer.
  EXPECT_EQ(uds::kGeneralReject, UdsServerAppend(nullptr, session, 2));
  // One byte of room is left, so appending two bytes fails with kResponseTooLong.
  bare.sendLength = uds::kBufferSize - 1;
  EXPECT_EQ(uds::kResponseTooLong, UdsServerAppend(&bare, session, 2));
  // The record's answer is cut to its room.
  std::unique_ptr<UdsServerRequest> r(new UdsServerRequest());
  r->recv[0] = 0x22;
  r->recv[1] = 0xF1;
  r->recv[2] = 0x90;
  r->recvLength = 3;
  // The full answer is 3 + 17 = 20 bytes. The record keeps five of them, and processing still
  // reports success.
  r->sendSize = 5;
  EXPECT_TRUE(UdsServerProcess(ctx_.get(), r.get()));
  EXPECT_EQ(5u, r->sendLength);
}

// ------------------------------------------------------------ frame layer

class Iso15765Test : public UdsServerTest {
 protected:
  // Returns the frame's dlc data bytes after checking identifier 0x7E8, or an empty vector when
  // WaitFrame fails.
  Bytes Next(CIso15765& layer) {
    CanFrameRecord f;
    if (!layer.WaitFrame(f, 2000)) return Bytes();
    EXPECT_EQ(0x7E8u, f.id);
    return Bytes(f.data, f.data + f.dlc);
  }
  void Put(CIso15765& layer, const Bytes& data) {
    CanFrameRecord f;
    f.id = 0x7E0;
    f.dlc = static_cast<uint8_t>(data.size());
    std::memcpy(f.data, data.data(), data.size());
    layer.PutFrame(f);
  }
};

TEST_F(Iso15765Test, FramesInAnswersOutAndStateLasts) {
  CIso15765 layer;
  // The 20-byte answer (0x14) comes as a first frame with six bytes. After the host's flow control
  // 30 00 00, frames 21 and 22 follow with seven bytes each.
  Put(layer, {0x03, 0x22, 0xF1, 0x90});
  EXPECT_EQ((Bytes{0x10, 0x14, 0x62, 0xF1, 0x90, 'W', '0', 'L'}), Next(layer));
  Put(layer, {0x30, 0x00, 0x00});
  EXPECT_EQ((Bytes{0x21, '0', '0', '0', '0', '4', '3', 'M'}), Next(layer));
  EXPECT_EQ((Bytes{0x22, 'B', '5', '4', '1', '3', '2', '6'}), Next(layer));
  // A request in two frames: flow control 30 00 00 and zero bytes.
  Put(layer, {0x10, 0x0B, 0x34, 0x00, 0x44, 0x00, 0x00, 0x10});
  EXPECT_EQ((Bytes{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), Next(layer));
  Put(layer, {0x21, 0x00, 0x00, 0x00, 0x00, 0x10});
  EXPECT_EQ((Bytes{0x04, 0x74, 0x20, 0x00, 0x0F}), Next(layer));
  // The transfer opened by that request takes data.
  Put(layer, {0x04, 0x36, 0x01, 0xAA, 0xBB});
  EXPECT_EQ((Bytes{0x02, 0x76, 0x01}), Next(layer));
  Put(layer, {0x02, 0x3E, 0x00});
  EXPECT_EQ((Bytes{0x03, 0x7F, 0x3E, 0x11}), Next(layer));
}

// User plus system CPU time of the process, in seconds.
double CpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(Iso15765Test, IdleThreadSleeps) {
  CIso15765 layer;
  const double before = CpuSeconds();
  // Over this sleep the process must use under 0.1 s of CPU. The check fails if the layer's thread
  // keeps the CPU busy.
  usleep(400 * 1000);  // the idle time whose CPU use is measured
  EXPECT_LT(CpuSeconds() - before, 0.1);
  // A second Stop on a stopped layer must return normally.
  layer.Stop();
  layer.Stop();
}

}  // namespace
