// The CAN channel through the exports: connect bytes per build profile,
// writes byte-exact at the adapter, received records as J2534 messages,
// the read results, filters, periodic messages, loopback, reply matching
// and the read's independence of the manager's lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "J2534Harness.h"
#include "LinkLoss.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

using Clock = std::chrono::steady_clock;

using testsupport::ElapsedMs;

uint16_t U16(const tlemu::Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const tlemu::Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

tlemu::CanFrame Frame(uint32_t id, std::vector<uint8_t> data, bool extended = false) {
  tlemu::CanFrame f;
  f.id = id;
  f.extended = extended;
  f.data = std::move(data);
  return f;
}

class CanTest : public CanChannelTest {
 protected:
  // Reads with the given count and time-out.
  long Read(std::vector<PASSTHRU_MSG>& msgs, unsigned long& num, unsigned long timeout) {
    msgs.assign(num == 0 ? 1 : num, PASSTHRU_MSG());
    return pt_.ReadMsgs(can_, msgs.data(), &num, timeout);
  }
  // Waits until the channel holds n messages (without taking them): the
  // adapter's counter, then a marker whose answer comes behind them.
  void WaitDelivered(uint64_t framesToHost) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return model_->Can().FramesSentToHost() >= framesToHost; }));
    Marker();
  }
};

// ------------------------------------------------------------ connect per profile

struct ProfileCase {
  const char* file;
  uint16_t rxPin;
  uint16_t txPin;
};

class ProfileTest : public CanTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileTest, ConnectConfiguresThePortWithTheBuildsPins) {
  const ProfileCase& p = GetParam();
  LoadLibrary(p.file);
  StartAdapter(DefaultConfig());
  OpenDevice();
  unsigned long channel = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, CAN, CAN_ID_BOTH, 250000, &channel));
  EXPECT_EQ(0xF0020005ul, channel);
  tlemu::RxRecord configure, open;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanConfigure, &configure));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanOpen, &open));
  EXPECT_LT(configure.seq, open.seq);
  EXPECT_EQ(tlemu::kTagWrte, configure.msg.tag);
  EXPECT_EQ(5u, configure.msg.address);
  EXPECT_EQ(0u, configure.msg.argument);
  const tlemu::Bytes& pl = configure.msg.payload;
  ASSERT_EQ(12u, pl.size());
  EXPECT_EQ(p.rxPin, U16(pl, 0));
  EXPECT_EQ(p.txPin, U16(pl, 2));
  EXPECT_EQ(250000u, U32(pl, 4));
  EXPECT_EQ(static_cast<uint32_t>(CAN_ID_BOTH), U32(pl, 8));
  EXPECT_EQ(5u, open.msg.address);
  EXPECT_TRUE(open.msg.payload.empty());
  const tlemu::CanPortSettings settings = model_->Can().Settings();
  EXPECT_EQ(p.rxPin, settings.rxPin);
  EXPECT_EQ(p.txPin, settings.txPin);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest,
                         ::testing::Values(ProfileCase{"libtidelink_usb_can1.so", 41, 42},
                                           ProfileCase{"libtidelink_usb_can0.so", 48, 45},
                                           ProfileCase{"libtidelink_mqtt_can1.so", 41, 42},
                                           ProfileCase{"libtidelink_mqtt_can0.so", 48, 45},
                                           ProfileCase{"libtidelink_ap_can1.so", 41, 42},
                                           ProfileCase{"libtidelink_ap_can0.so", 48, 45}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           std::string name = info.param.file + 12;  // after "libtidelink_"
                           return name.substr(0, name.find('.'));
                         });

// ------------------------------------------------------------ writes

TEST_F(CanTest, OneFrameWriteIsByteExactAtTheAdapter) {
  OpenCan();
  PASSTHRU_MSG msg = CanMsg(0x18DA10F1, {0x02, 0x10, 0x03}, CAN_29BIT_ID);
  unsigned long num = 1;
  const uint64_t after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &num, 0));
  EXPECT_EQ(1ul, num);
  tlemu::RxRecord rec;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanSend, &rec, testsupport::kHangMs, after));
  tlemu::Message expected;
  expected.tag = tlemu::kTagWrte;
  expected.command = 0x1003;
  expected.argument = 10;
  expected.address = 5;
  expected.param1 = CAN_29BIT_ID;
  expected.payload = {0x18, 0xDA, 0x10, 0xF1, 0x02, 0x10, 0x03};
  EXPECT_EQ(tlemu::Serialize(expected), rec.frame);
  ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::HostSingle, 1, testsupport::kHangMs));
  const auto frames = model_->Bus().FramesFrom(tlemu::FrameOrigin::HostSingle);
  ASSERT_EQ(1u, frames.size());
  EXPECT_TRUE(frames[0].extended);
  EXPECT_EQ(0x18DA10F1u, frames[0].id);
}

// An adapter that stops answering makes every queued frame wait out its
// reply time; writes beyond the bounded transmit queue are refused with
// ERR_BUFFER_FULL and nothing accepted, and the queue drains afterwards.
TEST_F(CanTest, WritesBeyondTheTransmitQueueAreRefusedWithBufferFull) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanSend, tlemu::ReplyPolicy::Silent());
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
  long result = STATUS_NOERROR;
  int accepted = 0;
  for (int i = 0; i < 20000 && result == STATUS_NOERROR; ++i) {
    unsigned long num = 1;
    result = pt_.WriteMsgs(can_, &msg, &num, 0);
    if (result == STATUS_NOERROR) {
      ++accepted;
    } else {
      EXPECT_EQ(0ul, num);
    }
  }
  EXPECT_EQ(ERR_BUFFER_FULL, result);
  EXPECT_GE(accepted, 8192);
  EXPECT_LT(accepted, 20000);
}

