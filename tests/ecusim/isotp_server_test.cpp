// ISO 15765-2 framing on the ECU's side: answers of 7, 8, 100 and 120
// bytes, the tester's flow controls (block size, STmin, wait, overflow),
// request collection with sequence checks, and the frames that are ignored.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecusim/IsoTpServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

CanFrameRecord Frame(uint32_t id, const Bytes& data) {
  CanFrameRecord f;
  f.id = id;
  f.dlc = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

Bytes Counting(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

class IsoTpTest : public ::testing::Test {
 protected:
  IsoTpTest() { Make(CIsoTpServer::Options()); }
  void Make(const CIsoTpServer::Options& o) {
    server_.reset(new CIsoTpServer(
        o,
        [this](const CanFrameRecord& f) {
          if (failAfter_ >= 0 && static_cast<int>(sent_.size()) >= failAfter_) return false;
          sent_.push_back(f);
          return true;
        },
        [this](const Bytes& r) { requests_.push_back(r); },
        [this](uint32_t us) {
          waits_.push_back(us);
          return true;
        }));
  }
  void Tester(const Bytes& data, uint32_t id = 0x7E0) { server_->OnFrame(Frame(id, data)); }
  // The frames sent, as id-less byte lists.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> out;
    for (const CanFrameRecord& f : sent_) {
      EXPECT_EQ(0x7E8u, f.id);
      out.emplace_back(f.data, f.data + f.dlc);
    }
    return out;
  }
  std::unique_ptr<CIsoTpServer> server_;
  std::vector<CanFrameRecord> sent_;
  std::vector<Bytes> requests_;
  std::vector<uint32_t> waits_;
  int failAfter_ = -1;
};

// The frames a tester expects for an answer of n bytes 1, 2, 3, ...: a
// single frame, or a first frame and (after 30 00 00) consecutive frames.
struct AnswerCase {
  size_t length;
  std::vector<Bytes> frames;
};

std::vector<AnswerCase> AnswerCases() {
  std::vector<AnswerCase> cases;
  cases.push_back({7, {{0x07, 1, 2, 3, 4, 5, 6, 7}}});
  cases.push_back({8, {{0x10, 0x08, 1, 2, 3, 4, 5, 6}, {0x21, 7, 8}}});
  // 100 bytes: 6 in the first frame, 94 in 14 consecutive frames 21..2E.
  std::vector<Bytes> hundred = {{0x10, 0x64, 1, 2, 3, 4, 5, 6}};
  uint8_t next = 7;
  for (uint8_t sn = 0x21; sn <= 0x2D; ++sn) {
    Bytes cf = {sn};
    for (int i = 0; i < 7; ++i) cf.push_back(next++);
    hundred.push_back(cf);
  }
  hundred.push_back({0x2E, 98, 99, 100});
  cases.push_back({100, hundred});
  // 120 bytes: 114 after the first frame, 17 consecutive frames, the
  // sequence byte going 21..2F, 20, 21.
  std::vector<Bytes> long120 = {{0x10, 0x78, 1, 2, 3, 4, 5, 6}};
  next = 7;
  const uint8_t sns[] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
                         0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x20};
  for (uint8_t sn : sns) {
    Bytes cf = {sn};
    for (int i = 0; i < 7; ++i) cf.push_back(next++);
    long120.push_back(cf);
  }
  long120.push_back({0x21, 119, 120});
  cases.push_back({120, long120});
  return cases;
}

TEST_F(IsoTpTest, AnswerFraming) {
  for (const AnswerCase& c : AnswerCases()) {
    sent_.clear();
    const Bytes answer = Counting(c.length);
    ASSERT_TRUE(server_->SendAnswer(answer.data(), answer.size()));
    EXPECT_EQ(c.length > 7, server_->AnswerPending());
    if (c.length > 7) {
      EXPECT_EQ(1u, sent_.size()) << "consecutive frames before the flow control";
      Tester({0x30, 0x00, 0x00});
    }
    EXPECT_EQ(c.frames, Sent()) << c.length;
    EXPECT_FALSE(server_->AnswerPending());
    EXPECT_TRUE(waits_.empty());
  }
  // Nothing for 0 or more than 4095 bytes.
  const Bytes big(4096, 0x11);
  sent_.clear();
  EXPECT_FALSE(server_->SendAnswer(big.data(), big.size()));
  EXPECT_FALSE(server_->SendAnswer(big.data(), 0));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(server_->SendAnswer(big.data(), 4095));
  EXPECT_EQ((Bytes{0x1F, 0xFF, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}), Sent()[0]);
}

