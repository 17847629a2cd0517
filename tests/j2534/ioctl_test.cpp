// Vendor ioctls on the adapter channel (ChannelID 0xF002F001), the
// damaged-frame repetition, GetLastError, and the simulator table upload.
#include <chrono>
#include <cstring>
#include <thread>

#include "J2534Harness.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

constexpr unsigned long kAdapterChannel = 0xF002F001;

class IoctlTest : public J2534Test {
 protected:
  void SetUp() override {
    J2534Test::SetUp();
    LoadLibrary();
    StartAdapter(DefaultConfig());
    OpenDevice();
    unsigned long channel = 0;
    ASSERT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, TL_PROTOCOL_ADAPTER, 0, 0, &channel));
    ASSERT_EQ(kAdapterChannel, channel);
  }
  std::string Input(const std::string& text) {
    return Base64Encode(std::vector<uint8_t>(text.begin(), text.end()));
  }
  size_t Sent(uint32_t id) { return Requests(id).size(); }
};

TEST_F(IoctlTest, ReadDeviceInfoReturnsTheJsonAsBase64) {
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 'x');
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, READ_DEVICE_INFO, nullptr, out.data()));
  const size_t length = std::strlen(out.data());
  ASSERT_LT(length, out.size());
  const std::string json = Base64Decode(out.data());
  EXPECT_NE(std::string::npos, json.find("\"version\":\"SAE J2534")) << json;
  EXPECT_NE(std::string::npos, json.find("\"mcu_info\"")) << json;
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>(json.begin(), json.end())), std::string(out.data()));
}

TEST_F(IoctlTest, CommandsCarryTheirInputAndArgument) {
  std::string ssid = Input("Workshop-5G");
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, SET_WIFI_SSID, &ssid[0], nullptr));
  tlemu::Bytes value;
  ASSERT_TRUE(model_->Setting(SET_WIFI_SSID, value));
  EXPECT_EQ("Workshop-5G", std::string(value.begin(), value.end()));
  tlemu::RxRecord rec;
  ASSERT_TRUE(WaitCommand(SET_WIFI_SSID, &rec));
  EXPECT_EQ(0xF001u, rec.msg.address);

  // 0xF5003: the first two bytes are the argument, nothing else is sent;
  // 0xF5004: the rest of the bytes follow as payload.
  std::string word = Base64Encode({0x34, 0x12});
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, 0xF5003, &word[0], nullptr));
  ASSERT_TRUE(WaitCommand(0xF5003, &rec));
  EXPECT_EQ(0x1234u, rec.msg.argument);
  EXPECT_TRUE(rec.msg.payload.empty());
  std::string wordAndData = Base64Encode({0x01, 0x00, 'a', 'b'});
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, 0xF5004, &wordAndData[0], nullptr));
  ASSERT_TRUE(WaitCommand(0xF5004, &rec));
  EXPECT_EQ(1u, rec.msg.argument);
  EXPECT_EQ((tlemu::Bytes{'a', 'b'}), rec.msg.payload);

  // Firmware chunk: binary payload.
  std::string chunk = Base64Encode({0x00, 0xC0, 0xDB, 0xFF, 0x10});
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, FW_CHUNK, &chunk[0], nullptr));
  EXPECT_EQ((tlemu::Bytes{0x00, 0xC0, 0xDB, 0xFF, 0x10}), model_->FirmwareImage());
}

TEST_F(IoctlTest, MissingInputAndUnknownIdsSendNothing) {
  const uint64_t before = LastSeq();
  char out[TL_VENDOR_IOCTL_OUTPUT_SIZE];
  EXPECT_EQ(ERR_INVALID_MSG, pt_.Ioctl(kAdapterChannel, FW_CHUNK, nullptr, out));
  EXPECT_EQ(ERR_INVALID_MSG, pt_.Ioctl(kAdapterChannel, 0xA007, nullptr, out));
  for (unsigned long id : {0xA104ul, 0xF100Ful, 0xF1010ul, 0xF600Bul, 0x12345ul}) {
    EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Ioctl(kAdapterChannel, id, nullptr, out)) << std::hex << id;
  }
  // The event list is empty.
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, 0xA008, nullptr, out));
  EXPECT_EQ(before, SeqBefore(AdapterMarker()));
  // An ioctl on a ProtocolID that is not connected.
  EXPECT_EQ(ERR_INVALID_CHANNEL_ID, pt_.Ioctl(0xF0020006, READ_DEVICE_INFO, nullptr, out));
}