TEST_F(CanTest, SeveralMessagesGoOutAsBatchesOfAtMost4128Bytes) {
  OpenCan();
  // Three messages: one batch with three records in order.
  std::vector<PASSTHRU_MSG> three = {CanMsg(0x100, {1}), CanMsg(0x101, {1, 2, 3, 4, 5, 6, 7, 8}),
                                     CanMsg(0x102, {})};
  unsigned long num = 3;
  uint64_t after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, three.data(), &num, 0));
  EXPECT_EQ(3ul, num);
  tlemu::RxRecord rec;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanBatch, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(10u, rec.msg.argument);
  EXPECT_EQ(5u, rec.msg.address);
  std::vector<tlemu::PackedMsg> records;
  std::string problem;
  ASSERT_TRUE(tlemu::ParsePackedMsgs(rec.msg.payload, records, problem)) << problem;
  ASSERT_EQ(3u, records.size());
  size_t total = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(5u, records[i].protocol);
    EXPECT_EQ(tlemu::kKindBatch, records[i].kind);
    EXPECT_EQ(three[i].DataSize + 24, records[i].length);
    EXPECT_EQ(three[i].DataSize, records[i].dataSize);
    EXPECT_EQ(MsgData(three[i]), records[i].data);
    total += 29 + three[i].DataSize;
  }
  EXPECT_EQ(total, rec.msg.payload.size());

  // 150 messages of 12 bytes (41-byte records): 100 fit into 4128 bytes.
  std::vector<PASSTHRU_MSG> many;
  for (uint32_t i = 0; i < 150; ++i) many.push_back(CanMsg(0x200 + i, {1, 2, 3, 4, 5, 6, 7, 8}));
  num = many.size();
  after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, many.data(), &num, 0));
  EXPECT_EQ(150ul, num);
  ASSERT_TRUE(model_->Can().WaitHostFrames(3 + 150, testsupport::kHangMs));
  ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::HostBatch, 153, testsupport::kHangMs));
  std::vector<size_t> counts;
  for (const tlemu::RxRecord& r : Requests(tlemu::kCmdCanBatch)) {
    if (r.seq <= after) continue;
    EXPECT_LE(r.msg.payload.size(), 4128u);
    ASSERT_TRUE(tlemu::ParsePackedMsgs(r.msg.payload, records, problem)) << problem;
    counts.push_back(records.size());
  }
  EXPECT_EQ((std::vector<size_t>{100, 50}), counts);
  const auto frames = model_->Bus().FramesFrom(tlemu::FrameOrigin::HostBatch);
  ASSERT_EQ(153u, frames.size());
  for (uint32_t i = 0; i < 150; ++i) EXPECT_EQ(0x200 + i, frames[3 + i].id);
}

TEST_F(CanTest, InvalidSizesAreRefusedWithNothingSent) {
  OpenCan();
  const uint64_t after = LastSeq();
  PASSTHRU_MSG shortMsg = CanMsg(0x100, {});
  shortMsg.DataSize = 3;
  PASSTHRU_MSG longMsg = CanMsg(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  PASSTHRU_MSG huge = CanMsg(0x100, {1});
  huge.DataSize = 5000;
  std::vector<PASSTHRU_MSG> mixed = {CanMsg(0x100, {1}), longMsg};
  struct Case {
    PASSTHRU_MSG* msgs;
    unsigned long num;
  } cases[] = {{&shortMsg, 1}, {&longMsg, 1}, {&huge, 1}, {mixed.data(), 2}, {mixed.data(), 0}};
  for (const Case& c : cases) {
    unsigned long num = c.num;
    EXPECT_EQ(ERR_INVALID_MSG, pt_.WriteMsgs(can_, c.msgs, &num, 0));
    EXPECT_EQ(0ul, num);
  }
  EXPECT_EQ(after, SeqBefore(Marker()));
}

// ------------------------------------------------------------ reception

TEST_F(CanTest, ReceivedRecordsBecomeJ2534Messages) {
  OpenCan();
  tlemu::Bytes payload;
  auto add = [&](const tlemu::Bytes& r) { payload.insert(payload.end(), r.begin(), r.end()); };
  add(tlemu::RawRxRecord(1, 0x18DAF110, 3, {0x02, 0x10, 0x03}));
  add(tlemu::RawRxRecord(0, 0x7E8, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
  add(tlemu::RawRxRecord(0, 0x123, 15, {9, 9, 9, 9, 9, 9, 9, 9}));  // length cut to 8
  payload.insert(payload.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});  // partial record: dropped
  ASSERT_TRUE(model_->Can().SendRawRecords(payload, 0x20));

  std::vector<PASSTHRU_MSG> msgs;
  unsigned long num = 5;
  EXPECT_EQ(ERR_TIMEOUT, Read(msgs, num, 300));
  ASSERT_EQ(3ul, num);
  const std::vector<uint8_t> expected[3] = {
      {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03},
      {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x00, 0x00, 0x01, 0x23, 9, 9, 9, 9, 9, 9, 9, 9}};
  const unsigned long status[3] = {0x20 | CAN_29BIT_ID, 0x20, 0x20};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<unsigned long>(CAN), msgs[i].ProtocolID);
    EXPECT_EQ(status[i], msgs[i].RxStatus);
    EXPECT_EQ(0ul, msgs[i].TxFlags);
    EXPECT_EQ(expected[i].size(), msgs[i].DataSize);
    EXPECT_EQ(0ul, msgs[i].ExtraDataIndex);
    EXPECT_EQ(expected[i], MsgData(msgs[i]));
    EXPECT_EQ(0, msgs[i].Data[msgs[i].DataSize]);
  }
  EXPECT_NE(0ul, msgs[0].Timestamp);
}

