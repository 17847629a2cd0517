// The channel table: a channel class outside the library becomes a channel
// of the device link through its row alone (factory, router channel, port,
// shutdown rank, last-error reporting), driven in-process on the recording
// device link; and the router's channel set is data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/LastError.h"
#include "device/ChannelFactory.h"
#include "device/ChannelReceiver.h"
#include "device/router/ChannelRouter.h"
#include "device/ESP32_S3.h"
#include "device/ReplyText.h"
#include "device/TextQueue.h"
#include "ecusim/channel/EcuSimChannel.h"
#include "ecusim/channel/ISO15765Process.h"
#include "j2534.h"
#include "support/RecordingDeviceLink.h"

namespace {

using testsupport::CRecordingDeviceLink;
using testsupport::kTagFail;

// Test-only ProtocolIDs, router channels of their own.
constexpr DWORD kTestA = 0x7E01, kTestB = 0x7E02, kTestC = 0x7E03, kTestD = 0x7E04;
// Command word of the single request CTestChannel sends on connect. The tests count it in the
// link's sent log and reuse it as the command of injected FAIL replies.
constexpr uint32_t kOpenCommand = 0x7701;

// What the test channels did, in order.
struct Journal {
  // Guards both vectors, because Text is called from the channel's receive callback while the test
  // thread polls Texts and Shutdowns.
  std::mutex mutex;
  // ProtocolIDs in the order their channels finished Shutdown. The rank test compares this whole
  // sequence.
  std::vector<DWORD> shutdowns;
  std::vector<DWORD> texts;  // channels that got a FAIL text
  void Shut(DWORD id) {
    std::lock_guard<std::mutex> lock(mutex);
    shutdowns.push_back(id);
  }
  void Text(DWORD id) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(id);
  }
  // Returns a copy taken under the lock, so callers compare it without holding the mutex.
  std::vector<DWORD> Shutdowns() {
    std::lock_guard<std::mutex> lock(mutex);
    return shutdowns;
  }
  // Only the count is read. WaitFor polls it to know a FAIL reply was delivered before the test
  // asks for a last error.
  size_t Texts() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts.size();
  }
};
// Points at the running fixture's journal from SetUp to TearDown and is null otherwise. Channels
// made by the plain tests therefore record nothing.
Journal* g_journal = nullptr;

// A minimal channel: sends one open request on connect, keeps every FAIL
// text of its router channel for PassThruGetLastError.
class CTestChannel : public CDeviceChannel {
 public:
  // The receiver is keyed by the ProtocolID, which TestRow also uses as the router channel. It is
  // started here, so replies are queued from the moment the channel exists.
  CTestChannel(CDeviceLink* link, DWORD id) : m_link(link), m_id(id), m_receiver(link, id, false) {
    m_receiver.Start([this](const RoutedMessage& m) {
      // Only FAIL replies become last-error texts; any other tag is dropped.
      if (m.tag != kTagFail) return;
      // The payload is taken as raw bytes of the given length, not as a NUL-terminated string.
      m_texts.Push(std::string(reinterpret_cast<const char*>(m.payload), m.length));
      if (g_journal) g_journal->Text(m_id);
    });
  }
  // Shutdown runs its body once through m_once. After an explicit device Shutdown, this destructor
  // call records nothing a second time.
  ~CTestChannel() override { Shutdown(); }
  // The return reflects only whether the link accepted the send, not any reply to it.
  long PassThruConnect(DWORD, DWORD, WORD, WORD) override {
    DeviceRequest open;
    open.command = kOpenCommand;
    open.address = m_id;
    return m_link->Send(open).Sent() ? STATUS_NOERROR : ERR_FAILED;
  }
  // Disconnect, read and write succeed without doing anything. The tests exercise only connect,
  // last error and shutdown.
  long PassThruDisconnect(DWORD) override { return STATUS_NOERROR; }
  long ReceivepassthruMsg(PASSTHRU_MSG*, DWORD*, DWORD*, DWORD) override { return STATUS_NOERROR; }
  long SendpassthruMsg(const PASSTHRU_MSG*, DWORD, DWORD, DWORD*) override { return STATUS_NOERROR; }
  // Pops one queued text per call and returns false on an empty queue. The tests rely on this to
  // check that a text is given out only once.
  bool GetLastError(std::string& text) override { return m_texts.Pop(text); }
  void Shutdown() override {
    // The receiver is left and stopped before the journal entry, so a recorded shutdown implies
    // the listener is gone, as the first test checks.
    std::call_once(m_once, [this] {
      m_receiver.Leave();
      m_receiver.Stop();
      if (g_journal) g_journal->Shut(m_id);
    });
  }

