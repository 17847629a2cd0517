// The adapter model inside the emulator, driven over the pseudo-terminal by
// a minimal host: personas and handshake, vendor commands, the CAN port with
// its filters, periodic messages and scripted ECU, and the reception stream.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "emulator/adapter_keycalc.h"
#include "adapter_fixture.h"
#include "host_port.h"
#include "../support/Timing.h"

using namespace tlemu;
using tltest::AdapterOnPty;
using tltest::B;
using tltest::HostPort;

namespace {

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Text(const Message& m) { return m.PayloadText(); }

constexpr uint32_t kCanAddr = 5;
constexpr uint32_t kDevAddr = 0xF001;

class AdapterModelTest : public AdapterOnPty {
 protected:
  void OpenCan(uint32_t baud = 500000) {
    ASSERT_EQ(Call(0x1000, 0, kCanAddr, tltest::CanConfigPayload(baud)).tag, kTagOkay);
    ASSERT_EQ(Call(0x1001, 0, kCanAddr).tag, kTagOkay);
  }

  // Received-frame messages of the next timeoutMs, decoded.
  std::vector<CanFrame> RxFrames(int timeoutMs, size_t atLeast = 1) {
    std::vector<CanFrame> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      Message m;
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (!host->ReceiveIf([](const Message& x) { return x.tag == kTagWrte && x.command == 0x1007; }, m,
                           std::max(left, 1)))
        break;
      EXPECT_EQ(m.address, 0xF0020005u);
      for (CanFrame& f : ParseRxRecords(m.payload)) out.push_back(f);
      if (out.size() >= atLeast) break;
    }
    return out;
  }
};

// ------------------------------------------------------------ personas and handshake

TEST_F(AdapterModelTest, PersonasReportTheirProductWord) {
  Start();
  struct Case {
    Persona persona;
    const char* prefix;
    bool seed;
  } cases[] = {
      {Persona::J2534, "SAE J2534", true},
      {Persona::EcuSimulator, "ECU Simulator", false},
      {Persona::VciBoot, "VCI Boot", false},
      {Persona::WrongProduct, "CANbridge", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PersonaName(c.persona));
    model->SetPersona(c.persona);
    const Message r = Call(0xA102, 0, kDevAddr);
    EXPECT_EQ(r.tag, kTagOkay);
    EXPECT_EQ(r.command, 0xA102u);
    EXPECT_EQ(r.address, 0xF002F001u);
    const std::string json = Text(r);
    EXPECT_NE(json.find(std::string("\"version\":\"") + c.prefix), std::string::npos) << json;
    const size_t s = json.find("\"seed\":\"");
    ASSERT_NE(s, std::string::npos) << json;
    const std::string seed = json.substr(s + 8, json.find('"', s + 8) - (s + 8));
    if (c.seed) {
      EXPECT_EQ(seed.size(), 16u);
      Bytes b;
      EXPECT_TRUE(ParseHexText(seed, b));
      EXPECT_EQ(seed, model->LastSeed());
    } else {
      EXPECT_TRUE(seed.empty());
    }
  }
  // Silence: no answer at all, to anything.
  model->SetPersona(Persona::Silent);
  ASSERT_TRUE(host->Send(HostPort::Request(0xA102, 0, kDevAddr)));
  ASSERT_TRUE(host->Send(HostPort::Request(0x1000, 0, kCanAddr, Bytes(12, 1))));
  Message m;
  EXPECT_FALSE(host->Receive(m, 300));
  EXPECT_TRUE(emu.WaitForRecords(2, testsupport::kHangMs));
}

TEST_F(AdapterModelTest, SeedModes) {
  Start();
  struct Case {
    SeedMode mode;
    std::string text;
    std::string expectJson;
  } cases[] = {
      {SeedMode::Fixed, "0123456789ABCDEF", "\"seed\":\"0123456789ABCDEF\""},
      {SeedMode::Fixed, "12345", "\"seed\":\"12345\""},
      {SeedMode::Empty, "", "\"seed\":\"\""},
  };
  for (const Case& c : cases) {
    model->SetSeed(c.mode, c.text);
    EXPECT_NE(Text(Call(0xA102, 0, kDevAddr)).find(c.expectJson), std::string::npos) << c.text;
  }
  model->SetSeed(SeedMode::Absent);
  const std::string json = Text(Call(0xA102, 0, kDevAddr));
  EXPECT_EQ(json.find("seed"), std::string::npos) << json;
  EXPECT_NE(json.find("\"version\":\"SAE J2534"), std::string::npos);
  // Random seeds differ from one query to the next.
  model->SetSeed(SeedMode::Random);
  Call(0xA102, 0, kDevAddr);
  const std::string first = model->LastSeed();
  Call(0xA102, 0, kDevAddr);
  EXPECT_NE(first, model->LastSeed());
}