struct ReadCase {
  const char* label;
  int queued;          // frames present before the read
  int arriving;        // frames sent 150 ms into the read
  unsigned long asked;
  unsigned long timeoutMs;
  long expected;
  unsigned long delivered;
  long minMs, maxMs;   // how long the read may take
};

class ReadTest : public CanTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, ResultCountAndDuration) {
  const ReadCase& c = GetParam();
  OpenCan();
  std::vector<tlemu::CanFrame> before, later;
  for (int i = 0; i < c.queued; ++i) before.push_back(Frame(0x300 + i, {static_cast<uint8_t>(i)}));
  for (int i = 0; i < c.arriving; ++i) later.push_back(Frame(0x400 + i, {static_cast<uint8_t>(i)}));
  if (!before.empty()) {
    ASSERT_TRUE(model_->Can().SendFramesToHost(before));
    WaitDelivered(before.size());
  }
  std::thread sender;
  if (!later.empty()) {
    sender = std::thread([&] {
      Sleep(150);  // paces the sender: these frames come while the read waits
      model_->Can().SendFramesToHost(later);
    });
  }
  std::vector<PASSTHRU_MSG> msgs;
  unsigned long num = c.asked;
  const auto start = Clock::now();
  const long r = Read(msgs, num, c.timeoutMs);
  const long took = ElapsedMs(start);
  if (sender.joinable()) sender.join();
  EXPECT_EQ(c.expected, r);
  EXPECT_EQ(c.delivered, num);
  EXPECT_GE(took, c.minMs);
  EXPECT_LE(took, testsupport::Slack(c.maxMs));  // lower bound exact, upper load-scaled
  // Delivered messages come oldest first.
  for (unsigned long i = 0; i < num; ++i) {
    const uint32_t id = i < before.size() ? 0x300 + i : 0x400 + (i - before.size());
    EXPECT_EQ(id, (static_cast<uint32_t>(msgs[i].Data[2]) << 8) | msgs[i].Data[3]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadTest,
    ::testing::Values(
        ReadCase{"EnoughQueued", 5, 0, 5, 1000, STATUS_NOERROR, 5, 0, 300},
        ReadCase{"MoreQueuedThanAsked", 3, 0, 1, 0, STATUS_NOERROR, 1, 0, 300},
        ReadCase{"EmptyTimeout0", 0, 0, 3, 0, ERR_BUFFER_EMPTY, 0, 0, 300},
        ReadCase{"FewerTimeout0", 2, 0, 5, 0, STATUS_NOERROR, 2, 0, 300},
        ReadCase{"EmptyTimesOut", 0, 0, 1, 300, ERR_TIMEOUT, 0, 280, 1500},
        ReadCase{"FewerTimesOut", 2, 0, 5, 300, ERR_TIMEOUT, 2, 280, 1500},
        ReadCase{"ArriveDuringWait", 0, 4, 4, 3000, STATUS_NOERROR, 4, 100, 1500},
        ReadCase{"CompletedDuringWait", 1, 2, 3, 3000, STATUS_NOERROR, 3, 100, 1500},
        ReadCase{"PartlyArriveThenTimeOut", 0, 2, 4, 600, ERR_TIMEOUT, 2, 550, 2000}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

TEST_F(CanTest, ClearRxBufferEmptiesTheQueue) {
  OpenCan();
  ASSERT_TRUE(model_->Can().SendFramesToHost({Frame(0x1, {1}), Frame(0x2, {2})}));
  WaitDelivered(2);
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(can_, CLEAR_RX_BUFFER, nullptr, nullptr));
  std::vector<PASSTHRU_MSG> msgs;
  unsigned long num = 2;
  EXPECT_EQ(ERR_BUFFER_EMPTY, Read(msgs, num, 0));
  EXPECT_EQ(0ul, num);
}

// ------------------------------------------------------------ filters

TEST_F(CanTest, PassAndFlowControlFiltersReachTheAdapterAndFilterFrames) {
  OpenCan();
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {});
  PASSTHRU_MSG pattern = CanMsg(0x7E8, {});
  unsigned long filterId = 0;
  uint64_t after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  EXPECT_NE(0ul, filterId);
  EXPECT_LE(filterId, 0xFFFFul);
  tlemu::RxRecord rec;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanFilter, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(1u, rec.msg.argument);
  EXPECT_EQ(filterId, rec.msg.param1);
  std::vector<tlemu::PackedMsg> records;
  std::string problem;
  ASSERT_TRUE(tlemu::ParsePackedMsgs(rec.msg.payload, records, problem)) << problem;
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(tlemu::kKindMask, records[0].kind);
  EXPECT_EQ(tlemu::kKindPattern, records[1].kind);
  EXPECT_EQ(66u, rec.msg.payload.size());
  EXPECT_EQ(MsgData(pattern), records[1].data);

  // Once the adapter has applied it, it delivers only 7E8.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !model_->Can().Filters().empty(); }));
  ASSERT_EQ(1u, model_->Can().Filters().size());
  model_->Can().InjectFrames({Frame(0x7E0, {1}), Frame(0x7E8, {2}), Frame(0x7DF, {3})});
  std::vector<PASSTHRU_MSG> msgs;
  unsigned long num = 3;
  EXPECT_EQ(ERR_TIMEOUT, Read(msgs, num, 300));
  ASSERT_EQ(1ul, num);
  EXPECT_EQ(0xE8, msgs[0].Data[3]);

  // A flow-control filter: three 33-byte records.
  PASSTHRU_MSG flow = CanMsg(0x7E0, {});
  unsigned long flowId = 0;
  after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR,
            pt_.StartMsgFilter(can_, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &flowId));
  EXPECT_NE(0ul, flowId);
  EXPECT_NE(filterId, flowId);
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanFilter, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(3u, rec.msg.argument);
  ASSERT_TRUE(tlemu::ParsePackedMsgs(rec.msg.payload, records, problem)) << problem;
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(99u, rec.msg.payload.size());
  EXPECT_EQ(tlemu::kKindFlowControl, records[2].kind);

  // Removing: 0x2015 with the id as argument.
  after = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can_, filterId));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanFilterRemove, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(filterId, rec.msg.argument);
  // An id that is not live: nothing sent.
  after = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can_, filterId));
  const uint64_t marker = Marker();
  EXPECT_EQ(after, SeqBefore(marker));
  after = marker;

  // BLOCK filters are not supported; oversized filter messages are refused.
  unsigned long other = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.StartMsgFilter(can_, BLOCK_FILTER, &mask, &pattern, nullptr, &other));
  PASSTHRU_MSG big = CanMsg(0x1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(ERR_INVALID_MSG, pt_.StartMsgFilter(can_, PASS_FILTER, &big, &pattern, nullptr, &other));
  EXPECT_EQ(after, SeqBefore(Marker()));
}

