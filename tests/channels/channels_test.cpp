// The ISO 15765, ISO 9141 and J1939 channels in-process, each on a
// recording double of the device link: the requests they send, how they
// take the adapter's answers, what reaches the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/ESP32_S3_ISO9141.h"
#include "device/ESP32_S3_SAE_J1939.h"
#include "device/ESP32_S3_UDS.h"
#include "j2534.h"
#include "support/RecordingDeviceLink.h"
#include "../support/ThreadState.h"
#include "../support/Timing.h"
#include "../support/PassThruMsg.h"

namespace {

using testsupport::Msg;
using testsupport::DataOf;

using testsupport::CRecordingDeviceLink;
using testsupport::kTagFail;
using testsupport::kTagOkay;
using testsupport::kTagWrte;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Tag of an open notice from the adapter, used to show such messages are not delivered to the
// application.
constexpr uint32_t kTagOpen = 0x4E45504F;
// Status the channels return when the adapter reports a damaged frame with command 0xFFF0 (see
// WriteResults).
constexpr long kDamaged = 0xFFF0;

// Milliseconds since a point on the steady clock, so changes of wall-clock time do not affect the
// bounds.
long Ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Byte-for-byte conversions between vectors and strings, since Inject takes text payloads and
// recorded payloads are compared as bytes.
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------------ ISO 15765

class UdsTest : public ::testing::Test {
 protected:
  // The channel is built on the fixture's recording link with 41 and 42; TearDown ends it
  // explicitly before the link goes.
  void SetUp() override { uds.reset(new CESP32_S3_UDS(&link, 41, 42, true)); }
  void TearDown() override { uds.reset(); }
  // Answers every request with OKAY (command and argument echoed).
  void AnswerOkay() {
    // Answers on router channel 6, the one the ISO 15765 channel listens on, echoing command and
    // argument so the reply matches its request.
    link.OnSend = [this](size_t, const DeviceRequest& r) {
      link.Inject(6, kTagOkay, r.command, r.argument);
    };
  }
  // Sends one ISO 15765 message with the given timeout and returns the status; the accepted count
  // is discarded.
  long Write(const Bytes& data, unsigned long timeout, uint32_t txFlags = 0) {
    PASSTHRU_MSG m = Msg(ISO15765, data, txFlags);
    DWORD accepted = 0;
    return uds->SendpassthruMsg(&m, 1, timeout, &accepted);
  }
  // Refills out with wanted zeroed messages and resets count before each read.
  long Read(std::vector<PASSTHRU_MSG>& out, DWORD wanted, DWORD timeout, DWORD& count) {
    out.assign(wanted, PASSTHRU_MSG());
    count = 0;
    return uds->ReceivepassthruMsg(out.data(), &wanted, &count, timeout);
  }
  CRecordingDeviceLink link;
  std::unique_ptr<CESP32_S3_UDS> uds;
};

TEST_F(UdsTest, ConnectConfiguresThenOpensAndStopsAfterAFailedConfiguration) {
  AnswerOkay();
  // Connect sends configuration 0x1000 then open 0x1001 to address 6; the configuration payload
  // starts with 41 and 42 as 16-bit fields, then 500000 as the little-endian bytes 0x20 0xA1 0x07
  // 0x00.
  ASSERT_EQ(uds->PassThruConnect(500000, 0x800, 0, 0), STATUS_NOERROR);
  std::vector<DeviceRequest> sent = link.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command, 0x1000u);
  EXPECT_EQ(sent[0].address, 6u);
  EXPECT_EQ(B(sent[0].payload), (Bytes{41, 0, 42, 0, 0x20, 0xA1, 0x07, 0, 0, 8, 0, 0}));
  EXPECT_EQ(sent[1].command, 0x1001u);
  EXPECT_TRUE(sent[1].payload.empty());

  link.OnSend = [this](size_t, const DeviceRequest& r) {
    link.Inject(6, kTagFail, r.command, r.argument, "Invalid CAN Baud Rate");
  };
  // The refused configuration ends the connect: one more request, from 2 to 3, and no open.
  EXPECT_EQ(uds->PassThruConnect(0, 0, 0, 0), ERR_FAILED);
  EXPECT_EQ(link.SentCount(), 3u);  // no open after the failed configuration
  // A refusal the call waited for is its own thread's reason (through the
  // exports), never queued for a later read.
  std::string text;
  EXPECT_FALSE(uds->GetLastError(text));
}