TEST_F(AdapterModelTest, HandshakeAcceptsOnlyTheDerivedKey) {
  AdapterConfig cfg;
  cfg.handshakeText = "TestHandshake";
  cfg.seedMode = SeedMode::Fixed;
  cfg.seedText = "1122334455667788";
  Start(cfg);

  // A key before any seed was issued.
  Message r = Call(0xA107, 0, kDevAddr, B({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.tag, kTagFail);
  EXPECT_EQ(r.command, 0xA107u);
  EXPECT_EQ(Text(r), "No Seed Issued");

  Call(0xA102, 0, kDevAddr);
  const Bytes key = B({0x04, 0x2E, 0xEC, 0x44, 0x68, 0x43, 0xC5, 0xC6});  // known answer
  EXPECT_EQ(model->ExpectedKey(), key);

  struct Case {
    const char* name;
    Bytes payload;
    bool accepted;
  } cases[] = {
      {"wrong key", B({0x04, 0x2E, 0xEC, 0x44, 0x68, 0x43, 0xC5, 0xC7}), false},
      {"short key", Bytes(key.begin(), key.begin() + 7), false},
      {"long key", [&] { Bytes k = key; k.push_back(0); return k; }(), false},
      {"right key", key, true},
  };
  for (const Case& c : cases) {
    r = Call(0xA107, 0, kDevAddr, c.payload);
    EXPECT_EQ(r.tag, c.accepted ? kTagOkay : kTagFail) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(Text(r), "Invalid Key") << c.name;
    }
  }
  EXPECT_TRUE(model->Authenticated());
  EXPECT_EQ(model->KeysAccepted(), 1);
  EXPECT_EQ(model->KeysRejected(), 3);
}

TEST_F(AdapterModelTest, RequireKeyRefusesCommandsUntilAuthenticated) {
  AdapterConfig cfg;
  cfg.requireKey = true;
  cfg.handshakeText = "abc";
  Start(cfg);
  EXPECT_EQ(Text(Call(0x1000, 0, kCanAddr, Bytes(12, 1))), "Authentication Required");
  EXPECT_EQ(Text(Call(0xF1001, 0, kDevAddr, Str("ssid"))), "Authentication Required");
  Call(0xA102, 0, kDevAddr);
  ASSERT_EQ(Call(0xA107, 0, kDevAddr, model->ExpectedKey()).tag, kTagOkay);
  EXPECT_EQ(Call(0xF1001, 0, kDevAddr, Str("ssid")).tag, kTagOkay);
  // A later device-info query does not end the session.
  Call(0xA102, 0, kDevAddr);
  EXPECT_EQ(Call(0xF1002, 0, kDevAddr, Str("pw")).tag, kTagOkay);
}

// ------------------------------------------------------------ vendor commands

TEST_F(AdapterModelTest, EveryVendorCommandIsRecordedAndAnswered) {
  Start();
  const uint32_t ids[] = {0xA004, 0xA005, 0xA006, 0xA007, 0xA101, 0xA103, 0xA105, 0xA106,
                          0xF1001, 0xF1002, 0xF1003, 0xF1004, 0xF1005, 0xF1006, 0xF1007, 0xF1008,
                          0xF100E, 0xF1011, 0xF1030, 0xF1031, 0xF1032, 0xF1033, 0xF1034, 0xF103F,
                          0xF5001, 0xF5002, 0xF5003, 0xF5004, 0xF6001, 0xF6002, 0xF6003, 0xF6004,
                          0xF6005, 0xF6006, 0xF6007, 0xF600A, 0xF600C, 0xF8001};
  for (uint32_t id : ids) {
    const Bytes payload = Str("v" + std::to_string(id));
    const Message r = Call(id, id == 0xF5003 ? 0x1234 : 0, kDevAddr, payload);
    EXPECT_EQ(r.tag, kTagOkay) << std::hex << id;
    EXPECT_EQ(r.command, id);
    EXPECT_EQ(r.address, 0xF002F001u);
  }
  const auto calls = model->VendorCalls();
  ASSERT_EQ(calls.size(), sizeof ids / sizeof ids[0]);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, ids[i]);
    EXPECT_TRUE(calls[i].answeredOk);
    EXPECT_EQ(calls[i].payload, Str("v" + std::to_string(ids[i])));
  }
  EXPECT_EQ(model->VendorCallsOf(0xF5003).at(0).argument, 0x1234u);
  Bytes ssid;
  ASSERT_TRUE(model->Setting(0xF1001, ssid));
  EXPECT_EQ(ssid, Str("v" + std::to_string(0xF1001)));

  // Ids the firmware does not know.
  for (uint32_t id : {0xA104u, 0xF1010u, 0xF600Bu, 0x12345u}) {
    const Message r = Call(id, 0, kDevAddr);
    EXPECT_EQ(r.tag, kTagFail) << std::hex << id;
    EXPECT_EQ(Text(r), "Unknown Command");
  }
  // A reply text set for an id.
  model->SetVendorReplyText(0xA101, "fw=2.4.1");
  EXPECT_EQ(Text(Call(0xA101, 0, kDevAddr)), "fw=2.4.1");
}