TEST_F(CanTest, FilterIdsAreNonZeroAndUniqueAmongLiveFilters) {
  OpenCan();
  model_->Can().SetMaxFilters(100);
  std::set<unsigned long> ids;
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {});
  for (uint32_t i = 0; i < 40; ++i) {
    PASSTHRU_MSG pattern = CanMsg(0x100 + i, {});
    unsigned long id = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &id));
    EXPECT_NE(0ul, id);
    EXPECT_TRUE(ids.insert(id).second) << "duplicate id " << id;
  }
}

class FilterDisabledTest : public CanTest {
 protected:
  void WriteRegistry() override {
    CanTest::WriteRegistry();
    RegSetDword(kLibraryKey, "Enablefilter", 0);
  }
};

// Filters off: nothing reaches the adapter, but the application gets a
// FilterID of its own (not what it left in the variable) that its stop takes.
TEST_F(FilterDisabledTest, StartMsgFilterWritesAFilterIdWithoutTraffic) {
  OpenCan();
  const uint64_t after = LastSeq();
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  unsigned long id = 0xDEADBEEF;
  EXPECT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &id));
  EXPECT_NE(0xDEADBEEFul, id) << "the FilterID was left as the application set it";
  unsigned long second = 0xDEADBEEF;
  EXPECT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &second));
  EXPECT_NE(0xDEADBEEFul, second);
  EXPECT_NE(id, second);
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can_, id));
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can_, second));
  EXPECT_EQ(after, SeqBefore(Marker()));
  // A channel that is not connected is not a success, filtering or not.
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID,
            pt_.StartMsgFilter(0xF0020006, PASS_FILTER, &mask, &pattern, nullptr, &id));
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.StopMsgFilter(0xF0020006, id));
  // Every frame still arrives.
  model_->Can().InjectFrames({Frame(0x7E0, {1}), Frame(0x7E8, {2})});
  std::vector<PASSTHRU_MSG> msgs;
  unsigned long num = 2;
  EXPECT_EQ(STATUS_NOERROR, Read(msgs, num, 1000));
  EXPECT_EQ(2ul, num);
}

// DiscoveryFrame 1 sends only 11-bit frames, 2 only 29-bit frames; the
// first message of a write decides for the whole write.
class DiscoveryFrameTest : public CanTest {
 protected:
  void WriteRegistry() override {
    CanTest::WriteRegistry();
    RegSetDword(kLibraryKey, "DiscoveryFrame", 1);
  }
};

TEST_F(DiscoveryFrameTest, OnlyElevenBitFramesAreSent) {
  OpenCan();
  PASSTHRU_MSG extended = CanMsg(0x18DA10F1, {1}, CAN_29BIT_ID);
  PASSTHRU_MSG standard = CanMsg(0x7E0, {2});
  unsigned long num = 1;
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &extended, &num, 0));
  EXPECT_EQ(1ul, num);
  num = 1;
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &standard, &num, 0));
  // The 29-bit frame was written first: had it gone out, it would be on the
  // bus before the 11-bit one.
  ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::HostSingle, 1, testsupport::kHangMs));
  const auto frames = model_->Bus().FramesFrom(tlemu::FrameOrigin::HostSingle);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0x7E0u, frames[0].id);
}

// ------------------------------------------------------------ periodic messages

TEST_F(CanTest, PeriodicMessageRepeatsUntilStopped) {
  OpenCan();
  PASSTHRU_MSG tester = CanMsg(0x7E0, {0x02, 0x3E, 0x80});
  unsigned long msgId = 0;
  const uint64_t after = LastSeq();
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &tester, &msgId, 50));
  EXPECT_NE(0ul, msgId);
  tlemu::RxRecord rec;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanPeriodicStart, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(msgId, rec.msg.argument);
  EXPECT_EQ(50u, rec.msg.param64);
  EXPECT_EQ(MsgData(tester), rec.msg.payload);
  ASSERT_TRUE(model_->Bus().WaitForFrom(tlemu::FrameOrigin::Periodic, 3, testsupport::kHangMs));

  // A second periodic message gets another identifier.
  unsigned long secondId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &tester, &secondId, 1000));
  EXPECT_NE(0ul, secondId);
  EXPECT_NE(msgId, secondId);

  EXPECT_EQ(STATUS_NOERROR, pt_.StopPeriodicMsg(can_, msgId));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanPeriodicStop, &rec, testsupport::kHangMs, after));
  EXPECT_EQ(msgId, rec.msg.argument);
  EXPECT_EQ(0u, rec.msg.param64);
  EXPECT_EQ(STATUS_NOERROR, pt_.StopPeriodicMsg(can_, secondId));
  // A copy taken just before the stop may still be on its way to the bus.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return model_->Can().PeriodicCopiesInFlight() == 0; }));
  const size_t stopped = model_->Bus().FramesFrom(tlemu::FrameOrigin::Periodic).size();
  Sleep(250);  // bounds the look for copies after the stop (five intervals)
  EXPECT_EQ(stopped, model_->Bus().FramesFrom(tlemu::FrameOrigin::Periodic).size());
  EXPECT_EQ(ERR_FAILED, pt_.StopPeriodicMsg(can_, 0));
}