TEST_F(UdsTest, WriteSendsTheWholeRecord) {
  AnswerOkay();
  // TxFlags 0x40, the timestamp and ExtraDataIndex 6 are all forwarded with the data.
  PASSTHRU_MSG m = Msg(ISO15765, {0, 0, 7, 0xE0, 0x10, 0x01}, 0x40);
  m.Timestamp = 0x11223344;
  m.ExtraDataIndex = 6;
  DWORD accepted = 0;
  ASSERT_EQ(uds->SendpassthruMsg(&m, 1, 1000, &accepted), STATUS_NOERROR);
  EXPECT_EQ(accepted, 1u);
  const DeviceRequest r = link.Sent().at(0);
  // Command and argument are both 0xA0001; wholeRecord marks the full record, with flags in
  // param1, timestamp in value64 and ExtraDataIndex in param2.
  EXPECT_EQ(r.command, 0xA0001u);
  EXPECT_EQ(r.argument, 0xA0001u);
  EXPECT_EQ(r.address, 6u);
  EXPECT_TRUE(r.wholeRecord);
  EXPECT_EQ(r.param1, 0x40u);
  EXPECT_EQ(r.value64, 0x11223344u);
  EXPECT_EQ(r.param2, 6u);
  EXPECT_EQ(B(r.payload), (Bytes{0, 0, 7, 0xE0, 0x10, 0x01}));
}

TEST_F(UdsTest, WriteResults) {
  struct Case {
    const char* name;
    uint32_t tag;  // 0: no answer
    uint32_t command;
    const char* text;
    unsigned long timeout;
    long status;
  };
  const Case cases[] = {
      {"okay", kTagOkay, 0xA0001, "", 500, STATUS_NOERROR},
      {"fail", kTagFail, 0xA0001, "No Response", 500, ERR_FAILED},
      {"damaged frame", kTagFail, 0xFFF0, "Data Frame CRC Error", 500, kDamaged},
      {"no answer", 0, 0, "", 100, ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    CRecordingDeviceLink l;
    CESP32_S3_UDS channel(&l, 41, 42, true);
    // Each case gets its own link and channel so replies cannot cross cases; tag 0 leaves the
    // write unanswered until its 100 ms timeout.
    l.OnSend = [&](size_t, const DeviceRequest& r) {
      if (c.tag != 0) l.Inject(6, c.tag, c.command, r.command, c.text);
    };
    PASSTHRU_MSG m = Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E, 0x00});
    DWORD accepted = 0;
    EXPECT_EQ(channel.SendpassthruMsg(&m, 1, c.timeout, &accepted), c.status) << c.name;
  }
}

TEST_F(UdsTest, WriteWithTimeoutZeroSucceedsAndItsReplyAnswersNoLaterWrite) {
  // Timeout 0 returns success at once without waiting for any reply.
  ASSERT_EQ(Write({0, 0, 7, 0xE0, 0x3E, 0x80}, 0), STATUS_NOERROR);
  EXPECT_EQ(link.CountSent(0xA0001), 1u);
  // The first write's refusal comes while the second is on its way; the
  // second waits for it, and its own answer is what the second reports.
  link.OnSend = [this](size_t index, const DeviceRequest& r) {
    // Only the second send (index 1) is answered; the first write's refusal is injected just
    // before the second write.
    if (index == 1) link.Inject(6, kTagFail, r.command, r.argument, "Second Failed");
  };
  link.Inject(6, kTagFail, 0xA0001, 0xA0001, "First Failed");
  EXPECT_EQ(Write({0, 0, 7, 0xE0, 0x22, 0xF1, 0x90}, 500), ERR_FAILED);
  // The unwaited write's refusal is queued; the waited one's is its
  // caller's reason alone.
  std::string text;
  // The unwaited write's refusal is queued and read exactly once; the second refusal went only to
  // its caller.
  ASSERT_TRUE(uds->GetLastError(text));
  EXPECT_EQ(text, "First Failed");
  EXPECT_FALSE(uds->GetLastError(text));
}

// Application threads may write at the same time: a write sent without
// waiting never takes the reply of a waiting one, nor the other way round.
TEST_F(UdsTest, OverlappingWritesKeepTheirOwnReplies) {
  link.OnSend = [this](size_t, const DeviceRequest& r) {
    // Unwaited writes (data byte 4 = 0x3E) are refused, waited ones taken.
    if (r.payload.size() > 4 && static_cast<uint8_t>(r.payload[4]) == 0x3E) {
      link.Inject(6, kTagFail, r.command, r.argument, "unwaited");
    } else {
      link.Inject(6, kTagOkay, r.command, r.argument);
    }
  };
  std::atomic<int> waitedFailures{0};
  std::thread unwaited([&] {
    for (int i = 0; i < 200; ++i) Write({0, 0, 7, 0xDF, 0x3E, 0x80}, 0);
  });
  std::thread waited([&] {
    for (int i = 0; i < 200; ++i) {
      // A waited write that took an "unwaited" refusal would be counted here.
      if (Write({0, 0, 7, 0xE0, 0x22, 0xF1, 0x90}, 1000) != STATUS_NOERROR) ++waitedFailures;
    }
  });
  unwaited.join();
  waited.join();
  EXPECT_EQ(waitedFailures, 0);
}

