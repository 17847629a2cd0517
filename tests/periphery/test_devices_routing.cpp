// The stub FPGA device, the CH32V307 class and the manager's routing of
// their device types (0xF0030000, 0xF0010000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/TestSupport.h"
#include "api/PassThruApi.h"
#include "common/CrcUtil.h"
#include "device/CH32v307.h"
#include "device/StubDevice.h"
#include "transport/wire/MicroADB.h"
#include "usbtin_test_support.h"

// Reaches the manager's device slots, as an open would fill them.
class CPassThruApiTestAccess {
 public:
  // Tests the stub device, the CH32v307 device class and the pass-thru manager's routing of
  // channel IDs to them, using the recording hub and link doubles from the shared test support.
  // CPassThruApiTestAccess stands in for an open by putting a hub and a CH32v307 object straight
  // into the manager's slots; from then on the manager owns and deletes them. CH32v307 round trips
  // work by hooking the link's onWrite callback so that each write feeds a Reply back through
  // HandleMessage, and DeviceIoctl finds its answer while it waits. Each manager test builds a
  // fresh singleton under a temporary registry and host directory, and TearDown deletes it.
  static void SetHub(CPassThruApi* api, CUSBTin* hub) { api->m_pHub = hub; }
  static CUSBTin* Hub(CPassThruApi* api) { return api->m_pHub; }
  static CStubDevice* Stub(CPassThruApi* api) { return api->m_router.Stub(); }
  static void SetCH32(CPassThruApi* api, CH32v307* device) { api->m_router.SetCH32(device); }
};

namespace {

// Encodes the raw bytes of text with CrcUtil's encoder. The tests use it both to build ioctl input
// and to predict what an ioctl writes to its output buffer.
std::string Base64(const std::string& text) {
  return CrcUtil::GetInstance()->base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size());
}

// Builds a device reply from a tag, a command and a text payload. Both count and length carry the
// text size. The memset leaves every unused payload byte zero.
DeviceMessage Reply(uint32_t tag, uint32_t command, const std::string& text) {
  DeviceMessage m;
  std::memset(&m, 0, sizeof m);
  m.tag = tag;
  m.command = command;
  m.count = m.length = static_cast<uint32_t>(text.size());
  std::memcpy(m.payload, text.data(), text.size());
  return m;
}

// Reply tags passed to HandleMessage to mark an answer as success or failure.
constexpr uint32_t kOkay = 0x59414B4F;
constexpr uint32_t kFail = 0x4641494C;

// The stub accepts every call and changes nothing. Connect leaves the channel at 0x55, a send with
// a null message list succeeds, and its routine pointer is callable and returns 0.
TEST(StubDevice, EveryOperationIsANoOp) {
  CStubDevice stub(nullptr);
  DWORD channel = 0x55;
  EXPECT_EQ(stub.PassThruConnect(CAN, 500000, 0, channel), STATUS_NOERROR);
  EXPECT_EQ(channel, 0x55u);
  EXPECT_EQ(stub.PassThruDisconnect(5, 1000), STATUS_NOERROR);
  EXPECT_EQ(stub.SendpassthruMsg(5, nullptr, 0), STATUS_NOERROR);
  EXPECT_NE(stub.RoutineAddress(), nullptr);
  EXPECT_EQ(stub.RoutineAddress()(1, 2), 0);
  EXPECT_TRUE(stub.Ready());
  EXPECT_EQ(stub.Reserved1(), 0);
  EXPECT_EQ(stub.Reserved2(), 0);
  EXPECT_STREQ(CStubDevice::kDeviceName, "FPGA-TANG_NANO_9K");
}

// Each row holds an ioctl ID, whether IsVendorIoctl accepts it, and the payload and required flags
// it should report for that ID.
TEST(CH32v307, VendorIoctlTable) {
  struct Row {
    DWORD id;
    bool vendor, payload, required;
  };
  const Row rows[] = {
      {0x4001, true, false, false}, {0x4004, true, true, true},   {0x4006, true, true, true},
      {0x4007, false, false, false}, {0x5001, true, true, false}, {0x5003, true, false, false},
      {0x5005, true, true, true},   {0x5008, true, false, false}, {0x5009, false, false, false},
      {0x6003, true, true, true},   {0x6004, false, false, false}, {0x6005, true, false, false},
      {0xA004, false, false, false},
  };
  for (const Row& r : rows) {
    // The out flags start as the opposite of the expected values, so a match proves IsVendorIoctl
    // wrote them. For non-vendor IDs the flags are not checked.
    bool payload = !r.payload, required = !r.required;
    EXPECT_EQ(CH32v307::IsVendorIoctl(r.id, payload, required), r.vendor) << std::hex << r.id;
    if (!r.vendor) continue;
    EXPECT_EQ(payload, r.payload) << std::hex << r.id;
    EXPECT_EQ(required, r.required) << std::hex << r.id;
  }
}