TEST_F(CanTest, PeriodicFailureTextReachesGetLastError) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStart, tlemu::ReplyPolicy::Fail("bad"));
  PASSTHRU_MSG msg = CanMsg(0x7E0, {1});
  unsigned long msgId = 0x55;
  EXPECT_EQ(ERR_FAILED, pt_.StartPeriodicMsg(can_, &msg, &msgId, 100));
  EXPECT_EQ(0x55ul, msgId);
  // The channel's texts come oldest first. The replies to the connect's
  // queued commands are recorded by the transmit thread, which may do so
  // after this call's text: only the presence of the text is certain.
  std::vector<std::string> texts;
  char text[80] = {0};
  while (pt_.GetLastError(text) == STATUS_NOERROR && text[0] != '\0') {
    texts.push_back(text);
    text[0] = '\0';
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "bad"));
}

// A channel keeps only its newest 64 texts of events no call waited for
// (refusals of Timeout-0 ISO 15765 writes), given oldest first; a refusal a
// call waited for is its thread's reason alone and queues nothing.
TEST_F(CanTest, LastErrorQueueKeepsTheNewest64Texts) {
  OpenCan();
  unsigned long iso = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, ISO15765, 0, 500000, &iso));
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x3E, 0x00});
  msg.ProtocolID = ISO15765;
  unsigned long one = 1;
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStart, tlemu::ReplyPolicy::Fail("waited"));
  unsigned long msgId = 0;
  PASSTHRU_MSG periodic = CanMsg(0x7E0, {1});
  ASSERT_EQ(ERR_FAILED, pt_.StartPeriodicMsg(can_, &periodic, &msgId, 100));
  char own[80] = {0};
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(own));
  EXPECT_STREQ("waited", own);
  for (int i = 0; i < 70; ++i) {
    emu_->SetPolicy(tlemu::kCmdIsoSend, tlemu::ReplyPolicy::Fail("e" + std::to_string(i)));
    ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(iso, &msg, &one, 0));
    // Its refusal was made before the next policy is set.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Requests(tlemu::kCmdIsoSend).size() == static_cast<size_t>(i + 1); }));
  }
  AdapterMarker();
  std::vector<std::string> texts;
  char text[80] = {0};
  while (pt_.GetLastError(text) == STATUS_NOERROR && text[0] != '\0') {
    texts.push_back(text);
    text[0] = '\0';
  }
  ASSERT_EQ(64u, texts.size());
  EXPECT_EQ("e6", texts[0]);
  EXPECT_EQ("e69", texts.back());
}

// A reply that does not answer the waiting request, and one that comes
// after its waiter gave up, never end a wait.
TEST_F(CanTest, RepliesAreMatchedToTheirRequest) {
  OpenCan();
  PASSTHRU_MSG msg = CanMsg(0x7E0, {1});
  unsigned long msgId = 0;
  // Stop answered late (after the 1 s wait) with a failure, held back by the
  // adapter until the next request arrives.
  unsigned long firstId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &msg, &firstId, 1000));
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStop, tlemu::ReplyPolicy::Late(tlemu::ReplyPolicy::Fail("stale")));
  EXPECT_EQ(ERR_TIMEOUT, pt_.StopPeriodicMsg(can_, firstId));
  // The stale FAIL of 0x2013 arrives just before the answer to 0x2012.
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &msg, &msgId, 1000));
  EXPECT_NE(0ul, msgId);
  // A reply carrying another command number does not answer.
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStop,
                  tlemu::ReplyPolicy::OtherCommand(tlemu::kCmdCanPeriodicStart));
  const auto start = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, pt_.StopPeriodicMsg(can_, msgId));
  EXPECT_GE(ElapsedMs(start), 900);
  char text[80] = {0};
  while (pt_.GetLastError(text) == STATUS_NOERROR && text[0] != '\0') {
    EXPECT_STRNE("stale", text);
    text[0] = '\0';
  }
}

// ------------------------------------------------------------ ioctls on CAN

TEST_F(CanTest, LoopbackFollowsTheLoopbackParameter) {
  OpenCan();
  SCONFIG params[2] = {{DATA_RATE, 500000}, {LOOPBACK, 1}};
  SCONFIG_LIST list = {2, params};
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(can_, SET_CONFIG, &list, nullptr));
  SCONFIG query[1] = {{LOOPBACK, 99}};
  SCONFIG_LIST queryList = {1, query};
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(can_, GET_CONFIG, &queryList, nullptr));
  EXPECT_EQ(1ul, query[0].Value);

  std::vector<PASSTHRU_MSG> out = {CanMsg(0x7E0, {1, 2}), CanMsg(0x7E1, {3})};
  unsigned long num = 2;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, out.data(), &num, 0));
  std::vector<PASSTHRU_MSG> msgs;
  num = 2;
  ASSERT_EQ(STATUS_NOERROR, Read(msgs, num, 1000));
  ASSERT_EQ(2ul, num);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(static_cast<unsigned long>(TX_MSG_TYPE), msgs[i].RxStatus & TX_MSG_TYPE);
    EXPECT_EQ(MsgData(out[i]), MsgData(msgs[i]));
  }

  // A list of one parameter that switches loopback off.
  SCONFIG off[1] = {{LOOPBACK, 0}};
  SCONFIG_LIST offList = {1, off};
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(can_, SET_CONFIG, &offList, nullptr));
  num = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, out.data(), &num, 0));
  num = 1;
  EXPECT_EQ(ERR_BUFFER_EMPTY, Read(msgs, num, 0));
  SCONFIG_LIST broken = {3, nullptr};
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(can_, SET_CONFIG, &broken, nullptr));
}