 private:
  CDeviceLink* m_link;
  DWORD m_id;
  CTextQueue m_texts;
  // Declared after m_link, m_id and m_texts, so those exist before the receiver's callback can use
  // them.
  CChannelReceiver m_receiver;
  std::once_flag m_once;
};

// Builds a row whose ProtocolID and router channel are the same id. The rest comes from the
// arguments.
ChannelRow TestRow(DWORD id, const char* name, DWORD port, int rank, bool reports) {
  ChannelRow row;
  row.protocolId = id;
  row.name = name;
  row.routerChannel = id;
  row.adapterPort = port;
  row.shutdownRank = rank;
  row.reportsLastError = reports;
  // The factory ignores the row and both WORD arguments. Each call returns a new CTestChannel on
  // the given link, keyed by the captured id.
  row.create = [id](const ChannelRow&, CDeviceLink* link, WORD, WORD) {
    return std::make_shared<CTestChannel>(link, id);
  };
  return row;
}

// The library's router channels and those of the test rows.
std::vector<CChannelRouter::ServedChannel> ServedWithTestRows() {
  // Keeps the library's defaults and adds each test ID with second field 0, like {7, 0} in the
  // router test, so it is served under its own number.
  std::vector<CChannelRouter::ServedChannel> served = CChannelRouter::DefaultChannels();
  for (DWORD id : {kTestA, kTestB, kTestC, kTestD}) served.push_back({id, 0});
  return served;
}

// Polls every 2 ms for up to 20 seconds. Callers assert on the result, so a lost reply fails the
// test instead of hanging it.
template <typename Pred>
bool WaitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls the condition
  }
  return true;
}

class ChannelTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any row exists, so every channel created during the test records into this
    // fixture's journal.
    g_journal = &journal;
    // Ranks against the ProtocolIDs' order: A after D after C after B.
    ASSERT_TRUE(AddChannelRow(TestRow(kTestA, "test A", kTestA, 1000, true)));
    // B has port 0 and reportsLastError false, so its FAIL text is queued but never handed out by
    // the device.
    ASSERT_TRUE(AddChannelRow(TestRow(kTestB, "test B", 0, 900, false)));
    // Ranks A 1000, B 900, C 800 lead the shutdown test to expect C, then B, then A: the lowest
    // rank shuts down first.
    ASSERT_TRUE(AddChannelRow(TestRow(kTestC, "test C", 0, 800, true)));
    // D names A's ProtocolID as its adapter port, so D cannot connect while A holds it.
    ASSERT_TRUE(AddChannelRow(TestRow(kTestD, "test D", kTestA, 950, true)));
  }
  void TearDown() override {
    // Rows outlive the fixture. Each must be removed, or the next SetUp's AddChannelRow would be
    // refused as a duplicate ProtocolID.
    for (DWORD id : {kTestA, kTestB, kTestC, kTestD}) EXPECT_TRUE(RemoveChannelRow(id));
    g_journal = nullptr;
  }
  // Owned by the fixture; TearDown clears g_journal before this is destroyed.
  Journal journal;
};