TEST_F(UdsTest, WriteRefusesSizesOutsideTheMessageRange) {
  AnswerOkay();
  // 0, 3 and 4129 bytes are refused before anything is sent, while 4128 bytes below are sent.
  for (size_t size : {size_t{0}, size_t{3}, size_t{4129}}) {
    PASSTHRU_MSG m = Msg(ISO15765, {});
    // DataSize is set directly over Msg's empty data, so only the size check is exercised.
    m.DataSize = size;
    DWORD accepted = 0;
    EXPECT_EQ(uds->SendpassthruMsg(&m, 1, 100, &accepted), ERR_INVALID_MSG) << size;
  }
  EXPECT_EQ(link.SentCount(), 0u);
  EXPECT_EQ(Write(Bytes(4128, 0x55), 100), STATUS_NOERROR);
}

TEST_F(UdsTest, ReceivedMessagesAndReadWakeUps) {
  // OPEN and other commands are ignored; 0xA0004 carries one message.
  link.Inject(6, kTagOpen, 0, 0);
  // The 0xA0005 message is dropped like the open notice; only 0xA0004 reaches the queue.
  link.Inject(6, kTagWrte, 0xA0005, 0, S({0, 0, 7, 0xE8, 1}));
  link.Inject(6, kTagWrte, 0xA0004, 0, S({0, 0, 7, 0xE8, 0x50, 0x01}));
  std::vector<PASSTHRU_MSG> out;
  DWORD count = 0;
  ASSERT_EQ(Read(out, 5, 300, count), STATUS_NOERROR);
  ASSERT_EQ(count, 1u);
  // The delivered message carries protocol ISO15765, the data as sent, and zero ExtraDataIndex and
  // RxStatus.
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(ISO15765));
  EXPECT_EQ(out[0].DataSize, 6u);
  EXPECT_EQ(out[0].ExtraDataIndex, 0u);
  EXPECT_EQ(out[0].RxStatus, 0u);
  EXPECT_EQ(DataOf(out[0]), (Bytes{0, 0, 7, 0xE8, 0x50, 0x01}));

  // A read of 3 on an empty queue is ended by the first arrival, which
  // comes once the read waits.
  const pid_t reader = testsupport::CurrentThreadId();
  std::thread later([this, reader] {
    testsupport::WaitUntil([&] { return testsupport::InTimedConditionWait(reader); });
    link.Inject(6, kTagWrte, 0xA0004, 0, S({0, 0, 7, 0xE8, 0x7E, 0x00}));
  });
  const auto start = Clock::now();
  // The read for 3 returns with one message and STATUS_NOERROR long before its 3-second timeout.
  EXPECT_EQ(Read(out, 3, 3000, count), STATUS_NOERROR);
  later.join();
  EXPECT_EQ(count, 1u);
  EXPECT_LT(Ms(start), testsupport::Slack(1500));  // woken, not the 3 s: load-scaled bound

  // Timeout 0 returns at once with count 0 and no error, but 80 ms with nothing arriving gives
  // ERR_TIMEOUT.
  EXPECT_EQ(Read(out, 1, 0, count), STATUS_NOERROR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Read(out, 1, 80, count), ERR_TIMEOUT);
}