TEST(CH32v307, IoctlSendsTheCommandAndBoundsItsOutput) {
  RecordingHub hub;
  RecordingLink* link = new RecordingLink;
  hub.AttachLink(link);
  CH32v307 device(&hub);
  EXPECT_TRUE(device.IsRunning());
  const std::string answer(64, 'x');
  // The reply is produced from inside the link write, so it reaches HandleMessage before or while
  // DeviceIoctl waits for it.
  link->onWrite = [&] { device.HandleMessage(Reply(kOkay, 0x4004, answer)); };
  const std::string input = Base64("\x01\x02\x03");
  char out[CH32v307::kMaxIoctlOutput];
  // The Base64 input is decoded before sending: the recorded message carries bytes {1,2,3}. The
  // 64-byte answer comes back Base64-encoded in out.
  ASSERT_EQ(device.DeviceIoctl(0x4004, input.c_str(), out), STATUS_NOERROR);
  EXPECT_EQ(std::string(out), Base64(answer));
  std::vector<tlemu::Message> msgs = link->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].command, 0x4004u);
  EXPECT_EQ(msgs[0].payload, (tlemu::Bytes{1, 2, 3}));

  // A small output buffer receives a cut, terminated text.
  char small[9];
  // Filling with '#' shows that the terminator in the cut text was written by DeviceIoctl and was
  // not already there.
  std::memset(small, '#', sizeof small);
  // A 9-byte buffer holds 8 characters of the encoded answer plus the terminator.
  ASSERT_EQ(device.DeviceIoctl(0x4004, input.c_str(), small, sizeof small), STATUS_NOERROR);
  EXPECT_EQ(std::string(small), Base64(answer).substr(0, 8));

  // A FAIL without text gives the built-in text; an OKAY of a command that
  // carries no reply text ends the wait with nothing written.
  link->onWrite = [&] { device.HandleMessage(Reply(kFail, 0x4001, "")); };
  ASSERT_EQ(device.DeviceIoctl(0x4001, nullptr, out), STATUS_NOERROR);
  EXPECT_EQ(std::string(out), Base64("Unkonow Error"));
  link->onWrite = [&] { device.HandleMessage(Reply(kOkay, 0x4001, "ignored")); };
  // Prefilled so an untouched buffer can be told apart from an empty reply.
  std::strcpy(out, "kept");
  EXPECT_EQ(device.DeviceIoctl(0x4001, nullptr, out, sizeof out, 5000), STATUS_NOERROR);
  EXPECT_STREQ(out, "kept");
  // No answer at all: time-out.
  link->onWrite = nullptr;
  // With no onWrite hook nothing answers, so the 50 ms wait runs out.
  EXPECT_EQ(device.DeviceIoctl(0x4001, nullptr, out, sizeof out, 50), ERR_TIMEOUT);

  // The write count is taken here so the next two calls can be shown to send nothing: 0x5002 with
  // null input is refused, and 0xA004 is not a vendor ioctl according to the table above.
  const size_t sent = link->WriteCount();
  EXPECT_EQ(device.DeviceIoctl(0x5002, nullptr, out), ERR_NULL_PARAMETER);
  EXPECT_EQ(device.DeviceIoctl(0xA004, input.c_str(), out), ERR_NOT_SUPPORTED);
  EXPECT_EQ(link->WriteCount(), sent);

  PASSTHRU_MSG msg;
  DWORD requested = 1, count = 0;
  // Receiving gives ERR_BUFFER_EMPTY and sending reports success; nothing reaches the link for
  // either.
  EXPECT_EQ(device.ReceivepassthruMsg(5, &msg, requested, count, 100), ERR_BUFFER_EMPTY);
  EXPECT_EQ(device.SendpassthruMsg(5, 1, &msg, 100), STATUS_NOERROR);
  EXPECT_FALSE(device.Reserved1());
  EXPECT_TRUE(device.Reserved2());
}