// ------------------------------------------------------------ threads

TEST_F(CanTest, AWaitingReadHoldsNoLockAndEndsWithDisconnect) {
  OpenCan();
  std::atomic<long> readResult{-1};
  std::atomic<unsigned long> readCount{99};
  std::atomic<bool> readDone{false};
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = testsupport::CurrentThreadId();
    std::vector<PASSTHRU_MSG> msgs(2);
    unsigned long num = 2;
    readResult = pt_.ReadMsgs(can_, msgs.data(), &num, 3000);
    readCount = num;
    readDone = true;
  });
  // The read is waiting (a timed condition wait on its thread).
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::InTimedConditionWait(readerTid.load()); }));
  // Writes are not held up by the waiting read.
  PASSTHRU_MSG msg = CanMsg(0x7E0, {1});
  unsigned long num = 1;
  auto start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &num, 0));
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(500));  // not held up: load-scaled bound
  EXPECT_FALSE(readDone);
  // One frame arrives, then the channel is disconnected: the read ends with
  // what it has, long before its time-out.
  ASSERT_TRUE(model_->Can().SendFramesToHost({Frame(0x7E8, {7})}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return model_->Can().FramesSentToHost() >= 1; }));
  Marker();  // the frame has reached the waiting read
  start = Clock::now();
  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(can_));
  reader.join();
  EXPECT_LT(ElapsedMs(start), testsupport::Slack(1500));  // prompt end: load-scaled bound
  EXPECT_EQ(ERR_TIMEOUT, readResult.load());
  EXPECT_EQ(1ul, readCount.load());
  // The channel is gone.
  num = 1;
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.WriteMsgs(can_, &msg, &num, 0));
}

// While another thread waits 10 s for a vendor command's answer, calls on
// the CAN channel and Close do not wait behind it.
TEST_F(CanTest, NoCallWaitsBehindASlowVendorCommand) {
  enum Call { kReadQueued, kWriteWithTimeout, kClose };
  OpenCan();
  for (Call call : {kReadQueued, kWriteWithTimeout, kClose}) {
    SCOPED_TRACE(call);
    if (!open_) {
      OpenDevice();
      can_ = ConnectCan();
    }
    unsigned long adapter = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, TL_PROTOCOL_ADAPTER, 0, 0, &adapter));
    emu_->SetPolicy(READ_DEVICE_INFO, tlemu::ReplyPolicy::Silent());
    std::atomic<long> ioctlResult{-1};
    std::thread ioctl([&] {
      std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE);
      ioctlResult = pt_.Ioctl(adapter, READ_DEVICE_INFO, nullptr, out.data());
    });
    ASSERT_TRUE(WaitCommand(READ_DEVICE_INFO));
    const auto start = Clock::now();
    if (call == kReadQueued) {
      std::vector<tlemu::CanFrame> frames;
      for (int i = 0; i < 5; ++i) frames.push_back(Frame(0x7E8, {static_cast<uint8_t>(i)}));
      ASSERT_TRUE(model_->Can().SendFramesToHost(frames));
      WaitDelivered(frames.size());
      const auto readStart = Clock::now();
      std::vector<PASSTHRU_MSG> msgs;
      unsigned long num = 5;
      EXPECT_EQ(STATUS_NOERROR, Read(msgs, num, 2000));
      EXPECT_EQ(5ul, num);
      EXPECT_LT(ElapsedMs(readStart), testsupport::Slack(300));  // queued: load-scaled bound
    } else if (call == kWriteWithTimeout) {
      // A write that waits for the adapter's confirmation, with a Timeout
      // a loaded machine meets and far below the ioctl's 10 s.
      PASSTHRU_MSG msg = CanMsg(0x7E0, {1});
      unsigned long num = 1;
      EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &num, 1000));
      EXPECT_EQ(1ul, num);
      EXPECT_LT(ElapsedMs(start), testsupport::Slack(1000));  // not behind the ioctl: load-scaled bound
    } else {
      EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
      open_ = false;
      EXPECT_LT(ElapsedMs(start), testsupport::Slack(1000));  // not behind the ioctl: load-scaled bound
    }
    emu_->ClearPolicy(READ_DEVICE_INFO);
    if (call != kClose) {
      EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
      open_ = false;
    }
    ioctl.join();
    EXPECT_NE(STATUS_NOERROR, ioctlResult.load());
    EXPECT_LT(ElapsedMs(start), testsupport::Slack(2000));  // not the ioctl's 10 s: load-scaled bound
  }
}

// The adapter's port goes away: the next call says so, Close still cleans
// up and a new Open works.
TEST_F(CanTest, LostPortIsReported) {
  OpenCan();
  emu_->ClosePty();
  ASSERT_TRUE(WaitForLinkLoss(pt_, deviceId_));
  ExpectLinkLossReported(pt_, deviceId_, can_);
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
}

// The adapter hangs up: a reader of each reading channel gets what was
// queued first, then ERR_DEVICE_NOT_CONNECTED with the link's reason: at
// once with Timeout 0 or a Timeout, and a reader waiting when the link goes
// down learns it then, not at the end of its Timeout.
struct HangUpCase {
  const char* label;
  unsigned long protocol;
  unsigned long baud;
  int queued;  // CAN frames queued before the hang-up
};