TEST_F(UdsTest, ClearRxBufferEmptiesTheQueueAndIoctlsLeaveOutputAlone) {
  // Both CLEAR_RX_BUFFER and 0xA0003 empty the receive queue.
  for (uint32_t id : {uint32_t{CLEAR_RX_BUFFER}, uint32_t{0xA0003}}) {
    link.Inject(6, kTagWrte, 0xA0004, 0, S({0, 0, 7, 0xE8, 1}));
    link.Inject(6, kTagWrte, 0xA0004, 0, S({0, 0, 7, 0xE8, 2}));
    // Waits until the link has handled both injections so they are queued before the ioctl runs.
    ASSERT_TRUE(link.WaitForHandled(6, testsupport::kHangMs));
    EXPECT_EQ(uds->PassThruIoctl(id, nullptr, nullptr, 0), STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> out;
    DWORD count = 0;
    Read(out, 1, 0, count);
    EXPECT_EQ(count, 0u) << std::hex << id;
  }
  char output[8] = "keep";
  // GET_CONFIG with null input returns ERR_NULL_PARAMETER and leaves output untouched; none of
  // these ioctls sends a request.
  EXPECT_EQ(uds->PassThruIoctl(GET_CONFIG, nullptr, output, 0), ERR_NULL_PARAMETER);
  EXPECT_STREQ(output, "keep");
  EXPECT_EQ(link.SentCount(), 0u);
}

TEST_F(UdsTest, FiltersAndPeriodicMessages) {
  AnswerOkay();
  DWORD filterId = 7;
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0, 0, 7, 0xE8});
  PASSTHRU_MSG fc = Msg(ISO15765, {0, 0, 7, 0xE0});
  // The adapter's ISO 15765 service takes no mask and pattern for PASS.
  EXPECT_EQ(uds->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId), ERR_NOT_SUPPORTED);
  // PASS and BLOCK return ERR_NOT_SUPPORTED without sending, so only the flow-control start and
  // the stop are recorded.
  ASSERT_EQ(uds->PassThruStartMsgFilter(FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId), STATUS_NOERROR);
  EXPECT_EQ(uds->PassThruStartMsgFilter(BLOCK_FILTER, &mask, &pattern, nullptr, &filterId), ERR_NOT_SUPPORTED);
  ASSERT_EQ(uds->PassThruStopMsgFilter(7), STATUS_NOERROR);
  std::vector<DeviceRequest> sent = link.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The flow-control start is one request with argument 3 and three 33-byte records for mask,
  // pattern and flow-control; byte 0 holds protocol 6 and byte 2 of the records holds 16, 17 and
  // 18 in that order.
  EXPECT_EQ(sent[0].argument, 3u);
  ASSERT_EQ(sent[0].payload.size(), 3u * 33);
  EXPECT_EQ(B(sent[0].payload).at(0), 6);   // protocol 6
  EXPECT_EQ(B(sent[0].payload).at(2), 16);  // mask record first
  EXPECT_EQ(B(sent[0].payload).at(33 + 2), 17);
  EXPECT_EQ(B(sent[0].payload).at(66 + 2), 18);
  // Stopping sends 0x2015 with the filter id 7 as argument.
  EXPECT_EQ(sent[1].command, 0x2015u);
  EXPECT_EQ(sent[1].argument, 7u);

  PASSTHRU_MSG tp = Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E, 0x80});
  DWORD msgId = 0;
  // Periodic start sends 0x2012 to address 6 with the new non-zero message id as argument and the
  // interval 2000 in param64.
  ASSERT_EQ(uds->PassThruStartPeriodicMsg(&tp, &msgId, 2000), STATUS_NOERROR);
  EXPECT_NE(msgId, 0u);
  const DeviceRequest start = link.Sent().back();
  EXPECT_EQ(start.command, 0x2012u);
  EXPECT_EQ(start.argument, msgId);
  EXPECT_TRUE(start.hasParam64);
  EXPECT_EQ(start.param64, 2000);
  EXPECT_EQ(start.address, 6u);
  EXPECT_EQ(uds->PassThruStopPeriodicMsg(msgId), STATUS_NOERROR);
}

TEST(UdsTexts, OkayTextsWithoutPayload) {
  struct Case {
    uint32_t command;
    const char* text;
  } cases[] = {{0x1000, "<1000><Set BaudRate OK>"}, {0x2012, "<2012><Set BaudRate OK>"},
               {0x1001, "<1001><CAN Open OK>"},     {0xA0001, "<A0001><UDS Tx OK>"},
               {0xA0006, "<A0006><Unkown>"}};
  // Without a payload OkayText gives the command in angle brackets and a text per command, with a
  // fallback text for unlisted commands; with a payload the payload itself is the text.
  for (const Case& c : cases) EXPECT_EQ(CESP32_S3_UDS::OkayText(c.command, nullptr, 0), c.text);
  const uint8_t payload[] = {'o', 'k'};
  EXPECT_EQ(CESP32_S3_UDS::OkayText(0x1000, payload, 2), "ok");
  EXPECT_EQ(CESP32_S3_UDS::FailText(0x2010, nullptr, 0), "Unkonow Error");
}

// ------------------------------------------------------------------ ISO 9141