TEST_F(AdapterModelTest, FirmwareTransferAndSimulatorTable) {
  Start();
  EXPECT_EQ(Call(0xA006, 0, kDevAddr, B({1, 2, 3})).tag, kTagOkay);
  EXPECT_EQ(Call(0xA006, 0, kDevAddr, B({4, 5})).tag, kTagOkay);
  EXPECT_EQ(model->FirmwareImage(), B({1, 2, 3, 4, 5}));
  EXPECT_EQ(Call(0xA005, 0, kDevAddr).tag, kTagOkay);  // empty FW_COMMAND closes
  EXPECT_EQ(model->LastFirmware(), B({1, 2, 3, 4, 5}));
  EXPECT_TRUE(model->FirmwareImage().empty());
  EXPECT_EQ(model->FirmwareTransfersClosed(), 1);

  EXPECT_EQ(Call(0xF100F, 0x22, kDevAddr, B({0, 0, 0xF1, 0x90, 'V', 'I', 'N'})).tag, kTagOkay);
  EXPECT_EQ(Text(Call(0xF100F, 0x22, kDevAddr, B({0, 0, 0xF1}))), "Invalid Table Entry");
  const auto table = model->SimTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].service, 0x22);
  EXPECT_EQ(table[0].did, 0xF190u);
  EXPECT_EQ(table[0].value, Str("VIN"));
}

TEST_F(AdapterModelTest, CanFormVendorCommandIsAnsweredOnTheCanChannel) {
  Start();
  const Message r = Call(0, 0xA102, 0);
  EXPECT_EQ(r.tag, kTagOkay);
  EXPECT_EQ(r.command, 0u);
  EXPECT_EQ(r.argument, 0xA102u);
  EXPECT_EQ(r.address, 0xF0020005u);
  EXPECT_NE(Text(r).find("\"version\":\"SAE J2534"), std::string::npos);
  EXPECT_TRUE(model->VendorCallsOf(0xA102).at(0).canForm);
}

TEST_F(AdapterModelTest, DeviceTextIsSentUnasked) {
  Start();
  // OnStart runs on the emulator's thread; wait until the model is attached.
  testsupport::WaitUntil([&] { return model->SendDeviceText("Battery low"); });
  Message m;
  ASSERT_TRUE(host->Receive(m, 1000));
  EXPECT_EQ(m.tag, kTagWrte);
  EXPECT_EQ(m.command, 0x1008u);
  EXPECT_EQ(m.address, 0xF002F001u);
  EXPECT_EQ(Text(m), "Battery low");
}

// ------------------------------------------------------------ CAN port