TEST_F(ChannelTableTest, RowAloneMakesTheChannelReachableAndHeardInGetLastError) {
  // Serving the test IDs lets Inject on 0x7E01 reach the channel's receiver.
  CRecordingDeviceLink link(ServedWithTestRows());
  {
    // Scoped in the block so the device and its channels are destroyed before the recording link
    // they use.
    CESP32_S3 device(&link, 0, 0);
    DWORD channel = 0;
    ASSERT_EQ(device.PassThruConnect(kTestA, 500000, 0, channel), STATUS_NOERROR);
    EXPECT_EQ(channel, kTestA);
    EXPECT_TRUE(device.HasChannel(kTestA));
    // One listener: the receiver of the channel just created.
    EXPECT_EQ(link.Listeners(kTestA), 1u);
    ASSERT_EQ(link.CountSent(kOpenCommand), 1u);
    EXPECT_EQ(link.Sent().back().address, kTestA);

    // Fakes a FAIL reply to the open on A's router channel. Delivery is asynchronous, hence the
    // wait on the journal.
    link.Inject(kTestA, kTagFail, kOpenCommand, 0, "test channel fault");
    ASSERT_TRUE(WaitFor([&] { return journal.Texts() == 1; }));
    std::string text;
    ASSERT_TRUE(device.GetLastError(text));
    EXPECT_EQ(text, "test channel fault");
    // False now because the single queued text was popped by the call before.
    EXPECT_FALSE(device.GetLastError(text));

    device.Shutdown();
    EXPECT_EQ(journal.Shutdowns(), std::vector<DWORD>{kTestA});
    // The channel's Shutdown removed its receiver from the link.
    EXPECT_EQ(link.Listeners(kTestA), 0u);
  }
}

