// bench_net: reception figures of the pass-thru library over its network
// links, measured the way an application sees them.
//
// The adapter emulator (with its adapter model) runs in this process. The
// USB build of the library is loaded with dlopen and opened
//   1. over TCP loopback: VRX_WIFIAP_J2534 with SSDP 127.0.0.1, the adapter
//      on port 1002 (the process first moves into a network namespace of its
//      own, so the fixed port meets nothing else);
//   2. through a private mosquitto broker: VRX_WIFI_MQTT_J2534-<stored form>,
//      the emulator as the adapter's MQTT client splitting its stream into
//      publishes of 512 bytes;
// each with the handshake and CAN at 1 Mbit/s. For each link the emulator
// streams numbered 0x1007 records as fast as the link takes them (frames
// per second delivered, frames lost) and at the 1 Mbit/s bus rate (9,000
// frames/s, one frame per message: latency from the emulator's send to the
// read's return, p50 and p99). It prints one table; the exit status is 0
// when the measurements ran (--strict: 3 when a target is missed), 1 when
// the set-up failed.
//
// Options: --frames N (full-speed frames, default 200000), --paced-seconds S
// (default 3), --library PATH (default $TIDELINK_OUT_DIR/libtidelink_usb_can1.so),
// --strict.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/NetTestUtil.h"
#include "bench_common.h"
#include "tidelink/version.h"
#include "common/Cipher.h"
#include "emulator/MqttRole.h"