TEST_F(AdapterModelTest, PortConfigureOpenSendClose) {
  Start();
  // Sending before the port is open fails.
  Message r = Call(0x1003, 10, kCanAddr, B({0, 0, 7, 0xE0, 2, 0x10, 3}));
  EXPECT_EQ(r.tag, kTagFail);
  EXPECT_EQ(Text(r), "CAN Port Not Open");
  EXPECT_EQ(Text(Call(0x1001, 0, kCanAddr)), "CAN Port Not Configured");
  EXPECT_EQ(Text(Call(0x1000, 0, kCanAddr, Bytes(11, 0))), "Invalid CAN Configuration");

  OpenCan(1000000);
  const CanPortSettings s = model->Can().Settings();
  EXPECT_EQ(s.rxPin, 41);
  EXPECT_EQ(s.txPin, 42);
  EXPECT_EQ(s.baudRate, 1000000u);
  EXPECT_TRUE(model->Can().IsOpen());

  // A single frame reaches the bus; the ECU's answer comes after the OKAY.
  Message req = HostPort::Request(0x1003, 10, kCanAddr, B({0, 0, 7, 0xE0, 2, 0x10, 3}));
  ASSERT_TRUE(host->Send(req));
  Message first;
  ASSERT_TRUE(host->Receive(first, 2000));
  EXPECT_EQ(first.tag, kTagOkay);
  EXPECT_EQ(first.command, 0x1003u);
  EXPECT_EQ(first.argument, 10u);
  EXPECT_EQ(first.address, 0xF0020005u);
  Message rx;
  ASSERT_TRUE(host->Receive(rx, 2000));
  EXPECT_EQ(rx.tag, kTagWrte);
  EXPECT_EQ(rx.command, 0x1007u);
  ASSERT_EQ(rx.payload.size(), 20u);
  EXPECT_EQ(rx.payload, B({0, 0, 0, 0, 0xE8, 7, 0, 0, 7, 6, 0x50, 3, 0, 0x32, 1, 0xF4, 0, 0, 0, 0}));

  const auto host1 = model->Bus().FramesFrom(FrameOrigin::HostSingle);
  ASSERT_EQ(host1.size(), 1u);
  EXPECT_EQ(host1[0].id, 0x7E0u);
  EXPECT_EQ(host1[0].txFlags, 0u);
  EXPECT_EQ(model->Bus().FramesFrom(FrameOrigin::Ecu).size(), 1u);

  // Frames the host may not send.
  struct Bad {
    const char* name;
    uint32_t flags;
    Bytes data;
  } bad[] = {
      {"3 bytes", 0, B({0, 0, 7})},
      {"13 bytes", 0, Bytes(13, 0)},
      {"11-bit id too big", 0, B({0, 0, 8, 0})},
      {"29-bit id too big", 0x100, B({0x20, 0, 0, 0})},
  };
  for (const Bad& b : bad) {
    Message m = HostPort::Request(0x1003, 10, kCanAddr, b.data);
    m.param1 = b.flags;
    Message reply;
    ASSERT_TRUE(host->Call(m, reply));
    EXPECT_EQ(Text(reply), "Invalid CAN Frame") << b.name;
  }
  // A 29-bit frame with its flag.
  Message ext = HostPort::Request(0x1003, 10, kCanAddr, B({0x18, 0xDA, 0x10, 0xF1, 2, 0x10, 3}));
  ext.param1 = 0x100;
  Message reply;
  ASSERT_TRUE(host->Call(ext, reply));
  EXPECT_EQ(reply.tag, kTagOkay);
  EXPECT_EQ(model->Can().HostFramesReceived(), 2u);

  EXPECT_EQ(Call(0x1004, 0, kCanAddr).tag, kTagOkay);
  EXPECT_FALSE(model->Can().IsOpen());
}

TEST_F(AdapterModelTest, BatchPutsEveryFrameOnTheBusInOrder) {
  Start();
  model->Ecu().Clear();
  OpenCan();
  Bytes batch;
  for (int i = 0; i < 3; ++i) {
    const Bytes rec = PackMsg(5, kKindBatch, 5, 0, i == 2 ? 0x100 : 0, 0,
                              i == 2 ? B({0x18, 0xDB, 0x33, 0xF1, 1}) : B({0, 0, 7, 0xE0 + i, i}));
    batch.insert(batch.end(), rec.begin(), rec.end());
  }
  Message r = Call(0x2014, 10, kCanAddr, batch);
  EXPECT_EQ(r.tag, kTagOkay);
  EXPECT_EQ(r.command, 0x2014u);
  const auto frames = model->Bus().FramesFrom(FrameOrigin::HostBatch);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, 0x7E0u);
  EXPECT_EQ(frames[1].id, 0x7E1u);
  EXPECT_EQ(frames[1].data, B({1}));
  EXPECT_EQ(frames[2].id, 0x18DB33F1u);
  EXPECT_TRUE(frames[2].extended);

  // A damaged batch is refused whole.
  Bytes broken = batch;
  broken.pop_back();
  EXPECT_EQ(Text(Call(0x2014, 10, kCanAddr, broken)), "Invalid CAN Batch");
  const Bytes wrongKind = PackMsg(5, kKindMask, 5, 0, 0, 0, B({0, 0, 7, 0xE0}));
  EXPECT_EQ(Text(Call(0x2014, 10, kCanAddr, wrongKind)), "Invalid CAN Batch");
  EXPECT_EQ(model->Bus().FramesFrom(FrameOrigin::HostBatch).size(), 3u);
}