TEST_F(IsoTpTest, BlockSizeAndSeparationTime) {
  const Bytes answer = Counting(100);
  ASSERT_TRUE(server_->SendAnswer(answer.data(), answer.size()));
  // Block size 5, STmin 10 ms: five frames, 10 ms apart, then a pause.
  Tester({0x30, 0x05, 0x0A, 0, 0, 0, 0, 0});
  EXPECT_EQ(6u, sent_.size());
  EXPECT_EQ((std::vector<uint32_t>{10000, 10000, 10000, 10000}), waits_);
  EXPECT_TRUE(server_->AnswerPending());
  // Wait and overflow: nothing; the answer stays pending.
  Tester({0x31, 0x00, 0x00});
  Tester({0x32, 0x00, 0x00});
  EXPECT_EQ(6u, sent_.size());
  // The next flow control: block size 4, STmin 0xF3 (300 microseconds).
  waits_.clear();
  Tester({0x30, 0x04, 0xF3});
  EXPECT_EQ(10u, sent_.size());
  EXPECT_EQ((std::vector<uint32_t>{300, 300, 300}), waits_);
  Tester({0x30, 0x00, 0x00});
  EXPECT_EQ(15u, sent_.size());
  EXPECT_FALSE(server_->AnswerPending());
  // Every consecutive frame in order with the answer's bytes.
  Bytes joined(sent_[0].data + 2, sent_[0].data + 8);
  for (size_t i = 1; i < sent_.size(); ++i) {
    EXPECT_EQ(0x20 | (i & 0x0F), sent_[i].data[0]);
    joined.insert(joined.end(), sent_[i].data + 1, sent_[i].data + sent_[i].dlc);
  }
  EXPECT_EQ(answer, joined);
  // A flow control with no answer pending changes nothing.
  Tester({0x30, 0x00, 0x00});
  EXPECT_EQ(15u, sent_.size());
}