namespace {

const char* const kHandshakeText = "bench-net-3f9a1c52-7e0d-4b86-9a2f-d1c4e8b07a63";

using namespace bench;

// How long reception waits for the rest after a stream ended.
constexpr uint64_t kQuietNs = 2000000000ull;

int Fail(const std::string& what) { return bench::Fail("bench_net", what); }

struct LinkResult {
  Reception fast;
  Reception paced;
  uint64_t fastFrames = 0;
  uint64_t pacedFrames = 0;
};

// Opens the device by name, connects CAN and runs both streams.
bool MeasureLink(Api& api, const std::string& deviceName, tlemu::AdapterModel& model,
                 uint64_t frames, double pacedSeconds, LinkResult& out, std::string& error) {
  unsigned long device = 0;
  unsigned long channel = 0;
  if (!OpenCan(api, deviceName, model, device, channel, error)) {
    model.Can().Reset();
    return false;
  }
  tlemu::StreamConfig full;
  full.frames = frames;
  full.firstId = 0x100000;
  out.fastFrames = frames;
  out.fast = Receive(api, channel, model.Can(), full, 1024, 20, kQuietNs);
  tlemu::StreamConfig paced;
  paced.framesPerSecond = 9000;
  paced.frames = static_cast<uint64_t>(pacedSeconds * paced.framesPerSecond);
  paced.recordsPerMessage = 1;
  paced.firstId = 0x200000;
  out.pacedFrames = paced.frames;
  out.paced = Receive(api, channel, model.Can(), paced, 1, 100, kQuietNs);
  const bool ok = out.fast.ok && out.paced.ok;
  if (!ok) error = "a stream did not start";
  api.Disconnect(channel);
  api.Close(device);
  model.Can().Reset();
  return ok;
}

void AddRows(std::vector<Row>& rows, const std::string& link, const LinkResult& r,
             double minRate, double maxP99) {
  const auto yes = Met;
  rows.push_back({link + " full speed: frames/s delivered", Thousands(r.fast.framesPerSecond),
                  ">= " + Thousands(minRate), yes(r.fast.framesPerSecond >= minRate)});
  rows.push_back({link + " full speed: frames lost",
                  Thousands(static_cast<double>(r.fast.lost)) + " of " +
                      Thousands(static_cast<double>(r.fast.sent)),
                  "0", yes(r.fast.lost == 0 && r.fast.sent == r.fastFrames)});
  rows.push_back({link + " full speed: latency p50 / p99 (ms)",
                  Fmt("%.3f", r.fast.p50Ms) + " / " + Fmt("%.3f", r.fast.p99Ms),
                  "(includes queueing)", "-"});
  rows.push_back({link + " 9,000 frames/s: frames lost",
                  Thousands(static_cast<double>(r.paced.lost)) + " of " +
                      Thousands(static_cast<double>(r.paced.sent)),
                  "0", yes(r.paced.lost == 0 && r.paced.sent == r.pacedFrames)});
  rows.push_back({link + " 9,000 frames/s: latency p50 / p99 (ms)",
                  Fmt("%.3f", r.paced.p50Ms) + " / " + Fmt("%.3f", r.paced.p99Ms),
                  "p99 < " + Fmt("%g", maxP99), yes(r.paced.p99Ms < maxP99)});
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 200000;
  double pacedSeconds = 3;
  bool strict = false;
  const std::string out = OutDir();
  std::string library = out + "/libtidelink_usb_can1.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--version") {
      std::printf("%s %s\n", "bench_net", TIDELINK_VERSION);
      return 0;
    }
    if (a == "--frames") {
      frames = std::strtoull(next(), nullptr, 10);
    } else if (a == "--paced-seconds") {
      pacedSeconds = std::atof(next());
    } else if (a == "--library") {
      library = next();
    } else if (a == "--strict") {
      strict = true;
    } else {
      std::fprintf(a == "--help" ? stdout : stderr,
                   "usage: bench_net [--frames N] [--paced-seconds S] [--library PATH] [--strict]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (frames == 0) frames = 1;
  if (!nettest::EnterPrivateNetwork()) return Fail("cannot create a private network namespace");

  // Scratch folder: registry store and the host folder of Passthru.ini.
  std::string scratch, error;
  if (!SetUpScratch("bench-net", library, out, kHandshakeText, "\"SSDP\"=dword:7f000001\n", scratch,
                    error)) {
    return Fail(error);
  }

  // The adapter: reachable over TCP on 1002 and, through the broker, as an
  // MQTT client bridged to another TCP link of the emulator.
  tlemu::Emulator emu;
  auto model = AddAdapter(emu, kHandshakeText);
  if (emu.StartTcp(1002) != 1002) return Fail("cannot listen on port 1002");

  Api api;
  if (!api.Load(library, error)) return Fail("cannot load " + library + ": " + error);

  LinkResult tcp;
  if (!MeasureLink(api, "VRX_WIFIAP_J2534", *model, frames, pacedSeconds, tcp, error)) {
    return Fail("TCP: " + error);
  }

  std::unique_ptr<nettest::Mosquitto> broker;
  try {
    broker.reset(new nettest::Mosquitto(nettest::Mosquitto::Options()));
  } catch (const std::exception& e) {
    return Fail(std::string("mosquitto: ") + e.what());
  }
  const std::string deviceId = "BENCH-01";
  tlemu::MqttRole role;
  tlemu::MqttRoleOptions ro;
  ro.port = broker->Port();
  ro.user = broker->Opt().user;
  ro.password = broker->Opt().password;
  ro.deviceId = deviceId;
  if (!role.Start(emu, ro)) return Fail("the emulator could not join the broker");
  const std::string text = "127.0.0.1:" + std::to_string(broker->Port()) + ";" +
                           broker->Opt().user + ";" + broker->Opt().password + ";" + deviceId;
  const std::string stored = Cipher::GetInstance()->Encrypt(text, deviceId, true) + ";" + deviceId;
  LinkResult mqtt;
  if (!MeasureLink(api, "VRX_WIFI_MQTT_J2534-" + stored, *model, frames, pacedSeconds, mqtt,
                   error)) {
    return Fail("MQTT: " + error);
  }
  role.Stop();
  broker.reset();
  emu.Stop();
  dlclose(api.handle);
  RemoveScratch(scratch);

  std::vector<Row> rows;
  AddRows(rows, "TCP loopback", tcp, 100000, 1.0);
  AddRows(rows, "mosquitto", mqtt, 20000, 5.0);
  std::printf("tidelink network benchmark: %s, adapter emulator in-process\n", library.c_str());
  PrintTable(rows);
  const uint64_t disorder =
      tcp.fast.disorder + tcp.paced.disorder + mqtt.fast.disorder + mqtt.paced.disorder;
  if (disorder) {
    std::printf("note: %llu frames out of order or malformed\n",
                static_cast<unsigned long long>(disorder));
  }
  std::fflush(stdout);
  return strict && AnyMissed(rows) ? 3 : 0;
}
