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
#include "common/Cipher.h"
#include "emulator/Emulator.h"
#include "emulator/MqttRole.h"
#include "emulator/adapter.h"
#include "j2534.h"

namespace {

const char* const kHandshakeText = "bench-net-3f9a1c52-7e0d-4b86-9a2f-d1c4e8b07a63";

struct Api {
  void* lib = nullptr;
  PTOPEN Open = nullptr;
  PTCLOSE Close = nullptr;
  PTCONNECT Connect = nullptr;
  PTDISCONNECT Disconnect = nullptr;
  PTREADMSGS ReadMsgs = nullptr;

  bool Load(const std::string& path, std::string& error) {
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      error = dlerror();
      return false;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (!fn) {
        error = std::string("missing export ") + name;
        ok = false;
      }
    };
    bind(Open, "PassThruOpen");
    bind(Close, "PassThruClose");
    bind(Connect, "PassThruConnect");
    bind(Disconnect, "PassThruDisconnect");
    bind(ReadMsgs, "PassThruReadMsgs");
    return ok;
  }
};

struct Reception {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t disorder = 0;
  double framesPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  bool ok = false;
};

double Percentile(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

// Reads the stream until every sent frame has come or nothing came for two
// seconds after the stream ended.
Reception Receive(Api& api, unsigned long channel, tlemu::CanPort& port,
                  const tlemu::StreamConfig& sc, unsigned long batch, unsigned long timeoutMs) {
  Reception out;
  std::vector<PASSTHRU_MSG> msgs(batch);
  std::vector<uint64_t> latencies;
  latencies.reserve(sc.frames ? sc.frames : 1 << 20);
  uint32_t expected = sc.firstId;
  uint64_t lastArrival = 0;
  if (!port.StartStream(sc)) return out;
  const uint64_t start = port.Stream().startNs;
  uint64_t idleSince = 0;
  for (;;) {
    unsigned long n = batch;
    api.ReadMsgs(channel, msgs.data(), &n, timeoutMs);
    const uint64_t now = tlemu::MonotonicNs();
    if (n > batch) n = 0;
    for (unsigned long i = 0; i < n; ++i) {
      const PASSTHRU_MSG& m = msgs[i];
      if (m.DataSize < 12) {
        ++out.disorder;
        continue;
      }
      const uint32_t id = (static_cast<uint32_t>(m.Data[0]) << 24) |
                          (static_cast<uint32_t>(m.Data[1]) << 16) |
                          (static_cast<uint32_t>(m.Data[2]) << 8) | m.Data[3];
      uint64_t stamp = 0;
      for (int b = 0; b < 8; ++b) stamp |= static_cast<uint64_t>(m.Data[4 + b]) << (8 * b);
      if (id != expected) ++out.disorder;
      expected = id + 1;
      ++out.received;
      latencies.push_back(now > stamp ? now - stamp : 0);
      lastArrival = now;
    }
    const tlemu::StreamStats st = port.Stream();
    if (!st.running && out.received >= st.framesSent) break;
    if (n == 0) {
      if (!st.running) {
        if (!idleSince) idleSince = now;
        if (now - idleSince > 2000000000ull) break;
      }
    } else {
      idleSince = 0;
    }
  }
  const tlemu::StreamStats st = port.Stream();
  out.sent = st.framesSent;
  out.lost = out.sent > out.received ? out.sent - out.received : 0;
  if (lastArrival > start && out.received) {
    out.framesPerSecond =
        static_cast<double>(out.received) / (static_cast<double>(lastArrival - start) / 1e9);
  }
  out.p50Ms = Percentile(latencies, 0.50);
  out.p99Ms = Percentile(latencies, 0.99);
  out.ok = true;
  return out;
}

std::string Thousands(double v) {
  std::string s = std::to_string(static_cast<long long>(v + 0.5));
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string Fmt(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

struct Row {
  std::string what, result, target, met;
};

void PrintTable(const std::vector<Row>& rows) {
  size_t w[4] = {11, 6, 6, 3};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.what.size());
    w[1] = std::max(w[1], r.result.size());
    w[2] = std::max(w[2], r.target.size());
    w[3] = std::max(w[3], r.met.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    std::printf("| %-*s | %*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(),
                static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
                static_cast<int>(w[3]), d.c_str());
  };
  line("measurement", "result", "target", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(),
              std::string(w[1] + 2, '-').c_str(), std::string(w[2] + 2, '-').c_str(),
              std::string(w[3] + 2, '-').c_str());
  for (const Row& r : rows) line(r.what, r.result, r.target, r.met);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_net: %s\n", what.c_str());
  return 1;
}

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
  std::vector<char> name(deviceName.begin(), deviceName.end());
  name.push_back('\0');
  const int keysBefore = model.KeysAccepted();
  long r = api.Open(name.data(), &device);
  if (r != STATUS_NOERROR) {
    error = "PassThruOpen returned " + std::to_string(r);
    return false;
  }
  bool ok = false;
  unsigned long channel = 0;
  if (model.KeysAccepted() != keysBefore + 1) {
    error = "the handshake did not take place";
  } else if ((r = api.Connect(device, CAN, 0, 1000000, &channel)) != STATUS_NOERROR) {
    error = "PassThruConnect returned " + std::to_string(r);
  } else {
    for (int i = 0; i < 300 && !model.Can().IsOpen(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!model.Can().IsOpen()) {
      error = "the CAN port was not opened";
    } else {
      tlemu::StreamConfig full;
      full.frames = frames;
      full.firstId = 0x100000;
      out.fastFrames = frames;
      out.fast = Receive(api, channel, model.Can(), full, 1024, 20);
      tlemu::StreamConfig paced;
      paced.framesPerSecond = 9000;
      paced.frames = static_cast<uint64_t>(pacedSeconds * paced.framesPerSecond);
      paced.recordsPerMessage = 1;
      paced.firstId = 0x200000;
      out.pacedFrames = paced.frames;
      out.paced = Receive(api, channel, model.Can(), paced, 1, 100);
      ok = out.fast.ok && out.paced.ok;
      if (!ok) error = "a stream did not start";
    }
    api.Disconnect(channel);
  }
  api.Close(device);
  model.Can().Reset();
  return ok;
}

void AddRows(std::vector<Row>& rows, const std::string& link, const LinkResult& r,
             double minRate, double maxP99) {
  auto yes = [](bool b) { return std::string(b ? "yes" : "NO"); };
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
  const char* outDir = std::getenv("TIDELINK_OUT_DIR");
  const std::string out = outDir ? outDir : ".";
  std::string library = out + "/libtidelink_usb_can1.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--frames") {
      frames = std::strtoull(next(), nullptr, 10);
    } else if (a == "--paced-seconds") {
      pacedSeconds = std::atof(next());
    } else if (a == "--library") {
      library = next();
    } else if (a == "--strict") {
      strict = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_net [--frames N] [--paced-seconds S] [--library PATH] [--strict]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (frames == 0) frames = 1;
  if (!nettest::EnterPrivateNetwork()) return Fail("cannot create a private network namespace");

  // Scratch folder: registry store and the host folder of Passthru.ini.
  std::string scratch;
  try {
    scratch = nettest::MakeTempDir("bench-net");
  } catch (...) {
    return Fail("cannot create a scratch folder");
  }
  const std::string registry = scratch + "/registry.reg";
  nettest::WriteFile(registry,
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534]\n"
                     "\"Name\"=\"VRX_USB_J2534\"\n"
                     "\"FunctionLibrary\"=\"" + library + "\"\n"
                     "\"DeviceGatecalcLib\"=\"" + out + "/libgatecalc.so\"\n"
                     "\"HandshakeText\"=\"" + std::string(kHandshakeText) + "\"\n"
                     "\"SSDP\"=dword:7f000001\n"
                     "\"Enablelog\"=dword:00000000\n"
                     "\"Enablefilter\"=dword:00000000\n");
  chmod(registry.c_str(), 0600);
  setenv("TIDELINK_REGISTRY", registry.c_str(), 1);
  setenv("TIDELINK_HOST_DIR", scratch.c_str(), 1);

  // The adapter: reachable over TCP on 1002 and, through the broker, as an
  // MQTT client bridged to another TCP link of the emulator.
  tlemu::Emulator emu;
  tlemu::AdapterConfig cfg;
  cfg.handshakeText = kHandshakeText;
  auto model = std::make_shared<tlemu::AdapterModel>(cfg);
  model->Ecu().Clear();
  emu.AddExtension(model);
  if (emu.StartTcp(1002) != 1002) return Fail("cannot listen on port 1002");

  Api api;
  std::string error;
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
  dlclose(api.lib);
  nettest::RunCommand("rm -rf '" + scratch + "'");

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
  if (strict) {
    for (const Row& row : rows) {
      if (row.met == "NO") return 3;
    }
  }
  return 0;
}
