// bench_j2534: end-to-end figures of the USB pass-thru library over a
// pseudo-terminal, measured the way an application sees them.
//
// The adapter emulator (with its adapter model) runs in this process on a
// pseudo-terminal; the library is loaded with dlopen from the path that a
// scratch registry store registers as FunctionLibrary, opened with the
// seed/key handshake and connected to CAN at 1 Mbit/s. Then:
//   1. reception at full speed: the emulator streams numbered 0x1007 records
//      (206 per message) as fast as the link takes them; the application
//      reads them with PassThruReadMsgs: frames per second delivered, frames
//      lost, latency from the emulator's send to the read's return;
//   2. reception at the 1 Mbit/s bus rate (9,000 frames/s, one frame per
//      message as it "arrives"): the same figures;
//   3. idle CPU of the process with the CAN channel open;
//      as a reference for 2., the latency of a bare pseudo-terminal at the
//      same message rate (a writer thread and a reader, no library);
//   4. single-frame PassThruWriteMsgs calls per second reaching the emulator.
// It prints one table. The exit status is 0 when the measurements ran
// (whether or not every target was met; --strict makes a missed target
// fail), 1 when the set-up failed.
//
// Options: --frames N (full-speed frames, default 200000), --paced-seconds S
// (default 3), --idle-seconds S (default 3), --write-frames N (default
// 30000), --library PATH (default $TIDELINK_OUT_DIR/libtidelink_usb_can1.so),
// --strict.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/resource.h>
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

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "j2534.h"

namespace {

const char* const kHandshakeText = "bench-5b1e2c7a-0d94-4f3e-a8c1-63f2e9b0d417";

struct Api {
  void* lib = nullptr;
  PTOPEN Open = nullptr;
  PTCLOSE Close = nullptr;
  PTCONNECT Connect = nullptr;
  PTDISCONNECT Disconnect = nullptr;
  PTREADMSGS ReadMsgs = nullptr;
  PTWRITEMSGS WriteMsgs = nullptr;
  PTIOCTL Ioctl = nullptr;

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
    bind(WriteMsgs, "PassThruWriteMsgs");
    bind(Ioctl, "PassThruIoctl");
    return ok;
  }
};

struct Options {
  uint64_t frames = 200000;
  double pacedSeconds = 3;
  double idleSeconds = 3;
  uint64_t writeFrames = 30000;
  std::string library;
  bool strict = false;
};

struct Reception {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;      // sent but never read (gaps and missing tail)
  uint64_t disorder = 0;  // frames that came back out of order or twice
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

// Reads the stream until every sent frame has come or nothing came for a
// while after the stream ended.
Reception Receive(Api& api, unsigned long channel, tlemu::CanPort& port, const tlemu::StreamConfig& sc,
                  unsigned long batch, unsigned long timeoutMs) {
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
    if (n > batch) n = 0;  // a count above what was asked would be a fault
    for (unsigned long i = 0; i < n; ++i) {
      const PASSTHRU_MSG& m = msgs[i];
      if (m.DataSize < 12) {
        ++out.disorder;
        continue;
      }
      const uint32_t id = (static_cast<uint32_t>(m.Data[0]) << 24) | (static_cast<uint32_t>(m.Data[1]) << 16) |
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
        if (now - idleSince > 1000000000ull) break;  // the rest is not coming
      }
    } else {
      idleSince = 0;
    }
  }
  const tlemu::StreamStats st = port.Stream();
  out.sent = st.framesSent;
  out.lost = out.sent > out.received ? out.sent - out.received : 0;
  if (lastArrival > start && out.received)
    out.framesPerSecond = static_cast<double>(out.received) / (static_cast<double>(lastArrival - start) / 1e9);
  out.p50Ms = Percentile(latencies, 0.50);
  out.p99Ms = Percentile(latencies, 0.99);
  out.ok = true;
  return out;
}