TEST_F(IoctlTest, FailureTextGoesToOutputAndGetLastError) {
  emu_->SetPolicy(SET_WIFI_PASSWORD, tlemu::ReplyPolicy::Fail("refused: too short"));
  std::string input = Input("abc");
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  EXPECT_EQ(ERR_FAILED, pt_.Ioctl(kAdapterChannel, SET_WIFI_PASSWORD, &input[0], out.data()));
  EXPECT_EQ("refused: too short", Base64Decode(out.data()));
  EXPECT_EQ(1u, Sent(SET_WIFI_PASSWORD));
  char text[80];
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ("refused: too short", text);
  // Taken: the next call finds no text and writes an empty one.
  std::memset(text, 'x', sizeof(text));
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_STREQ("", text);
}

TEST_F(IoctlTest, DamagedFrameReportsAreRepeatedFourTimes) {
  struct Case {
    int crcErrors;
    long expected;
    size_t sent;
  } cases[] = {{4, TL_DEVICE_CRC_ERROR, 4}, {3, STATUS_NOERROR, 4}, {1, STATUS_NOERROR, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crcErrors);
    emu_->ClearRecords();
    emu_->SetPolicy(SET_STATIC_IP, tlemu::ReplyPolicy::CrcErrors(c.crcErrors, tlemu::ReplyPolicy::Okay("ok")));
    std::string input = Input("192.168.1.20");
    std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
    EXPECT_EQ(c.expected, pt_.Ioctl(kAdapterChannel, SET_STATIC_IP, &input[0], out.data()));
    EXPECT_EQ(c.sent, Sent(SET_STATIC_IP));
    EXPECT_EQ(c.expected == STATUS_NOERROR ? "ok" : "", Base64Decode(out.data()));
  }
}

TEST_F(IoctlTest, LongErrorTextIsCutTo79Characters) {
  const std::string longText(200, 'e');
  emu_->SetPolicy(SET_GATEWAY, tlemu::ReplyPolicy::Fail(longText));
  std::string input = Input("10.0.0.1");
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  EXPECT_EQ(ERR_FAILED, pt_.Ioctl(kAdapterChannel, SET_GATEWAY, &input[0], out.data()));
  char text[100];
  std::memset(text, '#', sizeof(text));
  ASSERT_EQ(STATUS_NOERROR, pt_.GetLastError(text));
  EXPECT_EQ(std::string(79, 'e'), std::string(text));
  EXPECT_EQ('#', text[80]);
}

// A device text that the adapter sends on its own never answers a waiting
// ioctl; it is kept for PassThruGetLastError.
TEST_F(IoctlTest, DeviceTextDoesNotEndAWait) {
  emu_->SetPolicy(READ_DEVICE_INFO,
                  tlemu::ReplyPolicy::Delayed(400, tlemu::ReplyPolicy::Okay("{\"version\":\"SAE J2534 late\"}")));
  // The text comes once the request reached the adapter, while its answer is held.
  std::thread texter([&] {
    if (WaitCommand(READ_DEVICE_INFO)) model_->SendDeviceText("battery low");
  });
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(kAdapterChannel, READ_DEVICE_INFO, nullptr, out.data()));
  texter.join();
  EXPECT_NE(std::string::npos, Base64Decode(out.data()).find("SAE J2534"));
  // Kept for GetLastError once the library has it.
  char text[80] = "";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pt_.GetLastError(text) == STATUS_NOERROR && text[0] != '\0'; }));
  EXPECT_STREQ("battery low", text);
}