// Twenty create and delete cycles over one hub show that each destructor stops its thread. After
// the loop the hub's link is closed. A device built without a hub fails an ioctl with ERR_FAILED.
TEST(CH32v307, DestructionStopsTheThreadAndClosesTheHub) {
  RecordingHub hub;
  hub.AttachLink(new RecordingLink);
  for (int i = 0; i < 20; ++i) {
    CH32v307* device = new CH32v307(&hub);
    EXPECT_TRUE(device->IsRunning());
    delete device;  // joins the receive thread
  }
  EXPECT_FALSE(hub.IsLinkOpen());
  CH32v307 orphan(nullptr);
  char out[16];
  EXPECT_EQ(orphan.DeviceIoctl(0x4001, nullptr, out), ERR_FAILED);
}

class ManagerRouting : public ::testing::Test {
 protected:
  // Both variables are set before GetInstance is called, pointing the manager's registry file and
  // host directory into this test's temporary directory.
  void SetUp() override {
    setenv("TIDELINK_REGISTRY", dir.file("registry.reg").c_str(), 1);
    setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1);
    api = CPassThruApi::GetInstance();
  }
  // Deleting the singleton also disposes of any hub and CH32v307 object that were handed to it, so
  // each test starts with empty slots.
  void TearDown() override { CPassThruApi::DeleteInstance(); }
  testsupport::TempDir dir;
  CPassThruApi* api = nullptr;
};