TEST(Iso9141, ShellConnectsReadsEmptyAndDisconnectsAtOnce) {
  CRecordingDeviceLink link;
  CESP32_S3_ISO9141 kline(&link, 41, 42);
  // The K-line channel does not connect on creation and reports 32 and 34 whatever its constructor
  // got.
  EXPECT_FALSE(kline.ConnectsOnCreation());
  EXPECT_EQ(kline.Number1(), 32);
  EXPECT_EQ(kline.Number2(), 34);
  PASSTHRU_MSG m = Msg(ISO9141, {0x68, 0x6A, 0xF1, 0x01, 0x00});
  DWORD accepted = 0;
  // Sending is refused without any request and the reason, mentioning K-line, is queued for
  // GetLastError.
  EXPECT_EQ(kline.SendpassthruMsg(&m, 1, 100, &accepted), ERR_NOT_SUPPORTED);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(link.SentCount(), 0u);
  std::string reason;
  ASSERT_TRUE(kline.GetLastError(reason));
  EXPECT_NE(reason.find("K-line"), std::string::npos) << reason;

  std::vector<PASSTHRU_MSG> out(1);
  DWORD wanted = 1, count = 0;
  EXPECT_EQ(kline.ReceivepassthruMsg(out.data(), &wanted, &count, 0), STATUS_NOERROR);
  EXPECT_EQ(count, 0u);
  auto start = Clock::now();
  // With nothing ever arriving, a 50 ms read waits nearly its full time before ERR_TIMEOUT.
  EXPECT_EQ(kline.ReceivepassthruMsg(out.data(), &wanted, &count, 50), ERR_TIMEOUT);
  EXPECT_GE(Ms(start), 45);

  // Vendor ioctls cannot be answered on this channel: refused at once.
  char output[16] = "keep";
  start = Clock::now();
  EXPECT_EQ(kline.PassThruIoctl(0xA102, nullptr, output, 10000), ERR_NOT_SUPPORTED);
  EXPECT_LT(Ms(start), testsupport::Slack(500));  // at once: load-scaled bound
  EXPECT_STREQ(output, "keep");
  EXPECT_EQ(link.SentCount(), 0u);

  start = Clock::now();
  // Disconnect sends 0x11004 to address 3 but returns without waiting for any reply.
  EXPECT_EQ(kline.PassThruDisconnect(2000), STATUS_NOERROR);
  EXPECT_LT(Ms(start), testsupport::Slack(500));  // not the 2 s: load-scaled bound
  ASSERT_EQ(link.SentCount(), 1u);
  EXPECT_EQ(link.Sent()[0].command, 0x11004u);
  EXPECT_EQ(link.Sent()[0].address, 3u);
}

TEST(Iso9141, SetConfigLoopbackAndKlineRecords) {
  CRecordingDeviceLink link;
  CESP32_S3_ISO9141 kline(&link, 41, 42);
  // LOOPBACK through SET_CONFIG is answered by the channel itself, with no request sent.
  SCONFIG param = {LOOPBACK, 1};
  SCONFIG_LIST list = {1, &param};
  EXPECT_EQ(kline.PassThruIoctl(SET_CONFIG, &list, nullptr, 0), STATUS_NOERROR);
  EXPECT_TRUE(kline.Loopback());
  // Were the adapter's frames to reach the channel, each 20-byte record
  // would become one message of ProtocolID 3.
  std::unique_ptr<RoutedMessage> rm(new RoutedMessage());
  std::memset(rm.get(), 0, sizeof(RoutedMessage));
  rm->tag = kTagWrte;
  rm->command = 0x11007;
  // The expected message holds bytes 4 to 7 in reverse order (00 48 F1 6B), then the 3 data bytes
  // counted by byte 8: 41 00 BE.
  const uint8_t rec[20] = {0, 0, 0, 0, 0x6B, 0xF1, 0x48, 0x00, 3, 0x41, 0x00, 0xBE};
  std::memcpy(rm->payload, rec, 20);
  rm->length = 25;  // a partial record at the end is dropped
  // HandleMessage is called directly, so the record reaches the channel without the link.
  kline.HandleMessage(*rm);
  std::vector<PASSTHRU_MSG> out(2);
  DWORD wanted = 2, count = 0;
  kline.ReceivepassthruMsg(out.data(), &wanted, &count, 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(ISO9141));
  EXPECT_EQ(DataOf(out[0]), (Bytes{0x00, 0x48, 0xF1, 0x6B, 0x41, 0x00, 0xBE}));
}

// ------------------------------------------------------------------ J1939