// A channel that implements only what it must (connect, disconnect, read,
// write, shutdown) refuses filters, periodic messages and ioctls with
// ERR_NOT_SUPPORTED and a reason: nothing reports success for what it did
// not do.
TEST_F(ChannelTableTest, AChannelWithoutOverridesRefusesWithAReason) {
  CRecordingDeviceLink link(ServedWithTestRows());
  CESP32_S3 device(&link, 0, 0);
  DWORD channel = 0;
  ASSERT_EQ(device.PassThruConnect(kTestA, 500000, 0, channel), STATUS_NOERROR);
  // Snapshot after connect. The final comparison shows the refused calls sent nothing to the
  // adapter.
  const size_t sent = link.SentCount();
  PASSTHRU_MSG mask{}, pattern{};
  mask.DataSize = pattern.DataSize = 4;
  DWORD id = 0;
  // Each entry pairs a trace label with a call expected to return ERR_NOT_SUPPORTED.
  const std::vector<std::pair<const char*, std::function<long()>>> calls = {
      {"filter start",
       [&] { return device.PassThruStartMsgFilter(kTestA, PASS_FILTER, &mask, &pattern, nullptr, &id); }},
      {"filter stop", [&] { return device.PassThruStopMsgFilter(kTestA, 1); }},
      {"ioctl", [&] { return device.PassThruIoctl(kTestA, CLEAR_RX_BUFFER, nullptr, nullptr, 1000); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    std::string reason;
    {
      tl::lasterror::CallScope scope;
      // End passes the call's status through for the comparison. Once the scope closes, TakeReason
      // must yield the reason left for it.
      EXPECT_EQ(ERR_NOT_SUPPORTED, scope.End(call.second()));
    }
    ASSERT_TRUE(tl::lasterror::TakeReason(reason));
    // Position 0 means the reason begins with the prefix, not merely contains it.
    EXPECT_EQ(0u, reason.find("This channel does not support ")) << reason;
  }
  EXPECT_EQ(sent, link.SentCount());
  device.Shutdown();
}

TEST_F(ChannelTableTest, ShutdownFollowsRanksAndOnlyReportingRowsAreAsked) {
  CRecordingDeviceLink link(ServedWithTestRows());
  CESP32_S3 device(&link, 0, 0);
  DWORD channel = 0;
  // D is left out because it shares A's port.
  for (DWORD id : {kTestA, kTestB, kTestC})
    ASSERT_EQ(device.PassThruConnect(id, 500000, 0, channel), STATUS_NOERROR) << std::hex << id;

  // B does not report its text; C does.
  link.Inject(kTestB, kTagFail, kOpenCommand, 0, "text of B");
  // B's channel did queue its text, as the journal count shows, yet the device returns none
  // because B's row does not report.
  ASSERT_TRUE(WaitFor([&] { return journal.Texts() == 1; }));
  std::string text;
  EXPECT_FALSE(device.GetLastError(text));
  link.Inject(kTestC, kTagFail, kOpenCommand, 0, "text of C");
  ASSERT_TRUE(WaitFor([&] { return journal.Texts() == 2; }));
  ASSERT_TRUE(device.GetLastError(text));
  EXPECT_EQ(text, "text of C");

  device.Shutdown();
  // The order follows ascending rank (800, 900, 1000), not the connect order or the ProtocolID
  // order.
  EXPECT_EQ(journal.Shutdowns(), (std::vector<DWORD>{kTestC, kTestB, kTestA}));
}

TEST_F(ChannelTableTest, PortOwnershipAndNamesComeFromTheRows) {
  // Row lookups need no device: D's adapter port is A's ProtocolID.
  EXPECT_EQ(AdapterPortOf(kTestD), kTestA);
  EXPECT_STREQ(ChannelName(kTestA), "test A");
  CRecordingDeviceLink link(ServedWithTestRows());
  CESP32_S3 device(&link, 0, 0);
  DWORD channel = 0;
  ASSERT_EQ(device.PassThruConnect(kTestA, 500000, 0, channel), STATUS_NOERROR);
  // A holds the port, so D is refused. The reason names the holder by row name and hexadecimal ID.
  EXPECT_EQ(device.PassThruConnect(kTestD, 500000, 0, channel), ERR_CHANNEL_IN_USE);
  std::string text;
  ASSERT_TRUE(device.GetLastError(text));
  EXPECT_NE(text.find("the test A channel (0x7E01)"), std::string::npos) << text;
  EXPECT_FALSE(device.HasChannel(kTestD));
}

TEST(ChannelTable, BuiltInRowsInShutdownOrderAndGuarded) {
  // The ECU-simulation channel's row, as the library adds it when it loads
  // (a second call keeps the one row).
  ASSERT_TRUE(AddEcuSimChannelRow());
  ASSERT_TRUE(AddEcuSimChannelRow());
  std::vector<DWORD> order;
  std::vector<const tl::ReplyTextRule*> rules;
  for (const ChannelRow& row : ChannelRows()) {
    order.push_back(row.protocolId);
    rules.push_back(row.replyTexts);
  }
  // The single 0xF002 entry shows the repeated add made no second row. The fixture's rows are
  // absent because TearDown removed them.
  EXPECT_EQ(order, (std::vector<DWORD>{5, 6, 0x800C, 0xF002, 3}));
  // Each built-in row points at its own static rule, compared by address.
  EXPECT_EQ(rules, (std::vector<const tl::ReplyTextRule*>{&tl::kCanReplyTexts, &tl::kIsoReplyTexts,
                                                           &tl::kJ1939ReplyTexts,
                                                           &tl::kEcuSimReplyTexts,
                                                           &tl::kKlineReplyTexts}));
  struct Case {
    DWORD id;
    const char* name;
    DWORD port;
  } cases[] = {{5, "CAN", 5},         {6, "ISO 15765", 6},         {0x800C, "SAE J1939", 5},
               {0xF002, "ECU simulation", 5}, {3, "ISO 9141", 3}, {0x9000, "unknown", 0}};
  for (const Case& c : cases) {
    EXPECT_STREQ(ChannelName(c.id), c.name) << std::hex << c.id;
    EXPECT_EQ(AdapterPortOf(c.id), c.port) << std::hex << c.id;
  }
  // A ProtocolID has one row; a row needs a factory; built-in rows stay.
  ChannelRow dup = TestRow(5, "second CAN", 5, 0, true);
  // Refused because ProtocolID 5 already has the CAN row.
  EXPECT_FALSE(AddChannelRow(dup));
  ChannelRow empty = TestRow(0x7E09, "no factory", 0, 0, true);
  empty.create = nullptr;
  EXPECT_FALSE(AddChannelRow(empty));
  // Built-in rows cannot be removed; the CAN name is unchanged afterwards.
  EXPECT_FALSE(RemoveChannelRow(5));
  EXPECT_STREQ(ChannelName(5), "CAN");
}

TEST(ChannelTable, EcuSimulationRowCreatesTheResponder) {
  // Added here too, so the test does not depend on another test having added the row.
  ASSERT_TRUE(AddEcuSimChannelRow());
  CRecordingDeviceLink link;
  std::shared_ptr<CDeviceChannel> channel = CreateDeviceChannel(0xF002, &link, 0, 0);
  ASSERT_NE(channel, nullptr);
  // The ECU simulation's factory makes a CISO15765Process.
  EXPECT_NE(dynamic_cast<CISO15765Process*>(channel.get()), nullptr);
  channel.reset();
  // No row for 0x9000, so no channel is made.
  EXPECT_EQ(CreateDeviceChannel(0x9000, &link, 0, 0), nullptr);
}

TEST(ChannelRouterSet, ServesExactlyItsChannels) {
  // Channel 7 served; 8 served and reached by registering under 9.
  CChannelRouter router(16, {{7, 0}, {8, 9}});
  // Manual-reset events that start unset. Their addresses identify the consumers in Register, Pop,
  // QueuedCount and Unregister.
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  router.Register(7, &a);
  router.Register(9, &b);
  EXPECT_EQ(router.ConsumerCount(7), 1u);
  // The consumer registered under 9 counts as a consumer of 8.
  EXPECT_EQ(router.ConsumerCount(8), 1u);
  EXPECT_EQ(router.ConsumerCount(5), 0u);
  std::unique_ptr<RoutedMessage> m(new RoutedMessage());
  std::memset(m.get(), 0, sizeof(RoutedMessage));
  // Push returns true for every channel, served or not. An unserved push is not refused but
  // reaches no queue.
  for (uint32_t ch : {7u, 8u, 9u, 5u}) EXPECT_TRUE(router.Push(ch, m.get()));
  EXPECT_EQ(router.QueuedCount(7), 1u);
  // b sees exactly one message on 8, so the push to 9 added nothing to it.
  EXPECT_EQ(router.QueuedCount(8, &b), 1u);  // the push to 9 reached nobody
  std::unique_ptr<RoutedMessage> out(new RoutedMessage());
  EXPECT_FALSE(router.Pop(5, out.get(), &c));
  // Unregistering under the alias 9 frees channel 8.
  EXPECT_TRUE(router.Unregister(9, &b));
  EXPECT_EQ(router.ConsumerCount(8), 0u);

  // The library's set: 0xF001, 5 (0xF002 registers there), 6; 3 is not served.
  CChannelRouter lib;
  lib.Register(0xF002, &a);
  EXPECT_EQ(lib.ConsumerCount(5), 1u);
  EXPECT_EQ(lib.ConsumerCount(3), 0u);
  lib.Register(0xF001, &b);
  lib.Register(6, &c);
  EXPECT_EQ(lib.ConsumerCount(0xF001), 1u);
  EXPECT_EQ(lib.ConsumerCount(6), 1u);
  lib.Unregister(0xF002, &a);
  lib.Unregister(0xF001, &b);
  lib.Unregister(6, &c);
  // Closed only after every registration using their addresses was removed.
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
}

TEST(ReplyTextRule, OneRuleWithARowPerChannel) {
  // Tag of an OKAY reply and the command word the cases below treat as a damaged frame.
  constexpr uint32_t kOkay = 0x59414B4F, kDamaged = 0xFFF0;
  // Compared character for character with what the rules return.
  const std::string unknown = "Unkonow Error";
  struct Case {
    const tl::ReplyTextRule* rule;
    const char* row;
    uint32_t tag;
    uint32_t command;
    const char* payload;
    // Expected result; an empty string means the rule gives no text.
    std::string text;
  } cases[] = {
      // OKAY with payload: the payload, on every row.
      {&tl::kAdapterReplyTexts, "adapter", kOkay, 0x1234, "ok", "ok"},
      {&tl::kCanReplyTexts, "CAN", kOkay, 0x1001, "ok", "ok"},
      {&tl::kIsoReplyTexts, "ISO 15765", kOkay, 0xA0001, "ok", "ok"},
      {&tl::kJ1939ReplyTexts, "J1939", kOkay, 0x1001, "ok", "ok"},
      {&tl::kKlineReplyTexts, "ISO 9141", kOkay, 0x11003, "ok", "ok"},
      // OKAY without payload: the row's word, or no text.
      {&tl::kAdapterReplyTexts, "adapter", kOkay, 0x1001, "", ""},
      {&tl::kCanReplyTexts, "CAN", kOkay, 0x1001, "", "Function call successful"},
      {&tl::kCanReplyTexts, "CAN", kOkay, 0x2014, "", ""},
      {&tl::kIsoReplyTexts, "ISO 15765", kOkay, 0xA0001, "", "<A0001><UDS Tx OK>"},
      {&tl::kIsoReplyTexts, "ISO 15765", kOkay, 0x1001, "", "<1001><CAN Open OK>"},
      {&tl::kIsoReplyTexts, "ISO 15765", kOkay, 0x4242, "", "<4242><Unkown>"},
      {&tl::kJ1939ReplyTexts, "J1939", kOkay, 0x1001, "", ""},
      {&tl::kKlineReplyTexts, "ISO 9141", kOkay, 0x11003, "", ""},
      // FAIL: fixed text of the row's send command before its payload.
      {&tl::kCanReplyTexts, "CAN", kTagFail, 0x1003, "busy",
       "Fail to send CAN Frame, Please check connection."},
      {&tl::kKlineReplyTexts, "ISO 9141", kTagFail, 0x11003, "",
       "Fail to send ISO9141 Frame, Please check connection."},
      {&tl::kCanReplyTexts, "CAN", kTagFail, 0x1001, "no bus", "no bus"},
      {&tl::kAdapterReplyTexts, "adapter", kTagFail, 0x1001, "", unknown},
      {&tl::kCanReplyTexts, "CAN", kTagFail, 0x1001, "", unknown},
      {&tl::kIsoReplyTexts, "ISO 15765", kTagFail, 0xA0001, "", unknown},
      {&tl::kJ1939ReplyTexts, "J1939", kTagFail, 0x1001, "", unknown},
      {&tl::kKlineReplyTexts, "ISO 9141", kTagFail, 0x11001, "", unknown},
      // A damaged-frame FAIL without text: bare on the message channels.
      {&tl::kAdapterReplyTexts, "adapter", kTagFail, kDamaged, "", unknown},
      {&tl::kCanReplyTexts, "CAN", kTagFail, kDamaged, "", unknown},
      {&tl::kIsoReplyTexts, "ISO 15765", kTagFail, kDamaged, "", ""},
      {&tl::kJ1939ReplyTexts, "J1939", kTagFail, kDamaged, "", ""},
      {&tl::kKlineReplyTexts, "ISO 9141", kTagFail, kDamaged, "", ""},
      {&tl::kIsoReplyTexts, "ISO 15765", kTagFail, kDamaged, "crc", "crc"},
      {&tl::kEcuSimReplyTexts, "ECU simulation", kTagFail, kDamaged, "", "Data Frame CRC Error"},
      {&tl::kEcuSimReplyTexts, "ECU simulation", kTagFail, 0xA0001, "", unknown},
      {&tl::kEcuSimReplyTexts, "ECU simulation", kOkay, 0xA0001, "", ""},
      {&tl::kEcuSimReplyTexts, "ECU simulation", kOkay, 0xA0001, "ok", "ok"},
      // CH32V307: an OKAY carries text only for its three text commands; a
      // FAIL its payload or the unknown-error text.
      {&tl::kCh32ReplyTexts, "CH32V307", kOkay, 0x4004, "reply", "reply"},
      {&tl::kCh32ReplyTexts, "CH32V307", kOkay, 0x5004, "reply", "reply"},
      {&tl::kCh32ReplyTexts, "CH32V307", kOkay, 0x6003, "reply", "reply"},
      {&tl::kCh32ReplyTexts, "CH32V307", kOkay, 0x4001, "ignored", ""},
      {&tl::kCh32ReplyTexts, "CH32V307", kOkay, 0x4004, "", ""},
      {&tl::kCh32ReplyTexts, "CH32V307", kTagFail, 0x4001, "refused", "refused"},
      {&tl::kCh32ReplyTexts, "CH32V307", kTagFail, 0x4001, "", unknown},
      {&tl::kCh32ReplyTexts, "CH32V307", kTagFail, kDamaged, "", unknown},
      // Other tags carry no reply text.
      {&tl::kCanReplyTexts, "CAN", 0x45545257, 0x1007, "frames", ""},
  };
  for (const Case& c : cases) {
    // Copied into a string, so an empty payload passes a valid pointer with length 0. The failure
    // message names the row, tag and command in hexadecimal.
    const std::string payload = c.payload;
    EXPECT_EQ(tl::ReplyText(*c.rule, c.tag, c.command,
                            reinterpret_cast<const uint8_t*>(payload.data()),
                            static_cast<uint32_t>(payload.size())),
              c.text)
        << c.row << " tag " << std::hex << c.tag << " command " << c.command;
  }
}

}  // namespace