class HangUpRead : public CanTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUpRead, QueuedFirstThenNotConnected) {
  const HangUpCase& c = GetParam();
  OpenQuietAdapter();
  unsigned long channel = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, c.protocol, 0, c.baud, &channel));
  if (c.protocol == CAN) {
    can_ = channel;
    std::vector<tlemu::CanFrame> frames;
    for (int i = 0; i < c.queued; ++i) frames.push_back(Frame(0x300 + i, {static_cast<uint8_t>(i)}));
    if (!frames.empty()) {
      ASSERT_TRUE(model_->Can().SendFramesToHost(frames));
      WaitDelivered(frames.size());
    }
  }
  // A reader waits (Timeout 10 s) when the link goes down.
  std::atomic<pid_t> readerTid{0};
  long waitingResult = -1;
  long waitingTook = -1;
  unsigned long waitingCount = 99;
  std::thread reader;
  if (c.queued == 0) {
    reader = std::thread([&] {
      readerTid = testsupport::CurrentThreadId();
      PASSTHRU_MSG rx;
      unsigned long num = 1;
      const auto t0 = Clock::now();
      waitingResult = pt_.ReadMsgs(channel, &rx, &num, 10000);
      waitingTook = ElapsedMs(t0);
      waitingCount = num;
    });
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return readerTid != 0 && testsupport::InTimedConditionWait(readerTid); }));
  }
  const auto lost = Clock::now();
  emu_->ClosePty();
  if (reader.joinable()) {
    reader.join();
    EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, waitingResult);
    EXPECT_EQ(0ul, waitingCount);
    // Ended by the hang-up, far from its 10 s: load-scaled bound.
    EXPECT_LT(ElapsedMs(lost), testsupport::Slack(2000)) << waitingTook;
  }
  ASSERT_TRUE(WaitForLinkLoss(pt_, deviceId_));
  // What was queued comes first, oldest first.
  if (c.queued != 0) {
    std::vector<PASSTHRU_MSG> msgs(c.queued + 2);
    unsigned long num = static_cast<unsigned long>(msgs.size());
    EXPECT_EQ(STATUS_NOERROR, pt_.ReadMsgs(channel, msgs.data(), &num, 0));
    ASSERT_EQ(static_cast<unsigned long>(c.queued), num);
    for (unsigned long i = 0; i < num; ++i) {
      EXPECT_EQ(0x300 + i, (static_cast<uint32_t>(msgs[i].Data[2]) << 8) | msgs[i].Data[3]);
    }
  }
  for (unsigned long timeoutMs : {0ul, 1000ul}) {
    SCOPED_TRACE("Timeout " + std::to_string(timeoutMs));
    PASSTHRU_MSG rx;
    unsigned long num = 1;
    const auto start = Clock::now();
    EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, pt_.ReadMsgs(channel, &rx, &num, timeoutMs));
    EXPECT_EQ(0ul, num);
    EXPECT_LT(ElapsedMs(start), testsupport::Slack(500));  // at once: load-scaled bound
    // The link's reason, as the writes give it.
    char text[120] = {0};
    ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
    EXPECT_NE(std::string::npos, std::string(text).find_first_not_of(' ')) << text;
    std::printf("[ hang-up ] %s: %s\n", c.label, text);
    EXPECT_LE(std::strlen(text), 79u);
  }
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
}

INSTANTIATE_TEST_SUITE_P(Reads, HangUpRead,
                         ::testing::Values(HangUpCase{"CanQueued", CAN, 500000, 3},
                                           HangUpCase{"CanWaiting", CAN, 500000, 0},
                                           HangUpCase{"Iso15765Waiting", ISO15765, 500000, 0},
                                           HangUpCase{"J1939Waiting", J1939_PS, 500000, 0},
                                           HangUpCase{"Iso9141Waiting", ISO9141, 10400, 0}),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) {
                           return std::string(info.param.label);
                         });

// A filter belongs to its channel: it goes with a disconnect, and its old
// FilterID reaches nothing on a new channel.
TEST_F(CanTest, FiltersGoWithTheirChannel) {
  OpenCan();
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  unsigned long filterId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  ASSERT_EQ(STATUS_NOERROR, pt_.Disconnect(can_));
  can_ = ConnectCan();
  const uint64_t after = LastSeq();
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can_, filterId));
  EXPECT_FALSE(WaitCommand(tlemu::kCmdCanFilterRemove, nullptr, 300, after));
}

// Calls for a DeviceID that is not the open device's.
TEST_F(CanTest, OtherDeviceIdsAreRefused) {
  OpenCan();
  char a[80], b[80], c[80];
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.ReadVersion(deviceId_ + 1, a, b, c));
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.SetProgrammingVoltage(deviceId_ + 1, 15, VOLTAGE_OFF));
  EXPECT_EQ(STATUS_NOERROR, pt_.ReadVersion(deviceId_, a, b, c));
  unsigned long channel = 0;
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Connect(deviceId_ + 1, CAN, 0, 500000, &channel));
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.Close(deviceId_ + 1));
  ASSERT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
  open_ = false;
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.ReadVersion(deviceId_, a, b, c));
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, pt_.SetProgrammingVoltage(deviceId_, 15, VOLTAGE_OFF));
}