TEST_F(ManagerRouting, StubDeviceType) {
  DWORD channel = 0x1234;
  // No transport: Connect refuses and hands back the last ChannelID (none yet).
  EXPECT_EQ(api->Connect(0xF0030000, CAN, 500000, 0, channel), ERR_NOT_SUPPORTED);
  EXPECT_EQ(channel, 0u);
  EXPECT_EQ(CPassThruApiTestAccess::Stub(api), nullptr);

  RecordingHub* hub = new RecordingHub;  // the manager owns it from here
  CPassThruApiTestAccess::SetHub(api, hub);
  // Once a hub is present, Connect for the stub type creates the stub on that hub. The channel ID
  // it returns is the device type itself.
  ASSERT_EQ(api->Connect(0xF0030000, CAN, 500000, 0, channel), STATUS_NOERROR);
  EXPECT_EQ(channel, 0xF0030000u);
  CStubDevice* stub = CPassThruApiTestAccess::Stub(api);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->Hub(), hub);
  // A second connect with another protocol reuses the existing stub.
  ASSERT_EQ(api->Connect(0xF0030000, ISO15765, 500000, 0, channel), STATUS_NOERROR);
  EXPECT_EQ(CPassThruApiTestAccess::Stub(api), stub);  // never replaced

  PASSTHRU_MSG msgs[2];
  std::memset(msgs, 0, sizeof msgs);
  DWORD requested = 2, count = 7, sent = 0;
  // IDs that share the stub's 0xF003 prefix, such as 0xF0030005, reach the stub. A read yields
  // zero messages even though 7 was passed in, and a write reports both messages as sent.
  EXPECT_EQ(api->ReadMsgs(0xF0030005, msgs, requested, count, 10), STATUS_NOERROR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(api->WriteMsgs(0xF0030005, msgs, 2, 10, &sent), STATUS_NOERROR);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(api->Ioctl(0xF0030005, 0x4001, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_EQ(api->Disconnect(0xF0030005), STATUS_NOERROR);
  EXPECT_EQ(api->Disconnect(0xF0030000), STATUS_NOERROR);
  EXPECT_TRUE(hub->Texts().empty());  // the stub sends nothing

  // Other device types are not routed to it.
  EXPECT_EQ(api->Connect(0xF0040000, CAN, 500000, 0, channel), ERR_NOT_SUPPORTED);
  // The refused connect hands back the last ChannelID given out, 0xF0030000.
  EXPECT_EQ(channel, 0xF0030000u);
  EXPECT_EQ(api->Ioctl(0xF0040005, 0x4001, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
}

TEST_F(ManagerRouting, CH32DeviceType) {
  RecordingHub* hub = new RecordingHub;
  RecordingLink* link = new RecordingLink;
  hub->AttachLink(link);
  CPassThruApiTestAccess::SetHub(api, hub);
  // No CH32V307 object (the library never creates one): the ioctl finds no
  // channel, like the read, and sends nothing.
  const std::string input = Base64("AB");
  // Prefilled so the test can show that the refused ioctl leaves the buffer alone.
  char out[CH32v307::kMaxIoctlOutput] = "untouched";
  // Ioctl channel 0xF001F001 targets the CH32V307 device type. With the slot empty, the call is
  // refused before any link write.
  EXPECT_EQ(api->Ioctl(0xF001F001, 0x4004, const_cast<char*>(input.c_str()), out),
            ERR_INVALID_CHANNEL_ID);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(link->WriteCount(), 0u);
  PASSTHRU_MSG msg;
  DWORD requested = 1, count = 5;
  EXPECT_EQ(api->ReadMsgs(0xF0010005, &msg, requested, count, 10), ERR_INVALID_CHANNEL_ID);

  CH32v307* device = new CH32v307(hub);  // the manager deletes it
  CPassThruApiTestAccess::SetCH32(api, device);
  link->onWrite = [&] { device->HandleMessage(Reply(kOkay, 0x4004, "reply")); };
  EXPECT_EQ(api->Ioctl(0xF001F001, 0x4004, const_cast<char*>(input.c_str()), out), STATUS_NOERROR);
  EXPECT_EQ(std::string(out), Base64("reply"));
  std::vector<tlemu::Message> msgs = link->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].command, 0x4004u);
  // The payload text "AB" shows that the manager passed the Base64 input to the device, and the
  // device decoded it before sending.
  EXPECT_EQ(msgs[0].PayloadText(), "AB");
  link->onWrite = nullptr;
  // A failed ioctl still reports success to the application.
  EXPECT_EQ(api->Ioctl(0xF001F001, 0x4001, nullptr, out), STATUS_NOERROR);
  // Reset to 5 so the zero that follows proves ReadMsgs wrote the count.
  count = 5;
  EXPECT_EQ(api->ReadMsgs(0xF0010005, &msg, requested, count, 10), ERR_BUFFER_EMPTY);
  EXPECT_EQ(count, 0u);
  DWORD sent = 9;
  EXPECT_EQ(api->WriteMsgs(0xF0010005, &msg, 1, 10, &sent), STATUS_NOERROR);
}

// What each device type answers to the calls besides read, write and ioctl,
// with the stub and a CH32V307 object present and no device link: the
// stub and the CH32V307 object have no filters and no periodic messages;
// an absent device link has no channel at all.
TEST_F(ManagerRouting, EachDeviceTypeAnswersEveryCall) {
  RecordingHub* hub = new RecordingHub;
  hub->AttachLink(new RecordingLink);
  CPassThruApiTestAccess::SetHub(api, hub);
  DWORD channel = 0;
  ASSERT_EQ(api->Connect(0xF0030000, CAN, 500000, 0, channel), STATUS_NOERROR);
  CPassThruApiTestAccess::SetCH32(api, new CH32v307(hub));  // the manager deletes it

  // Each row gives the expected result for Disconnect, for both filter calls and for both periodic
  // calls on one channel ID.
  struct Case {
    const char* what;
    DWORD id;
    long disconnect, filter, periodic;
  } const cases[] = {
      {"stub", 0xF0030005, STATUS_NOERROR, ERR_INVALID_CHANNEL_ID, ERR_NOT_SUPPORTED},
      {"CH32V307", 0xF0010005, ERR_INVALID_CHANNEL_ID, ERR_INVALID_CHANNEL_ID, ERR_NOT_SUPPORTED},
      {"unknown type", 0xF0040005, ERR_INVALID_CHANNEL_ID, ERR_INVALID_CHANNEL_ID,
       ERR_NOT_SUPPORTED},
      {"no device link", 0xF0020005, ERR_INVALID_CHANNEL_ID, ERR_INVALID_CHANNEL_ID,
       ERR_INVALID_CHANNEL_ID},
  };
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  for (const Case& c : cases) {
    // Sentinel IDs show that no call writes back a filter or periodic message ID.
    DWORD filterId = 0x77, msgId = 0x66;
    EXPECT_EQ(api->StartMsgFilter(c.id, PASS_FILTER, &msg, &msg, nullptr, &filterId), c.filter)
        << c.what;
    EXPECT_EQ(filterId, 0x77u) << c.what;
    EXPECT_EQ(api->StopMsgFilter(c.id, 1), c.filter) << c.what;
    EXPECT_EQ(api->StartPeriodicMsg(c.id, &msg, msgId, 100), c.periodic) << c.what;
    EXPECT_EQ(msgId, 0x66u) << c.what;
    EXPECT_EQ(api->StopPeriodicMsg(c.id, 1), c.periodic) << c.what;
    // Disconnect comes last, so the filter and periodic calls run while the stub is still
    // connected.
    EXPECT_EQ(api->Disconnect(c.id), c.disconnect) << c.what;
  }
  std::string text = "untouched";
  EXPECT_FALSE(api->GetLastError(text));  // only a device link has one
  EXPECT_EQ(text, "untouched");
}

}  // namespace