class J1939Test : public ::testing::Test {
 protected:
  void SetUp() override { ch.reset(new CESP32_S3_SAE_J1939(&link, 41, 42)); }
  void TearDown() override { ch.reset(); }
  void AnswerOkay() {
    // Answers on router channel 5, the one the J1939 channel listens on.
    link.OnSend = [this](size_t, const DeviceRequest& r) {
      link.Inject(5, kTagOkay, r.command, r.argument);
    };
  }
  long Write(const Bytes& data) {
    PASSTHRU_MSG m = Msg(J1939_PS, data);
    DWORD accepted = 0;
    return ch->SendpassthruMsg(&m, 1, 1000, &accepted);
  }
  // One received frame in the one-frame form.
  void Frame(uint32_t id, const Bytes& data) {
    // The 29-bit identifier is written most significant byte first, then the data, as one 0x1007
    // frame.
    Bytes p = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
               static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    p.insert(p.end(), data.begin(), data.end());
    link.Inject(5, kTagWrte, 0x1007, 0, S(p));
  }
  long Read(std::vector<PASSTHRU_MSG>& out, DWORD wanted, DWORD timeout, DWORD& count) {
    out.assign(wanted, PASSTHRU_MSG());
    // count starts at 12345 so a read that writes back 0 is visible.
    count = 12345;
    return ch->ReceivepassthruMsg(out.data(), &wanted, &count, timeout);
  }
  CRecordingDeviceLink link;
  std::unique_ptr<CESP32_S3_SAE_J1939> ch;
};

TEST_F(J1939Test, TransmitDispatchByPgn) {
  AnswerOkay();
  // A PDU2 PGN outside the table: not supported, nothing sent.
  EXPECT_EQ(Write({0x18, 0xFE, 0xF1, 0x00, 1, 2, 3}), ERR_NOT_SUPPORTED);
  // A request to DA 0: sent as one frame.
  EXPECT_EQ(Write({0x18, 0xEA, 0x00, 0xF9, 0xEC, 0xFE, 0x00}), STATUS_NOERROR);
  EXPECT_EQ(link.SentCount(), 1u);
  // BAM: sent unchanged, session recorded.
  const Bytes bam = {0x1C, 0xEC, 0xFF, 0xF9, 0x20, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00};
  EXPECT_EQ(Write(bam), STATUS_NOERROR);
  // DM14: rebuilt (reserved bit set).
  EXPECT_EQ(Write({0x18, 0xD9, 0x00, 0xF9, 0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}), STATUS_NOERROR);
  EXPECT_EQ(Write({0x18, 0xD9, 0x00, 0xF9, 0x01, 0x22, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}), STATUS_NOERROR);
  const std::vector<DeviceRequest> sent = link.Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const DeviceRequest& r : sent) {
    // Every frame is sent as command 0x1003 to address 5 with argument 0.
    EXPECT_EQ(r.command, 0x1003u);
    EXPECT_EQ(r.argument, 0u);
    EXPECT_EQ(r.address, 5u);
  }
  EXPECT_EQ(B(sent[0].payload), (Bytes{0x18, 0xEA, 0x00, 0xF9, 0xEC, 0xFE, 0x00}));
  EXPECT_EQ(B(sent[1].payload), bam);
  const Bytes dm14 = {0x18, 0xD9, 0x00, 0xF9, 0x01, 0x23, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12};
  EXPECT_EQ(B(sent[2].payload), dm14);
  EXPECT_EQ(B(sent[3].payload), dm14);
  // Two bytes cannot hold the four-byte identifier, so the write is refused as invalid.
  EXPECT_EQ(Write({0x18, 0xD9}), ERR_INVALID_MSG);
}

TEST_F(J1939Test, FrameSendResultsLetTheDeviceLinkRepeatOnlyWhatTheAdapterNeverActedOn) {
  struct Case {
    const char* name;
    uint32_t tag;
    uint32_t command;
    const char* text;
    long status;
    size_t sends;
  };
  const Case cases[] = {
      {"okay", kTagOkay, 0x1003, "", STATUS_NOERROR, 1},
      {"adapter failure", kTagFail, 0x1003, "CAN Port Not Open", ERR_FAILED, 1},
      {"damaged frame", kTagFail, 0xFFF0, "Data Frame CRC Error", kDamaged, 4},
      {"no reply", 0, 0, "", ERR_TIMEOUT, 1},
  };
  for (const Case& c : cases) {
    CRecordingDeviceLink l;
    CESP32_S3_SAE_J1939 j(&l, 41, 42);
    l.OnSend = [&](size_t, const DeviceRequest& r) {
      // For the damaged frame the original command is echoed as argument; otherwise the request's
      // argument is.
      if (c.tag != 0) l.Inject(5, c.tag, c.command, c.command == 0xFFF0 ? r.command : r.argument, c.text);
    };
    PASSTHRU_MSG m = Msg(J1939_PS, {0x1C, 0xEC, 0xFF, 0xF9, 0x20, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00});
    DWORD accepted = 0;
    const auto start = Clock::now();
    // Despite timeout 0 the write waits for its reply: the unanswered case takes at least 1900 ms.
    EXPECT_EQ(j.SendpassthruMsg(&m, 1, 0, &accepted), c.status) << c.name;
    // Only a damaged-frame reply makes the link repeat the frame, four sends in all; every other
    // case sends once.
    EXPECT_EQ(l.SentCount(), c.sends) << c.name;
    if (c.tag == 0) {
      EXPECT_GE(Ms(start), 1900) << c.name;
    }
    std::string text;
    // Only an adapter failure leaves a reason for GetLastError.
    EXPECT_EQ(j.GetLastError(text), c.status == ERR_FAILED) << c.name;
  }
}

