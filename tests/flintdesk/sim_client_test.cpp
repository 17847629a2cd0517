// The J2534 client's simulator commands through the real library to the
// emulated adapter in its ECU simulator persona: the SET_SIM_* commands with
// their payload texts, the table upload recorded byte-exact, refusals
// reported with their status.
#include <unistd.h>

#include <cstring>
#include <functional>

#include "SimulatorClientTest.h"

namespace {

using tlemu::Bytes;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SimClientTest : public simclienttest::SimulatorClientTest {};

TEST_F(SimClientTest, SimulatorCommandsCarryTheirTexts) {
  StartAdapter(SimulatorConfig());
  Connect();
  struct Case {
    const char* what;
    std::function<long(std::string*)> send;
    uint32_t id;
    const char* payload;
  } cases[] = {
      {"tx id 7E8", [&](std::string* r) { return client_.SetSimTxId(channel_, 2024, r); }, 0xF6002, "2024"},
      {"rx id 7E0", [&](std::string* r) { return client_.SetSimRxId(channel_, 2016, r); }, 0xF6003, "2016"},
      {"tx id FFFFFFFF", [&](std::string* r) { return client_.SetSimTxId(channel_, int32_t(0xFFFFFFFFu), r); },
       0xF6002, "-1"},
      {"baud typed", [&](std::string* r) { return client_.SetSimCanBaud(channel_, "333333", r); }, 0xF6004, "333333"},
      {"baud empty", [&](std::string* r) { return client_.SetSimCanBaud(channel_, "", r); }, 0xF6004, ""},
      {"rx pin", [&](std::string* r) { return client_.SetSimCanRxPin(channel_, 41, r); }, 0xF6006, "41"},
      {"tx pin", [&](std::string* r) { return client_.SetSimCanTxPin(channel_, 42, r); }, 0xF6005, "42"},
      {"15765 log on", [&](std::string* r) { return client_.SetSimIso15765Log(channel_, 1, r); }, 0xF6001, "1"},
      {"14229 log off", [&](std::string* r) { return client_.SetSimIso14229Log(channel_, 0, r); }, 0xF8001, "0"},
  };
  for (const Case& c : cases) {
    model_->ClearRecords();
    std::string reply = "stale";
    EXPECT_EQ(STATUS_NOERROR, c.send(&reply)) << c.what;
    const tlemu::VendorCall call = Last(c.id);
    EXPECT_EQ(B(c.payload), call.payload) << c.what;
    EXPECT_EQ(tlemu::kAdapterChannel, call.channel) << c.what;
    EXPECT_EQ(1u, model_->VendorCalls().size()) << c.what;
  }
}

TEST_F(SimClientTest, RefusedCommandsReportTheirStatusAndText) {
  StartAdapter(SimulatorConfig());
  Connect();
  model_->SetVendorRefusal(0xF6004, "Baud Not Supported");
  std::string reply;
  EXPECT_EQ(ERR_FAILED, client_.SetSimCanBaud(channel_, "2000000", &reply));
  EXPECT_EQ("Baud Not Supported", reply);
  model_->SetVendorRefusal(0xF100F, "Table Full");
  EXPECT_EQ(ERR_FAILED, client_.WriteEcuEntry(channel_, 0x22, 0xF190, 3, "ABC"));
  EXPECT_TRUE(model_->SimTable().empty());

  // The longest reply the adapter can give fits the reply buffer of a
  // one-character command.
  const std::string longReply(PASSTHRU_MSG_DATA_SIZE, 'R');
  model_->SetVendorReplyText(SET_SIM_ISO15765_LOG, longReply);
  EXPECT_EQ(STATUS_NOERROR, client_.SetSimIso15765Log(channel_, 1, &reply));
  EXPECT_EQ(longReply, reply);

  // Without a library nothing is sent and the status says so.
  client_.UnloadJ2534Dll();
  const size_t before = model_->VendorCalls().size();
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.SetSimTxId(channel_, 1));
  EXPECT_EQ(ERR_DEVICE_NOT_CONNECTED, client_.WriteEcuEntry(channel_, 0x22, 0xF190, 3, "ABC"));
  EXPECT_EQ(before, model_->VendorCalls().size());
}

TEST_F(SimClientTest, TableEntriesAreUploadedByteExact) {
  StartAdapter(SimulatorConfig());
  Connect();
  const std::string longest(PASSTHRU_MSG_DATA_SIZE - 4, 'L');
  struct Case {
    uint8_t sid;
    uint32_t did;
    std::string value;
    Bytes data;
  } cases[] = {
      {0x22, 0xF190, "ABC", {0x00, 0x00, 0xF1, 0x90, 'A', 'B', 'C'}},
      {0xE0, 0x0007E8, "", {0x00, 0x00, 0x07, 0xE8}},           // SID 0x7E0's low byte
      {0x2E, 0x12345678, "1A2B", {0x12, 0x34, 0x56, 0x78, '1', 'A', '2', 'B'}},  // hex sent as characters
      {0x22, 0xF18C, "a;b\n", {0x00, 0x00, 0xF1, 0x8C, 'a', ';', 'b', '\n'}},
      {0x31, 0x0101, longest, {}},
  };
  cases[4].data = {0x00, 0x00, 0x01, 0x01};
  cases[4].data.resize(4 + longest.size(), 'L');  // the DID, then `longest`
  for (const Case& c : cases) {
    model_->ClearRecords();
    EXPECT_EQ(STATUS_NOERROR, client_.WriteEcuEntry(channel_, c.sid, c.did, c.value.size(), c.value.data()))
        << c.value.size();
    const tlemu::VendorCall call = Last(tlemu::kCmdSimTableEntry);
    EXPECT_EQ(c.sid, call.argument);
    EXPECT_EQ(c.data, call.payload) << "value of " << c.value.size() << " bytes";
    ASSERT_EQ(1u, model_->SimTable().size());
    EXPECT_EQ(c.did, model_->SimTable()[0].did);
  }
  // One byte more than a message holds: refused before anything is sent.
  model_->ClearRecords();
  const std::string tooLong(PASSTHRU_MSG_DATA_SIZE - 3, 'L');
  EXPECT_EQ(ERR_INVALID_MSG, client_.WriteEcuEntry(channel_, 0x22, 1, tooLong.size(), tooLong.data()));
  // A marker: a good entry, sent after it and answered, is the only call.
  const std::string mark = "M";
  EXPECT_EQ(STATUS_NOERROR, client_.WriteEcuEntry(channel_, 0x22, 2, mark.size(), mark.data()));
  const std::vector<tlemu::VendorCall> calls = model_->VendorCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(tlemu::kCmdSimTableEntry, calls[0].id);
}

}  // namespace