// One-way latency of a bare pseudo-terminal: a writer thread sends
// stamped 70-byte messages (the size of a one-frame 0x1007 message in SLIP)
// at the given rate, the caller's thread reads them.
void PtyReference(double perSecond, uint64_t count, double& p50Ms, double& p99Ms) {
  p50Ms = p99Ms = 0;
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    if (m >= 0) close(m);
    return;
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return;
  }
  termios t{};
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  constexpr size_t kSize = 70;
  std::thread writer([&] {
    const uint64_t start = tlemu::MonotonicNs();
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t due = start + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / perSecond);
      for (uint64_t now = tlemu::MonotonicNs(); now < due; now = tlemu::MonotonicNs())
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(due - now, 100000)));
      uint8_t b[kSize] = {};
      const uint64_t stamp = tlemu::MonotonicNs();
      std::memcpy(b, &stamp, sizeof stamp);
      if (write(m, b, kSize) != static_cast<ssize_t>(kSize)) return;
    }
  });
  std::vector<uint64_t> lat;
  lat.reserve(count);
  std::vector<uint8_t> acc;
  uint8_t buf[65536];
  while (lat.size() < count) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    const uint64_t now = tlemu::MonotonicNs();
    acc.insert(acc.end(), buf, buf + n);
    size_t off = 0;
    for (; acc.size() - off >= kSize; off += kSize) {
      uint64_t stamp;
      std::memcpy(&stamp, acc.data() + off, sizeof stamp);
      lat.push_back(now - stamp);
    }
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(off));
  }
  writer.join();
  close(s);
  close(m);
  p50Ms = Percentile(lat, 0.50);
  p99Ms = Percentile(lat, 0.99);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    std::printf("| %-*s | %*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]),
                b.c_str(), static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str());
  };
  line("measurement", "result", "target", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
              std::string(w[2] + 2, '-').c_str(), std::string(w[3] + 2, '-').c_str());
  for (const Row& r : rows) line(r.what, r.result, r.target, r.met);
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
  }
  return chmod(path.c_str(), mode) == 0;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_j2534: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const char* outDir = std::getenv("TIDELINK_OUT_DIR");
  const std::string out = outDir ? outDir : ".";
  opt.library = out + "/libtidelink_usb_can1.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--frames") opt.frames = std::strtoull(next(), nullptr, 10);
    else if (a == "--paced-seconds") opt.pacedSeconds = std::atof(next());
    else if (a == "--idle-seconds") opt.idleSeconds = std::atof(next());
    else if (a == "--write-frames") opt.writeFrames = std::strtoull(next(), nullptr, 10);
    else if (a == "--library") opt.library = next();
    else if (a == "--strict") opt.strict = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_j2534 [--frames N] [--paced-seconds S] [--idle-seconds S]\n"
                   "                   [--write-frames N] [--library PATH] [--strict]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (opt.frames == 0) opt.frames = 1;

  // Scratch folder: registry store and the host folder of Passthru.ini.
  char tmpl[] = "/tmp/tidelink-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("cannot create a scratch folder");
  const std::string scratch = tmpl;
  const std::string registry = scratch + "/registry.reg";
  const std::string reg =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534]\n"
      "\"Name\"=\"VRX_USB_J2534\"\n"
      "\"Vendor\"=\"tidelink\"\n"
      "\"FunctionLibrary\"=\"" + opt.library + "\"\n"
      "\"DeviceGatecalcLib\"=\"" + out + "/libgatecalc.so\"\n"
      "\"HandshakeText\"=\"" + kHandshakeText + "\"\n"
      "\"Enablelog\"=dword:00000000\n"
      "\"Enablefilter\"=dword:00000000\n";
  if (!WriteFile(registry, reg, 0600)) return Fail("cannot write " + registry);
  setenv("TIDELINK_REGISTRY", registry.c_str(), 1);
  setenv("TIDELINK_HOST_DIR", scratch.c_str(), 1);

  // The adapter.
  tlemu::Emulator emu;
  tlemu::AdapterConfig cfg;
  cfg.handshakeText = kHandshakeText;
  auto model = std::make_shared<tlemu::AdapterModel>(cfg);
  model->Ecu().Clear();  // frames are only counted, nobody answers
  emu.AddExtension(model);
  const std::string pty = emu.StartPty();
  if (pty.empty()) return Fail("cannot open a pseudo-terminal");
  setenv("TIDELINK_COM_PORTS", pty.c_str(), 1);

  // The library, as an application loads it.
  Api api;
  std::string error;
  if (!api.Load(opt.library, error)) return Fail("cannot load " + opt.library + ": " + error);
  unsigned long device = 0;
  char name[] = "VRX_USB_J2534";
  long r = api.Open(name, &device);
  if (r != STATUS_NOERROR) return Fail("PassThruOpen returned " + std::to_string(r));
  if (model->KeysAccepted() != 1) return Fail("the handshake did not take place");
  unsigned long channel = 0;
  r = api.Connect(device, CAN, 0, 1000000, &channel);
  if (r != STATUS_NOERROR) return Fail("PassThruConnect returned " + std::to_string(r));
  for (int i = 0; i < 300 && !model->Can().IsOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!model->Can().IsOpen()) return Fail("the CAN port was not opened");

  // 1. Full speed.
  tlemu::StreamConfig full;
  full.frames = opt.frames;
  full.firstId = 0x100000;
  const Reception fast = Receive(api, channel, model->Can(), full, 1024, 20);
  if (!fast.ok) return Fail("the full-speed stream did not start");

  // 2. The 1 Mbit/s bus rate: about 9,000 frames/s of 8 data bytes.
  tlemu::StreamConfig paced;
  paced.framesPerSecond = 9000;
  paced.frames = static_cast<uint64_t>(opt.pacedSeconds * paced.framesPerSecond);
  paced.firstId = 0x200000;
  const Reception bus = Receive(api, channel, model->Can(), paced, 1, 100);
  if (!bus.ok) return Fail("the paced stream did not start");

  // Reference: the pseudo-terminal alone at the same rate.
  double ptyP50 = 0, ptyP99 = 0;
  PtyReference(paced.framesPerSecond, paced.frames, ptyP50, ptyP99);

  // 3. Idle CPU with the channel open.
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.idleSeconds));
  const double idleWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double idleCpu = (CpuSeconds() - cpu0) / idleWall * 100.0;

  // 4. Single-frame writes.
  emu.ClearRecords();
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = CAN;
  msg.DataSize = 12;
  const uint8_t data[12] = {0, 0, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(msg.Data, data, sizeof data);
  const uint64_t base = model->Can().HostFramesReceived();
  uint64_t writeFailures = 0;
  const uint64_t w0 = tlemu::MonotonicNs();
  for (uint64_t i = 0; i < opt.writeFrames; ++i) {
    unsigned long one = 1;
    if (api.WriteMsgs(channel, &msg, &one, 0) != STATUS_NOERROR) ++writeFailures;
  }
  const uint64_t wQueued = tlemu::MonotonicNs();
  const int waitMs = static_cast<int>(10000 + opt.writeFrames / 2);
  const bool allArrived = model->Can().WaitHostFrames(base + opt.writeFrames, waitMs);
  const uint64_t w1 = tlemu::MonotonicNs();
  const uint64_t arrived = model->Can().HostFramesReceived() - base;
  const double writeRate = static_cast<double>(arrived) / (static_cast<double>(w1 - w0) / 1e9);
  const double callRate = static_cast<double>(opt.writeFrames) / (static_cast<double>(wQueued - w0) / 1e9);

  api.Disconnect(channel);
  api.Close(device);
  emu.Stop();
  dlclose(api.lib);
  unlink(registry.c_str());
  const std::string ini = scratch + "/Passthru.ini";
  unlink(ini.c_str());
  unlink((ini + ".lock").c_str());
  unlink((registry + ".lock").c_str());
  rmdir(scratch.c_str());

  // The table.
  auto yes = [](bool b) { return std::string(b ? "yes" : "NO"); };
  std::vector<Row> rows;
  rows.push_back({"full speed: frames/s delivered", Thousands(fast.framesPerSecond), ">= 100,000",
                  yes(fast.framesPerSecond >= 100000)});
  rows.push_back({"full speed: frames lost", Thousands(static_cast<double>(fast.lost)) + " of " +
                                                  Thousands(static_cast<double>(fast.sent)),
                  "0", yes(fast.lost == 0 && fast.sent == opt.frames)});
  rows.push_back({"full speed: latency p50 / p99 (ms)", Fmt("%.3f", fast.p50Ms) + " / " + Fmt("%.3f", fast.p99Ms),
                  "(includes queueing)", "-"});
  rows.push_back({"1 Mbit/s bus: frames/s delivered", Thousands(bus.framesPerSecond), "~9,000",
                  yes(bus.framesPerSecond >= 8500)});
  rows.push_back({"1 Mbit/s bus: frames lost", Thousands(static_cast<double>(bus.lost)) + " of " +
                                                   Thousands(static_cast<double>(bus.sent)),
                  "0", yes(bus.lost == 0 && bus.sent == paced.frames)});
  rows.push_back({"1 Mbit/s bus: latency p50 (ms)", Fmt("%.3f", bus.p50Ms), "", "-"});
  rows.push_back({"1 Mbit/s bus: latency p99 (ms)", Fmt("%.3f", bus.p99Ms), "< 1", yes(bus.p99Ms < 1.0)});
  rows.push_back({"  reference: bare pty at 9,000 msg/s, p50 / p99 (ms)",
                  Fmt("%.3f", ptyP50) + " / " + Fmt("%.3f", ptyP99), "", "-"});
  rows.push_back({"idle CPU, CAN channel open (% of a core)", Fmt("%.2f", idleCpu), "< 1", yes(idleCpu < 1.0)});
  rows.push_back({"single-frame writes reaching the emulator (/s)", Thousands(writeRate), ">= 20,000",
                  yes(writeRate >= 20000 && allArrived && writeFailures == 0)});
  rows.push_back({"  PassThruWriteMsgs calls returned (/s)", Thousands(callRate), "", "-"});
  std::printf("tidelink J2534 benchmark: %s over a pseudo-terminal, adapter emulator in-process\n",
              opt.library.c_str());
  PrintTable(rows);
  if (fast.disorder || bus.disorder)
    std::printf("note: %llu frames out of order or malformed\n",
                static_cast<unsigned long long>(fast.disorder + bus.disorder));
  if (!allArrived || writeFailures)
    std::printf("note: %llu of %llu written frames reached the emulator, %llu writes failed\n",
                static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(opt.writeFrames),
                static_cast<unsigned long long>(writeFailures));
  std::fflush(stdout);
  if (opt.strict) {
    for (const Row& row : rows)
      if (row.met == "NO") return 3;
  }
  return 0;
}