TEST_F(J1939Test, ReassembledTransfersReachTheApplicationWithProtocolAndCount) {
  AnswerOkay();
  // The application's BAM from F9 opens the session; the transfer from F9
  // is delivered.
  ASSERT_EQ(Write({0x1C, 0xEC, 0xFF, 0xF9, 0x20, 0x11, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00}), STATUS_NOERROR);
  Frame(0x1CEBFFF9, {1, 1, 2, 3, 4, 5, 6, 7});
  Frame(0x1CEBFFF9, {2, 8, 9, 10, 11, 12, 13, 14});
  Frame(0x18FECA00, {0x00, 0xFF, 0x6E, 0x00, 0x05, 0x01, 0xFF, 0xFF});  // DM1: ignored
  Frame(0x1CEBFFF9, {3, 15, 16, 17, 0xFF, 0xFF, 0xFF, 0xFF});
  std::vector<PASSTHRU_MSG> out;
  DWORD count = 0;
  ASSERT_EQ(Read(out, 1, 1000, count), STATUS_NOERROR);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(J1939_PS));
  // 4 identifier bytes and 17 data bytes; the 0xFF padding of the third packet after byte 17 is
  // dropped.
  EXPECT_EQ(out[0].DataSize, 4u + 17u);
  // Under the transfer's own identifier: priority 7, PGN EF00 to FF, from F9.
  Bytes expect = {0x1C, 0xEF, 0xFF, 0xF9};
  for (uint8_t i = 1; i <= 17; ++i) expect.push_back(i);
  EXPECT_EQ(DataOf(out[0]), expect);

  // An ECU's RTS opens a session under the ECU's address.
  Frame(0x1CECF900, {0x10, 0x09, 0x00, 0x02, 0x02, 0xEC, 0xFE, 0x00});
  Frame(0x1CEBF900, {1, 'A', 'B', 'C', 'D', 'E', 'F', 'G'});
  Frame(0x1CEBF900, {2, 'H', 'I', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Only one message is queued, so a read for two times out yet still returns the one.
  ASSERT_EQ(Read(out, 2, 300, count), ERR_TIMEOUT);  // one message, two asked
  ASSERT_EQ(count, 1u);
  // PGN FEEC (a PDU2 group: no destination in the identifier) from 00.
  EXPECT_EQ(DataOf(out[0]), (Bytes{0x1C, 0xFE, 0xEC, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}));

  // Nothing queued: count 0 written back.
  EXPECT_EQ(Read(out, 1, 0, count), STATUS_NOERROR);
  EXPECT_EQ(count, 0u);
}

TEST_F(J1939Test, Dm16ThenDm15CompletedDeliversTheBlock) {
  // Two DM16 frames, then a DM15 frame, from F9 to 00.
  Frame(0x18D7F900, {7, 1, 2, 3, 4, 5, 6, 7});
  Frame(0x18D7F900, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Frame(0x18D8F900, {9, 0x09, 0, 0, 0, 0, 0xFF, 0xFF});
  std::vector<PASSTHRU_MSG> out;
  DWORD count = 0;
  ASSERT_EQ(Read(out, 1, 1000, count), STATUS_NOERROR);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(J1939_PS));
  // The block is delivered under the DM15 identifier, followed by the seven bytes after byte 0 of
  // each DM16 frame, 14 in all with the padding.
  EXPECT_EQ(DataOf(out[0]), (Bytes{0x18, 0xD8, 0xF9, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF}));
}

TEST_F(J1939Test, MalformedFramesAreIgnored) {
  // None of the following frames is delivered, except the DM16 block that the DM15 closes.
  link.Inject(5, kTagWrte, 0x1007, 0, S({0x18, 0xFE, 0xCA}));  // shorter than the identifier
  link.Inject(5, kTagWrte, 0x1007, 0, std::string());
  Frame(0x1CECFF00, {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
  Frame(0x1CEBFF00, {0, 1, 2, 3, 4, 5, 6, 7});  // sequence 0
  Frame(0x18D7F900, {250});
  Frame(0x18D8F900, {0xFF, 0xE9});
  std::vector<PASSTHRU_MSG> out;
  DWORD count = 0;
  ASSERT_EQ(Read(out, 2, 300, count), ERR_TIMEOUT);
  ASSERT_EQ(count, 1u);  // only the DM16 block closed by the DM15
  // The delivered block is the identifier plus 7 bytes.
  EXPECT_EQ(out[0].DataSize, 4u + 7u);
}

TEST_F(J1939Test, IoctlsWaitOnlyForWhatWasSent) {
  char output[64];
  std::strcpy(output, "keep");
  auto start = Clock::now();
  // SET_CONFIG, GET_CONFIG and 0xA004 with null input return at once without sending anything.
  EXPECT_EQ(ch->PassThruIoctl(SET_CONFIG, nullptr, output, 0), ERR_NULL_PARAMETER);
  EXPECT_EQ(ch->PassThruIoctl(GET_CONFIG, nullptr, output, 0), ERR_NULL_PARAMETER);
  EXPECT_EQ(ch->PassThruIoctl(0xA004, nullptr, output, 0), ERR_NULL_PARAMETER);
  EXPECT_LT(Ms(start), testsupport::Slack(500));  // at once: load-scaled bound
  EXPECT_STREQ(output, "keep");
  EXPECT_EQ(link.SentCount(), 0u);

  // A vendor command answered in the CAN channel's form (command 0, the
  // IoctlID as argument): the reply text as base64 with its NUL.
  link.OnSend = [this](size_t, const DeviceRequest& r) {
    link.Inject(5, kTagOkay, 0, r.argument, "{\"v\":1}");
  };
  std::memset(output, 'x', sizeof(output));
  // The injected reply text is written to output as base64, its terminating NUL included in the
  // encoding.
  EXPECT_EQ(ch->PassThruIoctl(0xA102, nullptr, output, 0), STATUS_NOERROR);
  EXPECT_STREQ(output, "eyJ2IjoxfQ==");
  const DeviceRequest r = link.Sent().at(0);
  EXPECT_EQ(r.command, 0u);
  EXPECT_EQ(r.argument, 0xA102u);
  // The vendor request goes to address 0, not to the channel's 5.
  EXPECT_EQ(r.address, 0u);

  // CLEAR_RX_BUFFER needs neither input nor output.
  EXPECT_EQ(ch->PassThruIoctl(CLEAR_RX_BUFFER, nullptr, nullptr, 0), STATUS_NOERROR);
}

TEST_F(J1939Test, FiltersStartAndStopOnTheAdapter) {
  DWORD filterId = 0x4242;
  PASSTHRU_MSG mask = Msg(J1939_PS, {0x00, 0xFF, 0xFF, 0x00});
  PASSTHRU_MSG pattern = Msg(J1939_PS, {0x18, 0xFE, 0xCA, 0x00});
  AnswerOkay();
  ASSERT_EQ(ch->PassThruStartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, &filterId), STATUS_NOERROR);
  const DeviceRequest start = link.Sent().at(0);
  // Start sends 0x2010 with argument 1 and a payload of pattern then mask, the bytes of each
  // reversed: 18 FE CA 00 becomes 00 CA FE 18.
  EXPECT_EQ(start.command, 0x2010u);
  EXPECT_EQ(start.argument, 1u);
  EXPECT_EQ(B(start.payload), (Bytes{0x00, 0xCA, 0xFE, 0x18, 0x00, 0xFF, 0xFF, 0x00}));
  // Without a mask the start fails with ERR_FAILED.
  EXPECT_EQ(ch->PassThruStartMsgFilter(PASS_FILTER, nullptr, &pattern, nullptr, &filterId), ERR_FAILED);

  ASSERT_EQ(ch->PassThruStopMsgFilter(0x4242), STATUS_NOERROR);
  EXPECT_EQ(link.Sent().back().command, 0x2015u);
  EXPECT_EQ(link.Sent().back().argument, 0x4242u);
  // The adapter refuses: the stop says so.
  link.OnSend = [this](size_t, const DeviceRequest& r) {
    link.Inject(5, kTagFail, r.command, r.argument, "Invalid Filter ID");
  };
  // A stop the adapter refuses returns ERR_FAILED.
  EXPECT_EQ(ch->PassThruStopMsgFilter(0x4343), ERR_FAILED);
}

}  // namespace