// Frames accepted before Disconnect or Close reach the adapter, and
// nothing goes out after the port's close command.
TEST_F(CanTest, AcceptedFramesReachTheAdapter) {
  enum End { kDisconnect, kClose };
  OpenCan();
  for (End end : {kDisconnect, kClose}) {
    SCOPED_TRACE(end);
    if (!open_) {
      OpenDevice();
      can_ = ConnectCan();
    } else if (end == kClose) {
      can_ = ConnectCan();
    }
    ASSERT_TRUE(WaitCommand(tlemu::kCmdCanOpen));
    const uint64_t after = LastSeq();
    for (int i = 0; i < 10; ++i) {
      PASSTHRU_MSG msg = CanMsg(0x7E0, {static_cast<uint8_t>(i)});
      unsigned long num = 1;
      ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, &msg, &num, end == kClose ? 1000 : 0));
    }
    if (end == kDisconnect) {
      ASSERT_EQ(STATUS_NOERROR, pt_.Disconnect(can_));
    } else {
      ASSERT_EQ(STATUS_NOERROR, pt_.Close(deviceId_));
      open_ = false;
    }
    // After a disconnect every frame was sent before the port's close, whose
    // record ends the wait; before a Close each write waited for its answer.
    if (end == kDisconnect) {
      ASSERT_TRUE(WaitCommand(tlemu::kCmdCanClose, nullptr, testsupport::kHangMs, after));
    }
    size_t frames = 0;
    bool closed = false;
    for (const tlemu::RxRecord& r : emu_->Records()) {
      if (r.seq <= after) continue;
      if (r.msg.command == tlemu::kCmdCanSend) {
        EXPECT_FALSE(closed) << "a frame went out after the port's close";
        ++frames;
      }
      if (r.msg.command == tlemu::kCmdCanClose) closed = true;
    }
    EXPECT_EQ(10u, frames);
  }
}

// The adapter accepts a periodic message only after the library gave up:
// the library stops the message it asked for, so nothing keeps running.
TEST_F(CanTest, LateAcceptedPeriodicIsStopped) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStart,
                  tlemu::ReplyPolicy::Delayed(2500, tlemu::ReplyPolicy::Okay("")));
  const uint64_t after = LastSeq();
  PASSTHRU_MSG msg = CanMsg(0x7DF, {2, 1, 0});
  unsigned long msgId = 0;
  EXPECT_EQ(ERR_TIMEOUT, pt_.StartPeriodicMsg(can_, &msg, &msgId, 100));
  tlemu::RxRecord start, stop;
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanPeriodicStart, &start, testsupport::kHangMs, after));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanPeriodicStop, &stop, testsupport::kHangMs, after));
  EXPECT_EQ(start.msg.argument, stop.msg.argument);
  EXPECT_GT(stop.seq, start.seq);
}

// While the transmit thread waits for a batch's answer, an application
// thread starts a periodic message whose first copy reaches the adapter
// damaged: the damaged-frame report belongs to the periodic start, which
// alone is sent again and succeeds; the batch goes out once.
TEST_F(CanTest, DamagedFrameReportGoesToItsOwnRequest) {
  OpenCan();
  emu_->SetPolicy(tlemu::kCmdCanBatch, tlemu::ReplyPolicy::Delayed(300));
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStart, tlemu::ReplyPolicy::CrcErrors(1));
  const uint64_t after = LastSeq();
  std::vector<PASSTHRU_MSG> batch = {CanMsg(0x7E0, {1}), CanMsg(0x7E1, {2})};
  unsigned long num = 2;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can_, batch.data(), &num, 0));
  ASSERT_TRUE(WaitCommand(tlemu::kCmdCanBatch, nullptr, testsupport::kHangMs, after));
  PASSTHRU_MSG msg = CanMsg(0x7DF, {2, 1, 0});
  unsigned long msgId = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &msg, &msgId, 100));
  EXPECT_NE(0ul, msgId);
  // Behind the batch in the transmit queue: a batch sent again would come before it.
  Marker();
  size_t starts = 0, batches = 0;
  for (const tlemu::RxRecord& r : emu_->Records()) {
    if (r.seq <= after) continue;
    if (r.msg.command == tlemu::kCmdCanPeriodicStart) ++starts;
    if (r.msg.command == tlemu::kCmdCanBatch) ++batches;
  }
  EXPECT_EQ(2u, starts);
  EXPECT_EQ(1u, batches);
}

// The stop of periodic message A is answered late with a FAIL; the stop of
// B that follows is not answered by A's text.
TEST_F(CanTest, LateFailOfOneStopDoesNotAnswerTheNext) {
  OpenCan();
  PASSTHRU_MSG msg = CanMsg(0x7DF, {2, 1, 0});
  unsigned long a = 0, b = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &msg, &a, 100));
  ASSERT_EQ(STATUS_NOERROR, pt_.StartPeriodicMsg(can_, &msg, &b, 100));
  emu_->SetPolicy(tlemu::kCmdCanPeriodicStop, tlemu::ReplyPolicy::Late(tlemu::ReplyPolicy::Fail("not stopped")));
  EXPECT_EQ(ERR_TIMEOUT, pt_.StopPeriodicMsg(can_, a));
  emu_->ClearPolicy(tlemu::kCmdCanPeriodicStop);
  EXPECT_EQ(STATUS_NOERROR, pt_.StopPeriodicMsg(can_, b));
}

// The adapter keeps ten filters: the eleventh and twelfth are refused, and
// the application is told so.
TEST_F(CanTest, RefusedFiltersAreReported) {
  OpenCan();
  model_->Can().SetMaxFilters(10);
  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {});
  for (uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    PASSTHRU_MSG pattern = CanMsg(0x100 + i, {});
    unsigned long id = 0;
    EXPECT_EQ(i < 10 ? STATUS_NOERROR : ERR_FAILED,
              pt_.StartMsgFilter(can_, PASS_FILTER, &mask, &pattern, nullptr, &id));
  }
}

}  // namespace
}  // namespace j2534test