TEST_F(AdapterModelTest, FiltersDecideWhatTheHostReceives) {
  Start();
  model->Ecu().Clear();
  OpenCan();
  auto inject = [&](std::initializer_list<uint32_t> ids) {
    std::vector<CanFrame> frames;
    for (uint32_t id : ids) {
      CanFrame f;
      f.id = id;
      f.data = B({0x41, 0x00});
      frames.push_back(f);
    }
    model->Can().InjectFrames(frames);
  };
  auto received = [&](size_t expect) {
    std::vector<uint32_t> ids;
    for (const CanFrame& f : RxFrames(expect ? 1000 : 150, expect)) ids.push_back(f.id);
    return ids;
  };
  // No filter: everything.
  inject({0x7E8, 0x7E9});
  EXPECT_EQ(received(2), (std::vector<uint32_t>{0x7E8, 0x7E9}));

  // A pass filter on 7E8, named 0x1111 by the host.
  Bytes filter = PackMsg(5, kKindMask, 5, 0, 0, 0, B({0xFF, 0xFF, 0xFF, 0xFF}));
  const Bytes pattern = PackMsg(5, kKindPattern, 5, 0, 0, 0, B({0, 0, 7, 0xE8}));
  filter.insert(filter.end(), pattern.begin(), pattern.end());
  Message set = HostPort::Request(0x2010, 1, kCanAddr, filter);
  set.param1 = 0x1111;
  Message r;
  ASSERT_TRUE(host->Call(set, r));
  EXPECT_EQ(r.tag, kTagOkay);
  inject({0x7E9, 0x7E8});
  EXPECT_EQ(received(1), (std::vector<uint32_t>{0x7E8}));

  // A flow-control filter (unnamed) on 7E9 adds that id.
  Bytes fc = PackMsg(5, kKindMask, 5, 0, 0, 0, B({0xFF, 0xFF, 0xFF, 0xFF}));
  for (const Bytes& rec : {PackMsg(5, kKindPattern, 5, 0, 0, 0, B({0, 0, 7, 0xE9})),
                           PackMsg(5, kKindFlowControl, 5, 0, 0, 0, B({0, 0, 7, 0xE1}))})
    fc.insert(fc.end(), rec.begin(), rec.end());
  EXPECT_EQ(Call(0x2010, 3, kCanAddr, fc).tag, kTagOkay);
  inject({0x7E9, 0x7EA, 0x7E8});
  EXPECT_EQ(received(2), (std::vector<uint32_t>{0x7E9, 0x7E8}));
  EXPECT_EQ(model->Can().Filters().size(), 2u);

  // Removing by the host's id, then an unknown id stands for the oldest unnamed filter.
  EXPECT_EQ(Call(0x2015, 0x1111, kCanAddr).tag, kTagOkay);
  inject({0x7E8, 0x7E9});
  EXPECT_EQ(received(1), (std::vector<uint32_t>{0x7E9}));
  EXPECT_EQ(Call(0x2015, 0x2222, kCanAddr).tag, kTagOkay);
  EXPECT_TRUE(model->Can().Filters().empty());
  EXPECT_EQ(Text(Call(0x2015, 0x3333, kCanAddr)), "Invalid Filter ID");

  // BLOCK as 8 zero bytes blocks everything; its clear lifts it.
  EXPECT_EQ(Call(0x2010, 2, kCanAddr, Bytes(8, 0)).tag, kTagOkay);
  inject({0x7E8});
  EXPECT_TRUE(received(0).empty());
  EXPECT_EQ(Call(0x2010, 0xFF2, kCanAddr).tag, kTagOkay);
  inject({0x7E8});
  EXPECT_EQ(received(1), (std::vector<uint32_t>{0x7E8}));

  // Malformed filters.
  EXPECT_EQ(Text(Call(0x2010, 1, kCanAddr, PackMsg(5, kKindMask, 5, 0, 0, 0, B({0xFF})))),
            "Invalid Filter");
  EXPECT_EQ(Text(Call(0x2010, 7, kCanAddr)), "Invalid Filter Type");
}

