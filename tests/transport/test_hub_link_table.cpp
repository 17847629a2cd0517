// The transport hub's link table, in-process on recording links: the order
// in which a send writes the links, why a send failed, how a link is swapped
// and closed, and which links the frame thread drains on the receive event
// and on its poll.
#include <gtest/gtest.h>

#include <platform/winapi.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/RecordingHubLink.h"
#include "emulator/Wire.h"
#include "transport/hub/USBTin.h"
#include "../support/Timing.h"

using testsupport::CRecordingHubLink;
using testsupport::HubLinkJournal;

namespace {

constexpr uint32_t kChannel = 5;
typedef std::vector<std::string> Events;

// A hub whose links the test puts into the slots.
class TableHub : public CUSBTin {
 public:
  using CUSBTin::kSlotMqtt;
  using CUSBTin::kSlotSerial;
  using CUSBTin::kSlotSocket;
  using CUSBTin::LinkSlot;
  using CUSBTin::StartFrameThread;
  using CUSBTin::ReceiveEvent;
  void Attach(LinkSlot slot, CHubLink* link) { InstallLink(slot, link); }
};

// A device message of the adapter for channel 5 whose first payload byte is
// the marker, as a link hands it over (SLIP already decoded).
std::vector<uint8_t> AdapterFrame(uint8_t marker) {
  return tlemu::Serialize(tlemu::MakeMessage(tlemu::kTagWrte, 0x1007, 0, kChannel,
                                             tlemu::Bytes{marker, 0xC0, 0xDB}));
}

class HubLinkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.reset(new TableHub);
    serial = new CRecordingHubLink("serial", journal);
    socket = new CRecordingHubLink("socket", journal);
    mqtt = new CRecordingHubLink("MQTT", journal);
  }
  void TearDown() override {
    hub.reset();
    // The links a test never handed to the hub are still the fixture's.
    for (CRecordingHubLink* link : {serial, socket, mqtt}) {
      if (journal.IsAlive(link)) delete link;
    }
  }
  void AttachAll() {
    hub->Attach(TableHub::kSlotSerial, serial);
    hub->Attach(TableHub::kSlotSocket, socket);
    hub->Attach(TableHub::kSlotMqtt, mqtt);
  }
  HubSendResult Send(uint32_t length = 3) {
    std::vector<uint8_t> payload(length, 0x42);
    return hub->SendCommandResult(0x1003, 0, kChannel, 0, 0, length, payload.data());
  }

  HubLinkJournal journal;
  std::unique_ptr<TableHub> hub;
  // Owned by the hub once attached.
  CRecordingHubLink* serial;
  CRecordingHubLink* socket;
  CRecordingHubLink* mqtt;
};

}  // namespace

TEST_F(HubLinkTable, SendsWriteTheNetworkLinksThenTheSerialLink) {
  AttachAll();
  journal.Clear();
  EXPECT_TRUE(hub->SendCommand(1000, 0x1003, 0, kChannel, 0, nullptr));
  EXPECT_EQ((Events{"MQTT write", "socket write", "serial write"}), journal.Events());

  journal.Clear();
  DeviceMessage msg{};
  msg.command = 0x1005;
  msg.address = kChannel;
  EXPECT_TRUE(hub->SendMessage(0, &msg, 0));
  EXPECT_EQ((Events{"socket write", "MQTT write", "serial write"}), journal.Events());

  // Every link got the same bytes: one whole message, read back by the
  // emulator's own codec.
  for (CRecordingHubLink* link : {serial, socket, mqtt}) {
    const auto writes = link->Writes();
    ASSERT_EQ(2u, writes.size());
    tlemu::SlipDecoder decoder;
    tlemu::Bytes frame;
    std::vector<tlemu::Message> got;
    for (const auto& w : writes) {
      for (uint8_t b : w) {
        if (decoder.Feed(b, frame)) got.push_back(tlemu::ParseFrame(frame).msg);
      }
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x1003u, got[0].command);
    EXPECT_EQ(0x1005u, got[1].command);
    EXPECT_EQ(kChannel, got[1].address & 0xFFFFu);
  }
}

TEST_F(HubLinkTable, ASendSaysWhyItFailed) {
  // No link: refused, nothing built.
  EXPECT_EQ(HubSendResult::kRefused, Send());
  EXPECT_FALSE(hub->SendCommand(1000, 0x1003, 0, kChannel, 0, nullptr));

  struct Case {
    const char* name;
    bool serialOk, socketOk, mqttOk;
    uint32_t length;
    HubSendResult expect;
  } cases[] = {
      {"all links take it", true, true, true, 3, HubSendResult::kSent},
      {"payload above 4128 bytes", true, true, true, 4129, HubSendResult::kRefused},
      {"payload of 4128 bytes", true, true, true, 4128, HubSendResult::kSent},
      // The last write decides, as it always has.
      {"serial link fails", false, true, true, 3, HubSendResult::kLinkDown},
      {"a network link fails before the serial link", true, true, false, 3, HubSendResult::kSent},
  };
  AttachAll();
  for (const Case& c : cases) {
    serial->writeOk = c.serialOk;
    socket->writeOk = c.socketOk;
    mqtt->writeOk = c.mqttOk;
    journal.Clear();
    EXPECT_EQ(c.expect, Send(c.length)) << c.name;
    if (c.expect == HubSendResult::kRefused) {
      EXPECT_TRUE(journal.Events().empty()) << c.name;
    }
  }

  // A link that is closed fails the write: the link is down.
  hub->Attach(TableHub::kSlotSerial, nullptr);
  hub->Attach(TableHub::kSlotMqtt, nullptr);
  socket->open = false;
  EXPECT_EQ(HubSendResult::kLinkDown, Send());
}