TEST_F(IoctlTest, SimulatorTableUploadBecomesCommandF100F) {
  PASSTHRU_MSG entries[2];
  std::memset(entries, 0, sizeof(entries));
  const uint8_t first[] = {0x00, 0x00, 0xF1, 0x90, 'V', 'I', 'N', '1'};
  const uint8_t second[] = {0x00, 0x00, 0xF1, 0x87, 'P', 'N'};
  entries[0].ProtocolID = TL_PROTOCOL_SIM_TABLE;
  entries[0].TxFlags = 0x22;
  entries[0].DataSize = sizeof(first);
  std::memcpy(entries[0].Data, first, sizeof(first));
  entries[1].ProtocolID = TL_PROTOCOL_SIM_TABLE;
  entries[1].TxFlags = 0x2E;
  entries[1].DataSize = sizeof(second);
  std::memcpy(entries[1].Data, second, sizeof(second));
  unsigned long num = 2;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(kAdapterChannel, entries, &num, 1000));
  EXPECT_EQ(2ul, num);
  const auto table = model_->SimTable();
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(0x22, table[0].service);
  EXPECT_EQ(0xF190u, table[0].did);
  EXPECT_EQ((tlemu::Bytes{'V', 'I', 'N', '1'}), table[0].value);
  EXPECT_EQ(0x2E, table[1].service);
  EXPECT_EQ(0xF187u, table[1].did);

  // A refused entry ends the write; the count says how many went through.
  emu_->SetPolicy(tlemu::kCmdSimTableEntry, tlemu::ReplyPolicy::Fail("table full"));
  num = 2;
  EXPECT_EQ(ERR_FAILED, pt_.WriteMsgs(kAdapterChannel, entries, &num, 1000));
  EXPECT_EQ(0ul, num);
}

// The CAN channel's form of the vendor ioctls: command 0, the IoctlID as
// argument, address 0; answered on the CAN channel.
TEST_F(IoctlTest, CanChannelFormOfReadDeviceInfo) {
  const unsigned long can = ConnectCan();
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  ASSERT_EQ(STATUS_NOERROR, pt_.Ioctl(can, READ_DEVICE_INFO, nullptr, out.data()));
  EXPECT_NE(std::string::npos, Base64Decode(out.data()).find("SAE J2534"));
  const auto calls = model_->VendorCallsOf(READ_DEVICE_INFO);
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().canForm);
  // GET_CONFIG sends nothing; without a list it says so.
  const uint64_t before = LastSeq();
  EXPECT_EQ(ERR_NULL_PARAMETER, pt_.Ioctl(can, GET_CONFIG, nullptr, nullptr));
  EXPECT_EQ(before, SeqBefore(Marker(can)));
}

}  // namespace
// Every IoctlID is answered at once: the J2534 ids on a CAN channel, and
// the vendor commands that need an input when it is missing.
TEST_F(IoctlTest, EveryIdIsAnsweredWithoutWaiting) {
  const unsigned long can = ConnectCan();
  struct Row {
    unsigned long channel;
    unsigned long id;
    long status;
  };
  std::vector<Row> rows;
  for (unsigned long id = 0; id <= 0x20; ++id) {
    long status = ERR_INVALID_IOCTL_ID;
    if (id == GET_CONFIG || id == SET_CONFIG) status = ERR_NULL_PARAMETER;
    if (id == READ_VBATT || id == READ_PROG_VOLTAGE) status = ERR_NOT_SUPPORTED;
    if (id == CLEAR_TX_BUFFER || id == CLEAR_RX_BUFFER || id == CLEAR_PERIODIC_MSGS ||
        id == CLEAR_MSG_FILTERS) {
      status = STATUS_NOERROR;
    }
    rows.push_back({can, id, status});
  }
  for (unsigned long id :
       {FW_COMMAND, SEND_DEVICE_KEY, SET_WIFI_SSID, SET_WIFI_PASSWORD, SET_STATIC_IP, SET_GATEWAY,
        SET_SUBNET, SET_NETWORK_MODE, SET_MQTT_SERVER, SET_MQTT_PORT, SET_MQTT_USER,
        SET_MQTT_PASSWORD, SET_SIM_ISO15765_LOG, SET_SIM_TX_ID, SET_SIM_RX_ID, SET_SIM_BAUD,
        SET_SIM_CAN_TX_PIN, SET_SIM_CAN_RX_PIN, SET_SIM_ISO14229_LOG}) {
    rows.push_back({kAdapterChannel, id, ERR_NULL_PARAMETER});
  }
  const uint64_t before = LastSeq();
  char out[TL_VENDOR_IOCTL_OUTPUT_SIZE];
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.id));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(row.status, pt_.Ioctl(row.channel, row.id, nullptr, out));
    // Refused at once: load-scaled bound (tests/support/Timing.h).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), testsupport::Slack(100));
  }
  EXPECT_EQ(before, SeqBefore(Marker(can)));  // nothing was sent
}

}  // namespace j2534test