TEST_F(IsoTpTest, FlowControlSentForAFirstFrameEchoesTheTestersStmin) {
  Tester({0x10, 0x14, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ((Bytes{0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Sent()[0]);
  const Bytes answer = Counting(20);
  server_->SendAnswer(answer.data(), answer.size());
  Tester({0x30, 0x05, 0x0A});
  Tester({0x10, 0x14, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ((Bytes{0x30, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Sent().back());
  // The two-byte frame 10 02: 50 02 <STmin> FF...; no request.
  Tester({0x10, 0x02});
  EXPECT_EQ((Bytes{0x50, 0x02, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Sent().back());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(IsoTpTest, StminValues) {
  const struct {
    uint8_t stmin;
    uint32_t us;
  } cases[] = {{0x00, 0}, {0x01, 1000}, {0x7F, 127000}, {0x80, 127000}, {0xF0, 127000},
               {0xF1, 100}, {0xF9, 900}, {0xFA, 127000}, {0xFF, 127000}};
  for (const auto& c : cases) EXPECT_EQ(c.us, CIsoTpServer::StminMicroseconds(c.stmin)) << int(c.stmin);
}

TEST_F(IsoTpTest, RequestCollection) {
  // Single frames: physical and functional identifiers only.
  Tester({0x03, 0x22, 0xF1, 0x90});
  Tester({0x02, 0x3E, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 0x7DF);
  Tester({0x02, 0x3E, 0x00}, 0x7E1);
  Tester({0x02, 0x3E, 0x00}, 0x7E8);
  ASSERT_EQ(2u, requests_.size());
  EXPECT_EQ((Bytes{0x22, 0xF1, 0x90}), requests_[0]);
  EXPECT_EQ((Bytes{0x3E, 0x00}), requests_[1]);
  requests_.clear();

  // 20 bytes: first frame and two consecutive frames.
  const Bytes twenty = Counting(20, 0x40);
  Tester({0x10, 0x14, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45});
  Tester({0x21, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C});
  Tester({0x22, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53});
  ASSERT_EQ(1u, requests_.size());
  EXPECT_EQ(twenty, requests_[0]);
  requests_.clear();

  // 4095 bytes: 585 consecutive frames, the sequence number wrapping.
  const Bytes full = Counting(4095);
  Tester({0x1F, 0xFF, full[0], full[1], full[2], full[3], full[4], full[5]});
  size_t at = 6;
  uint8_t sn = 1;
  int frames = 0;
  while (at < full.size()) {
    Bytes cf = {static_cast<uint8_t>(0x20 | sn)};
    for (int i = 0; i < 7 && at < full.size(); ++i) cf.push_back(full[at++]);
    Tester(cf);
    sn = (sn + 1) & 0x0F;
    ++frames;
  }
  EXPECT_EQ(585, frames);
  ASSERT_EQ(1u, requests_.size());
  EXPECT_EQ(full, requests_[0]);
}

TEST_F(IsoTpTest, BrokenRequestsAreAbandonedOrIgnored) {
  const struct {
    const char* what;
    std::vector<Bytes> frames;
  } cases[] = {
      {"wrong sequence number", {{0x10, 0x0A, 1, 2, 3, 4, 5, 6}, {0x22, 7, 8, 9, 10}, {0x21, 7, 8, 9, 10}}},
      {"repeated sequence number",
       {{0x10, 0x14, 1, 2, 3, 4, 5, 6}, {0x21, 1, 2, 3, 4, 5, 6, 7}, {0x21, 1, 2, 3, 4, 5, 6, 7},
        {0x22, 1, 2, 3, 4, 5, 6, 7}}},
      {"first frame announcing 7 bytes", {{0x10, 0x07, 1, 2, 3, 4, 5, 6}, {0x21, 7}}},
      {"first frame announcing 0 bytes", {{0x10, 0x00, 1, 2, 3, 4, 5, 6}, {0x21, 7}}},
      {"first frame shorter than 8 bytes", {{0x10, 0x0A, 1, 2, 3}, {0x21, 7, 8, 9, 10}}},
      {"consecutive frame without a first frame", {{0x21, 1, 2, 3}}},
      {"consecutive frame too short", {{0x10, 0x0A, 1, 2, 3, 4, 5, 6}, {0x21, 7, 8}}},
      {"PCI 0x40 and above", {{0x40, 1, 2}, {0x7F, 1}, {0xFF, 1}}},
      {"single frame length 0 or above 7", {{0x00, 1, 2}, {0x08, 1, 2, 3, 4, 5, 6, 7}, {0x0F, 1}}},
      {"single frame longer than its DLC", {{0x05, 0x22, 0xF1}}},
      {"empty frame", {{}}},
  };
  for (const auto& c : cases) {
    requests_.clear();
    for (const Bytes& f : c.frames) Tester(f);
    EXPECT_TRUE(requests_.empty()) << c.what;
    EXPECT_FALSE(server_->Collecting()) << c.what;
  }
  // A first frame announcing under 8 bytes gets no flow control either.
  sent_.clear();
  Tester({0x10, 0x07, 1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(sent_.empty());
}

TEST_F(IsoTpTest, AFrameThatCannotBeSentEndsTheAnswer) {
  const Bytes answer = Counting(30);
  ASSERT_TRUE(server_->SendAnswer(answer.data(), answer.size()));
  failAfter_ = 2;  // the first frame and one consecutive frame get through
  Tester({0x30, 0x00, 0x00});
  EXPECT_EQ(2u, sent_.size());
  EXPECT_FALSE(server_->AnswerPending());
  failAfter_ = -1;
  Tester({0x30, 0x00, 0x00});
  EXPECT_EQ(2u, sent_.size());
}

TEST_F(IsoTpTest, UdsLayerOptions) {
  CIsoTpServer::Options o;
  o.flowControlFill = 0x00;
  o.echoStmin = false;
  o.answerSessionProbe = false;
  Make(o);
  const Bytes answer = Counting(20);
  server_->SendAnswer(answer.data(), answer.size());
  Tester({0x30, 0x00, 0x0A});
  sent_.clear();
  Tester({0x10, 0x02});
  EXPECT_TRUE(sent_.empty());
  Tester({0x10, 0x14, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ((std::vector<Bytes>{{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}), Sent());
}

}  // namespace