TEST_F(AdapterModelTest, PeriodicMessagesRepeatUntilStopped) {
  Start();
  model->Ecu().Clear();
  OpenCan();
  Message start = HostPort::Request(0x2012, 0x4242, kCanAddr, B({0, 0, 7, 0xDF, 2, 0x3E, 0}));
  start.param64 = 40;
  Message r;
  const uint64_t requested = MonotonicNs();
  ASSERT_TRUE(host->Call(start, r));
  EXPECT_EQ(r.tag, kTagOkay);
  EXPECT_EQ(r.command, 0x2012u);
  EXPECT_EQ(r.argument, 0x4242u);
  ASSERT_TRUE(model->Bus().WaitForFrom(FrameOrigin::Periodic, 5, testsupport::kHangMs));
  const auto frames = model->Bus().FramesFrom(FrameOrigin::Periodic);
  // Spacing follows the interval. The copies keep a fixed schedule from the
  // request (a late first copy does not push the later ones), so the fifth
  // copy comes no earlier than four intervals after the request.
  const double fifthMs = (frames[4].timeNs - requested) / 1e6;
  EXPECT_GE(fifthMs, 4 * 40);
  EXPECT_LE(fifthMs, testsupport::Slack(4 * 40 * 2.5));  // lower bound exact, upper load-scaled
  EXPECT_EQ(frames[0].id, 0x7DFu);
  EXPECT_EQ(frames[0].data, B({2, 0x3E, 0}));
  // Periodic frames are the adapter's own: the host does not receive them.
  Message m;
  EXPECT_FALSE(host->Receive(m, 50));

  EXPECT_EQ(Call(0x2013, 0x4242, kCanAddr).tag, kTagOkay);
  // A copy taken just before the stop may still be on its way to the bus.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return model->Can().PeriodicCopiesInFlight() == 0; }));
  const size_t after = model->Bus().FramesFrom(FrameOrigin::Periodic).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // bounds the look for copies after the stop (interval 40 ms)
  EXPECT_EQ(model->Bus().FramesFrom(FrameOrigin::Periodic).size(), after);
  EXPECT_EQ(Text(Call(0x2013, 0x4242, kCanAddr)), "Invalid Periodic Message ID");

  // Limits and bad requests.
  Message zero = start;
  zero.param64 = 0;
  ASSERT_TRUE(host->Call(zero, r));
  EXPECT_EQ(Text(r), "Invalid Time Interval");
  model->Can().SetMaxPeriodic(2);
  for (uint32_t id : {1u, 2u, 3u}) {
    Message p = start;
    p.argument = id;
    p.param64 = 1000;
    ASSERT_TRUE(host->Call(p, r));
    EXPECT_EQ(r.tag, id < 3 ? kTagOkay : kTagFail) << id;
  }
  EXPECT_EQ(Text(r), "Exceeded Periodic Message Limit");
  // Closing the port ends them all.
  EXPECT_EQ(Call(0x1004, 0, kCanAddr).tag, kTagOkay);
  EXPECT_TRUE(model->Can().Periodics().empty());
}

TEST_F(AdapterModelTest, EcuAnswersPeriodicFramesToo) {
  Start();
  std::string error;
  ASSERT_TRUE(model->Ecu().LoadScript("7DF 02 3E 00 => 7E8 02 7E 00\n", error));
  OpenCan();
  Message start = HostPort::Request(0x2012, 7, kCanAddr, B({0, 0, 7, 0xDF, 2, 0x3E, 0}));
  start.param64 = 30;
  Message r;
  ASSERT_TRUE(host->Call(start, r));
  const auto frames = RxFrames(2000, 3);
  ASSERT_GE(frames.size(), 3u);
  for (const CanFrame& f : frames) {
    EXPECT_EQ(f.id, 0x7E8u);
    EXPECT_EQ(f.data, B({2, 0x7E, 0}));
  }
}

// ------------------------------------------------------------ stream