TEST_F(HubLinkTable, CloseInterruptsAHeldWriteAndEmptiesTheTable) {
  AttachAll();
  EXPECT_TRUE(hub->IsLinkOpen());
  serial->holdWrites = true;
  auto send = std::async(std::launch::async, [&] { return Send(); });
  ASSERT_TRUE(journal.WaitFor("serial write", testsupport::kHangMs));
  journal.Clear();
  // IsLinkOpen never waits on the held write.
  EXPECT_TRUE(hub->IsLinkOpen());
  EXPECT_TRUE(hub->Close());
  EXPECT_EQ(HubSendResult::kInterrupted, send.get());
  // Every link is interrupted before any is closed; closed and deleted in
  // table order.
  EXPECT_EQ((Events{"serial interrupt", "socket interrupt", "MQTT interrupt", "serial close",
                    "serial deleted", "socket close", "socket deleted", "MQTT close",
                    "MQTT deleted"}),
            journal.Events());
  EXPECT_FALSE(hub->IsLinkOpen());
  EXPECT_EQ(HubSendResult::kRefused, Send());
}

TEST_F(HubLinkTable, ASwapInterruptsClosesAndDeletesTheOldLinkOnly) {
  hub->Attach(TableHub::kSlotSocket, socket);
  hub->Attach(TableHub::kSlotSerial, serial);
  // Attaching the same link again leaves it alone.
  journal.Clear();
  hub->Attach(TableHub::kSlotSocket, socket);
  EXPECT_TRUE(journal.Events().empty());

  socket->holdWrites = true;
  auto send = std::async(std::launch::async, [&] { return Send(); });
  ASSERT_TRUE(journal.WaitFor("socket write", testsupport::kHangMs));
  journal.Clear();
  CRecordingHubLink* next = new CRecordingHubLink("next", journal);
  hub->Attach(TableHub::kSlotSocket, next);
  // The held write went to the serial link's turn after the swap's
  // interrupt; the send reports the serial link's result.
  EXPECT_EQ(HubSendResult::kSent, send.get());
  const Events events = journal.Events();
  const Events expect{"socket interrupt", "serial write", "socket close", "socket deleted"};
  EXPECT_EQ(expect, events);

  // The new link is not marked interrupted: its failure is a link down.
  hub->Attach(TableHub::kSlotSerial, nullptr);
  next->writeOk = false;
  EXPECT_EQ(HubSendResult::kLinkDown, Send());
  next->writeOk = true;
  journal.Clear();
  EXPECT_EQ(HubSendResult::kSent, Send());
  EXPECT_EQ((Events{"next write"}), journal.Events());
}

TEST_F(HubLinkTable, AHeldWriteOnTheOnlyLinkEndsInterruptedBySwap) {
  hub->Attach(TableHub::kSlotMqtt, mqtt);
  mqtt->holdWrites = true;
  auto send = std::async(std::launch::async, [&] { return Send(); });
  ASSERT_TRUE(journal.WaitFor("MQTT write", testsupport::kHangMs));
  hub->Attach(TableHub::kSlotMqtt, nullptr);
  EXPECT_EQ(HubSendResult::kInterrupted, send.get());
}

TEST_F(HubLinkTable, TheFrameThreadDrainsMqttOnlyOnTheReceiveEvent) {
  AttachAll();
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(hub->RegisterListener(HUB_DEVICE_ESP32S3, kChannel, &ev));
  serial->QueueFrame(AdapterFrame(0x01));
  socket->QueueFrame(AdapterFrame(0x02));
  mqtt->QueueFrame(AdapterFrame(0x03));
  hub->StartFrameThread();

  std::vector<uint8_t> got;
  auto collect = [&](size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      WaitForSingleObject(ev, 50);
      ResetEvent(ev);
      RoutedMessage m;
      while (hub->PopDeviceMessage(HUB_DEVICE_ESP32S3, kChannel, &m)) got.push_back(m.payload[0]);
    }
  };
  // Without the event the poll takes the serial and the socket frames ...
  collect(2);
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02}), got);
  // ... and leaves the MQTT frame, which the event brings.
  EXPECT_EQ(1u, mqtt->Queued());
  SetEvent(*hub->ReceiveEvent());
  collect(3);
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x03}), got);
  hub->UnregisterListener(HUB_DEVICE_ESP32S3, kChannel, &ev);
  hub.reset();
  CloseHandle(ev);
}

TEST_F(HubLinkTable, FlushPurgesEveryLink) {
  AttachAll();
  journal.Clear();
  hub->Flush();
  EXPECT_EQ((Events{"serial purge", "socket purge", "MQTT purge"}), journal.Events());
}
