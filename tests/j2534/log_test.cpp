// The library's log file with Enablelog on: the exports' texts, and that
// neither the handshake text nor any key byte is ever written.
#include <cstring>
#include <regex>

#include "../net/NetTestUtil.h"
#include "J2534Harness.h"

namespace j2534test {
namespace {

// Fixture that turns the library's logging on through the registry, so each test can read the log
// file the exports write.
class LogTest : public J2534Test {
 protected:
  // Keeps the base registry values, then sets Enablelog to 1 and points Logfile2534 at a file in
  // the scratch directory, so each test reads only its own log.
  void WriteRegistry() override {
    J2534Test::WriteRegistry();
    logFile_ = scratch_ + "/j2534.log";
    RegSetDword(kLibraryKey, "Enablelog", 1);
    RegSetString(kLibraryKey, "Logfile2534", logFile_);
  }
  // A record's text follows " ," and ends at CR LF, so this matches only when `line` is the whole
  // tail of a record, not a fragment in the middle of a longer one.
  bool Has(const std::string& log, const std::string& line) {
    return log.find(" ," + line + "\r\n") != std::string::npos;
  }
  // Set in WriteRegistry; every test reads the log from this path.
  std::string logFile_;
};

// Runs one session that calls each export once, so every export's record, and the handshake's, can
// be looked for in one log.
TEST_F(LogTest, ExportsWriteTheirTexts) {
  LoadLibrary();
  auto model = StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  const unsigned long can = ConnectCan();

  PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {}), pattern = CanMsg(0x7E8, {});
  unsigned long filterId = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
  PASSTHRU_MSG msg = CanMsg(0x7E0, {0x02, 0x10, 0x03});
  unsigned long num = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.WriteMsgs(can, &msg, &num, 100));
  PASSTHRU_MSG rx[1];
  num = 1;
  ASSERT_EQ(STATUS_NOERROR, pt_.ReadMsgs(can, rx, &num, 2000));
  EXPECT_EQ(STATUS_NOERROR, pt_.StopMsgFilter(can, filterId));
  unsigned long adapter = 0;
  ASSERT_EQ(STATUS_NOERROR, pt_.Connect(id, TL_PROTOCOL_ADAPTER, 0, 0, &adapter));
  char text[80];
  // The result is not checked; only the call's entry record is looked for below.
  pt_.GetLastError(text);
  EXPECT_EQ(STATUS_NOERROR, pt_.Disconnect(can));
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
  // The device was closed by the test itself, which the flag records.
  open_ = false;