TEST_F(AdapterModelTest, StreamSendsNumberedStampedFrames) {
  Start();
  OpenCan();
  StreamConfig sc;
  sc.frames = 1000;
  sc.firstId = 0x100;
  const uint64_t before = MonotonicNs();
  ASSERT_TRUE(model->Can().StartStream(sc));
  EXPECT_FALSE(model->Can().StartStream(sc));  // one at a time
  const auto frames = RxFrames(5000, 1000);
  ASSERT_TRUE(model->Can().WaitStreamDone(5000));
  ASSERT_EQ(frames.size(), 1000u);
  uint64_t last = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].id, 0x100 + k);
    ASSERT_TRUE(frames[k].extended);
    uint64_t stamp = 0;
    for (int b = 0; b < 8; ++b) stamp |= static_cast<uint64_t>(frames[k].data[b]) << (8 * b);
    ASSERT_GE(stamp, before);
    ASSERT_GE(stamp, last);
    last = stamp;
  }
  const StreamStats st = model->Can().Stream();
  EXPECT_EQ(st.framesSent, 1000u);
  EXPECT_EQ(st.messagesSent, 5u);  // 206 records per message
  EXPECT_FALSE(st.running);
}

TEST_F(AdapterModelTest, PacedStreamKeepsItsRate) {
  Start();
  OpenCan();
  StreamConfig sc;
  sc.framesPerSecond = 2000;
  std::atomic<bool> done{false};
  std::atomic<size_t> received{0};
  // Per stream message: its stamp and the frames sent up to it.
  std::vector<std::pair<uint64_t, size_t>> sent;
  std::thread drain([&] {
    Message m;
    while (!done) {
      if (!host->Receive(m, 10) || m.command != 0x1007 || m.payload.size() < 20) continue;
      uint64_t stamp = 0;
      for (int b = 0; b < 8; ++b) stamp |= static_cast<uint64_t>(m.payload[9 + b]) << (8 * b);
      received += m.payload.size() / 20;
      sent.emplace_back(stamp, received.load());
    }
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(model->Can().StartStream(sc));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream runs for a while: its rate is measured
  model->Can().StopStream();
  const double ranMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // The host has every frame the stream sent.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return received >= model->Can().Stream().framesSent; }));
  done = true;
  drain.join();
  const StreamStats st = model->Can().Stream();
  EXPECT_FALSE(st.running);
  // 2000 frames a second over the time it ran (300 ms when the sleep is
  // exact): at most the rate allows, and at least two thirds of it,
  // load-scaled (a busy machine may starve the stream's thread).
  EXPECT_GE(double(st.framesSent), 2.0 * 300 * 2 / 3 / testsupport::TimeScale());
  EXPECT_LE(double(st.framesSent), 2.0 * ranMs * 7 / 6);
  EXPECT_EQ(received, st.framesSent);
  // Paced frames go out as they fall due, not in full messages: by each
  // message's stamp, no more than the rate allows since the start (one
  // frame at once), however late a busy machine wakes the stream.
  ASSERT_FALSE(sent.empty());
  for (const auto& [stamp, frames] : sent) {
    ASSERT_GE(stamp, st.startNs);
    EXPECT_LE(double(frames), double(stamp - st.startNs) * 2000 / 1e9 + 1 + 1e-6)
        << "at " << stamp - st.startNs << " ns";
  }
}

TEST_F(AdapterModelTest, StoppingTheEmulatorEndsTheWorkerCooperatively) {
  Start();
  OpenCan();
  Message start = HostPort::Request(0x2012, 9, kCanAddr, B({0, 0, 1, 0x23, 1}));
  start.param64 = 1;
  Message r;
  ASSERT_TRUE(host->Call(start, r));
  StreamConfig sc;
  ASSERT_TRUE(model->Can().StartStream(sc));  // endless
  std::atomic<bool> done{false};
  std::thread drain([&] {
    Message m;
    while (!done) host->Receive(m, 10);
  });
  // The worker is busy streaming when the emulator stops.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return model->Can().Stream().framesSent > 0; }));
  emu.Stop();  // joins the emulator's thread, then the model's worker
  done = true;
  drain.join();
  EXPECT_FALSE(model->Can().Stream().running);
  const size_t n = model->Bus().Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // bounds the look for frames after the stop
  EXPECT_EQ(model->Bus().Size(), n);
}

}  // namespace
