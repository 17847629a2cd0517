// A link added through its row alone: a link class of the test's own and
// one row (tl::AddLinkRow), with no other change to the library, opened by
// an application through PassThruOpen by the row's device name and carrying
// the device's traffic. The library is linked into this program (not
// loaded), so that the test can add the row.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "J2534Harness.h"
#include "j2534.h"
#include "transport/hub/LinkRows.h"
#include "transport/hub/USBTin.h"
#include "transport/links/SerialPort.h"

namespace {

const char kTestKind[] = "TL_TEST_LINK";
const char kTestDevice[] = "TL_TEST_LINK_J2534";
const char* const kTestDevices[] = {kTestDevice, nullptr};

// What the factory was given, and where the adapter is.
struct FactoryLog {
  std::mutex mutex;
  int calls = 0;
  tl::LinkTarget last;
  std::string adapterPath;
} g_factory;

// The test's own kind of link: a serial port under a kind text and device
// name of its own, always on the emulated adapter's pseudo-terminal.
class CTestLink : public CSerialPort {
 public:
  explicit CTestLink(HANDLE* receiveEvent) : CSerialPort(nullptr, nullptr, receiveEvent) {}
};

CHubLink* OpenTestLink(const tl::LinkTarget& target) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_factory.mutex);
    ++g_factory.calls;
    g_factory.last = target;
    path = g_factory.adapterPath;
  }
  CTestLink* link = new CTestLink(target.receiveEvent);
  target.install(link);
  return link->Open(path, 921600, 2, 8, 0, 0) ? link : nullptr;
}

std::string TestRecordsText(const std::vector<HubCanFrameRecord>& records) {
  return "TEST" + std::to_string(records.size());
}

tl::LinkRow TestRow() {
  //       name    kind       open          recordsText      deviceNames
  //       defaultPort accessPointWithoutText writtenLast drainedOnPoll
  return {"test", kTestKind, OpenTestLink, TestRecordsText, kTestDevices, 4242, false, false, true};
}

// Removes the test's rows however the test ends.
struct RowsGuard {
  ~RowsGuard() {
    while (tl::RemoveLinkRow(kTestKind)) {
    }
  }
};

class AddedLink : public j2534test::J2534Test {
 protected:
  void SetUp() override {
    J2534Test::SetUp();
    // The library is part of this program: its exports are called directly.
    pt_.Open = PassThruOpen;
    pt_.Close = PassThruClose;
    pt_.Connect = PassThruConnect;
    pt_.Disconnect = PassThruDisconnect;
    pt_.ReadMsgs = PassThruReadMsgs;
    pt_.WriteMsgs = PassThruWriteMsgs;
    pt_.StartMsgFilter = PassThruStartMsgFilter;
    pt_.Ioctl = PassThruIoctl;
  }
  RowsGuard rows_;
};

TEST_F(AddedLink, OpensThroughPassThruOpenByItsDeviceName) {
  StartAdapter(DefaultConfig());
  {
    std::lock_guard<std::mutex> lock(g_factory.mutex);
    g_factory.adapterPath = emu_->PtyPath();
  }
  // No serial search finds the adapter: only the added link reaches it.
  env_.emplace_back(new testsupport::EnvGuard("TIDELINK_COM_PORTS", nullptr));

  // Without its row the name is any other name (a USB search, in vain).
  unsigned long id = 0;
  EXPECT_EQ(ERR_NOT_SUPPORTED, pt_.Open(const_cast<char*>(kTestDevice), &id));
  EXPECT_EQ(0, g_factory.calls);

  ASSERT_TRUE(tl::AddLinkRow(TestRow()));
  ASSERT_EQ(0xF002ul, OpenDevice(kTestDevice));
  {
    std::lock_guard<std::mutex> lock(g_factory.mutex);
    EXPECT_GE(g_factory.calls, 1);
    EXPECT_EQ(kTestKind, g_factory.last.kind);
    EXPECT_EQ("", g_factory.last.address);
    EXPECT_EQ(4242, g_factory.last.port);  // the row's default port
  }
  // Asked and authenticated over it, then CAN traffic both ways.
  EXPECT_EQ(1, model_->KeysAccepted());
  const unsigned long can = ConnectCan();
  EXPECT_NE(0u, Marker(can));
  // Its record text is its row's, in the slot after the built-in ones.
  EXPECT_EQ("TEST0", CUSBTin::LinkRecordsText(CUSBTin::kLinkSlots, {}));
}

// Which rows the table takes: a row needs a kind, a factory and a record
// text; its kind and device names are its own; the added rows are bounded.
TEST(LinkRows, AddRefusesWhatWouldClash) {
  RowsGuard guard;
  struct Case {
    const char* what;
    tl::LinkRow row;
    bool added;
  };
  static const char* const kBuiltInName[] = {"VRX_WIFIAP_J2534", nullptr};
  static const char* const kOtherName[] = {"TL_TEST_OTHER_J2534", nullptr};
  tl::LinkRow noKind = TestRow(), noFactory = TestRow(), noText = TestRow();
  noKind.kind = nullptr;
  noFactory.open = nullptr;
  noText.recordsText = nullptr;
  tl::LinkRow builtInKind = TestRow(), builtInName = TestRow(), sameName = TestRow();
  builtInKind.kind = "ESP32_WIFI_AP";
  builtInKind.deviceNames = kOtherName;
  builtInName.deviceNames = kBuiltInName;
  sameName.kind = "TL_TEST_OTHER";
  const Case cases[] = {
      {"no kind", noKind, false},
      {"no factory", noFactory, false},
      {"no record text", noText, false},
      {"a built-in row's kind", builtInKind, false},
      {"a built-in row's device name", builtInName, false},
      {"a new row", TestRow(), true},
      {"its kind again", TestRow(), false},
      {"its device name under another kind", sameName, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.added, tl::AddLinkRow(c.row)) << c.what;
  tl::LinkRow found;
  ASSERT_TRUE(tl::FindLinkRowOfDevice(kTestDevice, &found));
  EXPECT_STREQ(kTestKind, found.kind);

  // The added rows are bounded (the test's row is one of them); removed,
  // a row is gone, slot and all.
  int added = 1;
  std::vector<std::string> kinds;
  for (int i = 0; i < tl::kMaxAddedLinkRows; ++i) kinds.push_back("TL_TEST_EXTRA" + std::to_string(i));
  for (const std::string& kind : kinds) {
    tl::LinkRow extra = TestRow();
    extra.kind = kind.c_str();
    extra.deviceNames = nullptr;
    if (tl::AddLinkRow(extra)) ++added;
  }
  EXPECT_EQ(tl::kMaxAddedLinkRows, added);
  for (const std::string& kind : kinds) tl::RemoveLinkRow(kind);
  EXPECT_TRUE(tl::RemoveLinkRow(kTestKind));
  EXPECT_FALSE(tl::RemoveLinkRow(kTestKind));
  EXPECT_FALSE(tl::FindLinkRowOfDevice(kTestDevice, nullptr));
  EXPECT_EQ("", CUSBTin::LinkRecordsText(CUSBTin::kLinkSlots, {}));
}

}  // namespace