  // The log is read only after Close, so the records of every call above are already in it.
  const std::string log = ReadFile(logFile_);
  ASSERT_FALSE(log.empty());
  // Records: CR LF, the line, CR LF; the first is the initial line.
  EXPECT_EQ(0u, log.find("\r\nDefault "));
  EXPECT_NE(std::string::npos, log.find("Log Init :(Build Date:"));
  // The record header's date and time differ on each run, so they are matched by digit pattern
  // only.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\r\nINFO \\d{4}-\\d{2}-\\d{2}:,\\d{2}:\\d{2}:\\d{2}:\\d{3}  \t ,PassThruClose:Enter\r\n")))
      << log;
  EXPECT_TRUE(Has(log, "PassThruOpen; ERR_NOT_SUPPORTED(0x0); PARAMS = { pName = VRX_USB_J2534, *pDeviceID = 0xF002 }"));
  EXPECT_TRUE(Has(log, "PassThruConnect:Enter(Flag=0)"));
  EXPECT_TRUE(Has(log, "CESP32_S3_CAN::CESP32_S3_CAN, 0"));
  EXPECT_TRUE(Has(log, "PassThruConnect; STATUS_NOERROR(0x0); PARAMS = { DeviceID = 0xF002, ProtocolID = 5, Flags =0, BaudRate =  500000, *pChannelID = 0xF0020005 }"));
  EXPECT_TRUE(Has(log, "PassThruConnect; STATUS_NOERROR(0x0); PARAMS = { DeviceID = 0xF002, ProtocolID = 61441, Flags =0, BaudRate =  0, *pChannelID = 0xF002F001 }"));
  EXPECT_TRUE(Has(log, "CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER"));
  EXPECT_TRUE(Has(log, "CESP32_S3_CAN::ProcessRxThread:Filter is PASS_FILTER(66)"));
  EXPECT_TRUE(Has(log, "*pMaskMsg = ProtocolID=5, RxStatus=0, TxFlags=0, Timestamp=0, DataSize=0x4, ExtraDataIndex=0x0 Data = [FF FF FF FF ]"));
  EXPECT_TRUE(Has(log, "*pPatternMsg = ProtocolID=5, RxStatus=0, TxFlags=0, Timestamp=0, DataSize=0x4, ExtraDataIndex=0x0 Data = [00 00 07 E8 ]"));
  EXPECT_TRUE(Has(log, "Repeatition detected..."));
  EXPECT_TRUE(Has(log, "Similar logs were repeated 0 times."));
  EXPECT_TRUE(Has(log, "CESP32_S3_CAN::SendpassthruMsg, TxFlags(0)"));
  // The pointer value changes from run to run and is matched as any hex; the ChannelID, counts,
  // Timeout and data bytes are fixed.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("PassThruWriteMsgs, STATUS_NOERROR\\(0x0\\); PARAMS = \\{ ChannelID = F0020005, pMsg = 0x[0-9A-F]+, "
                      "\\*pNumMsgs\\[In\\] = 1, \\*pNumMsgs\\[Out\\] = 0, Timeout = 100\\}, Data= \\{00 00 07 E0 02 10 03 \\}")));
  EXPECT_TRUE(std::regex_search(log, std::regex("PassThruReadMsgs:Enter\\(PassThruReadMsgs:Requested Time::: \\d{2}:\\d{2}:\\d{2}:\\d{3}  \\)")));
  // The timestamp varies; the data is the reply that was read back through the PASS filter on
  // 0x7E8.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("PassThruReadMsgs: \\*pNumMsgs=\\(0/1\\), ProtocolID=5, RxStatus=0, TxFlags=0, Timestamp=\\d+, "
                      "DataSize=0xB, ExtraDataIndex=0x0,Data=\\{00 00 07 E8 06 50 03 00 32 01 F4 \\}")));
  EXPECT_TRUE(std::regex_search(
      log, std::regex("PassThruStopMsgFilter, STATUS_NOERROR\\(0x00\\); PARAMS = \\{ ChannelID = F0020005, FilterID = [0-9a-f]+ \\}")));
  EXPECT_TRUE(Has(log, "PassThruGetLastError(Enter)"));
  EXPECT_TRUE(Has(log, "PassThruDisconnect"));
  // The seed is logged as 16 hex digits, while the key's record gives only its length.
  EXPECT_TRUE(std::regex_search(log, std::regex("Received Seed From Device: [0-9A-F]{16}\r\n")));
  EXPECT_TRUE(Has(log, "Send Key To Device : (8 bytes)"));

  // No secret ever reaches the log.
  EXPECT_EQ(std::string::npos, log.find(kHandshakeText));
  // The key in hex must be 16 characters, so an empty key cannot make the search below pass for
  // nothing.
  const std::string key = nettest::Hex(model->ExpectedKey());
  ASSERT_EQ(16u, key.size());
  EXPECT_EQ(std::string::npos, log.find(key));
  // Exactly one key message reached the adapter; its payload must not appear in the log in Base64
  // form either.
  const auto sent = model->VendorCallsOf(SEND_DEVICE_KEY);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(std::string::npos, log.find(Base64Encode(sent[0].payload)));
}

TEST_F(LogTest, FailedOpenOfAnotherNameLogsItsRealResult) {
  LoadLibrary();
  tlemu::AdapterConfig cfg = DefaultConfig();
  cfg.persona = tlemu::Persona::WrongProduct;
  StartAdapter(cfg);
  unsigned long id = 0;
  // The log must show this call with the status it actually returned and the name it was given.
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>("SOME_DEVICE"), &id));
  // The UDS_SIM name logs only on success.
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(TL_DEVICE_UDS_SIM), &id));
  const std::string log = ReadFile(logFile_);
  EXPECT_TRUE(Has(log, "PassThruOpen; ERR_NOT_SUPPORTED(0x1); PARAMS = { pName = SOME_DEVICE, *pDeviceID = 0x0 }"));
  // The failed UDS_SIM open left no record naming it.
  EXPECT_EQ(std::string::npos, log.find("pName = VRX_USB_J2534_UDS_SIM"));
}

// An application that unloads the library after a session: the library's
// threads stop and its process-wide objects (logger included) are freed, so
// the leak checker of the sanitizer build finds nothing at exit.
TEST_F(LogTest, UnloadingTheLibraryAfterASessionFreesEverything) {
  // The log file survives Unload and still holds Close's record, written before the library was
  // freed.
  LoadLibrary();
  auto model = StartAdapter(DefaultConfig());
  const unsigned long id = OpenDevice();
  ConnectCan();
  EXPECT_EQ(STATUS_NOERROR, pt_.Close(id));
  open_ = false;
  pt_.Unload();
  EXPECT_NE(std::string::npos, ReadFile(logFile_).find("PassThruClose"));
}

}  // namespace
}  // namespace j2534test
