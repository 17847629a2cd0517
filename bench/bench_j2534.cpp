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
//   4. single-frame PassThruWriteMsgs calls per second reaching the emulator
//      (Timeout 0, paced by the transmit queue's bound); and single-frame
//      writes with a Timeout, each returning once its frame was handed
//      over, against a bare pseudo-terminal ping-pong of the same size
//      measured in the same run: the ratio is what a write costs in bare
//      round trips;
//   5. reception at 9,000 frames/s with 10 frames per adapter message, read
//      one message per PassThruReadMsgs: latency p99.
// It prints one table. The exit status is 0 when the measurements ran
// (whether or not every target was met; --strict makes a missed target
// fail), 1 when the set-up failed.
//
// Options: --frames N (full-speed frames, default 200000), --paced-seconds S
// (default 3), --idle-seconds S (default 3), --write-frames N (default
// 30000), --sync-writes N (default 5000), --library PATH (default $TIDELINK_OUT_DIR/libtidelink_usb_can1.so),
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

#include "bench_common.h"
#include "tidelink/version.h"

namespace {

const char* const kHandshakeText = "bench-5b1e2c7a-0d94-4f3e-a8c1-63f2e9b0d417";

struct Options {
  uint64_t frames = 200000;
  double pacedSeconds = 3;
  double idleSeconds = 3;
  uint64_t writeFrames = 30000;
  uint64_t syncWrites = 5000;
  std::string library;
  bool strict = false;
};

using namespace bench;

// How long reception waits for the rest after a stream ended.
constexpr uint64_t kQuietNs = 1000000000ull;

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

// Round trips per second of a bare pseudo-terminal: the caller writes a
// 70-byte message to the master, a thread on the slave side sends it back,
// the caller waits for it before the next one.
double PtyPingPong(uint64_t count) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    if (m >= 0) close(m);
    return 0;
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return 0;
  }
  termios t{};
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  constexpr size_t kSize = 70;
  auto readAll = [](int fd, uint8_t* b, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      const ssize_t r = read(fd, b + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  std::thread echo([&] {
    uint8_t b[kSize];
    for (uint64_t i = 0; i < count; ++i) {
      if (!readAll(s, b, kSize) || write(s, b, kSize) != static_cast<ssize_t>(kSize)) return;
    }
  });
  uint8_t b[kSize] = {};
  uint64_t done = 0;
  const uint64_t t0 = tlemu::MonotonicNs();
  for (; done < count; ++done) {
    if (write(m, b, kSize) != static_cast<ssize_t>(kSize) || !readAll(m, b, kSize)) break;
  }
  const uint64_t t1 = tlemu::MonotonicNs();
  echo.join();
  close(s);
  close(m);
  return t1 > t0 ? static_cast<double>(done) / (static_cast<double>(t1 - t0) / 1e9) : 0;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Fail(const std::string& what) { return bench::Fail("bench_j2534", what); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::string out = OutDir();
  opt.library = out + "/libtidelink_usb_can1.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--version") {
      std::printf("%s %s\n", "bench_j2534", TIDELINK_VERSION);
      return 0;
    }
    if (a == "--frames") opt.frames = std::strtoull(next(), nullptr, 10);
    else if (a == "--paced-seconds") opt.pacedSeconds = std::atof(next());
    else if (a == "--idle-seconds") opt.idleSeconds = std::atof(next());
    else if (a == "--write-frames") opt.writeFrames = std::strtoull(next(), nullptr, 10);
    else if (a == "--sync-writes") opt.syncWrites = std::strtoull(next(), nullptr, 10);
    else if (a == "--library") opt.library = next();
    else if (a == "--strict") opt.strict = true;
    else {
      std::fprintf(a == "--help" ? stdout : stderr,
                   "usage: bench_j2534 [--frames N] [--paced-seconds S] [--idle-seconds S]\n"
                   "                   [--write-frames N] [--sync-writes N] [--library PATH] [--strict]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (opt.frames == 0) opt.frames = 1;

  // Scratch folder: registry store and the host folder of Passthru.ini.
  std::string scratch, error;
  if (!SetUpScratch("bench", opt.library, out, kHandshakeText, "\"Vendor\"=\"tidelink\"\n", scratch,
                    error)) {
    return Fail(error);
  }

  // The adapter.
  tlemu::Emulator emu;
  auto model = AddAdapter(emu, kHandshakeText);
  const std::string pty = emu.StartPty();
  if (pty.empty()) return Fail("cannot open a pseudo-terminal");
  setenv("TIDELINK_COM_PORTS", pty.c_str(), 1);

  // The library, as an application loads it.
  Api api;
  if (!api.Load(opt.library, error)) return Fail("cannot load " + opt.library + ": " + error);
  unsigned long device = 0;
  unsigned long channel = 0;
  if (!OpenCan(api, "VRX_USB_J2534", *model, device, channel, error)) return Fail(error);

  // 1. Full speed.
  tlemu::StreamConfig full;
  full.frames = opt.frames;
  full.firstId = 0x100000;
  const Reception fast = Receive(api, channel, model->Can(), full, 1024, 20, kQuietNs);
  if (!fast.ok) return Fail("the full-speed stream did not start");

  // 2. The 1 Mbit/s bus rate: about 9,000 frames/s of 8 data bytes.
  tlemu::StreamConfig paced;
  paced.framesPerSecond = 9000;
  paced.frames = static_cast<uint64_t>(opt.pacedSeconds * paced.framesPerSecond);
  paced.firstId = 0x200000;
  const Reception bus = Receive(api, channel, model->Can(), paced, 1, 100, kQuietNs);
  if (!bus.ok) return Fail("the paced stream did not start");

  // 2b. The same bus rate with 10 frames per adapter message, read one
  // message at a time.
  tlemu::StreamConfig grouped = paced;
  grouped.recordsPerMessage = 10;
  grouped.firstId = 0x300000;
  const Reception group = Receive(api, channel, model->Can(), grouped, 1, 100, kQuietNs);
  if (!group.ok) return Fail("the grouped stream did not start");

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
    // A full transmit queue says ERR_BUFFER_FULL; the application waits a
    // little and writes again.
    long r;
    do {
      unsigned long one = 1;
      r = api.WriteMsgs(channel, &msg, &one, 0);
      if (r == ERR_BUFFER_FULL) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (r == ERR_BUFFER_FULL);
    if (r != STATUS_NOERROR) ++writeFailures;
  }
  const uint64_t wQueued = tlemu::MonotonicNs();
  const int waitMs = static_cast<int>(10000 + opt.writeFrames / 2);
  const bool allArrived = model->Can().WaitHostFrames(base + opt.writeFrames, waitMs);
  const uint64_t w1 = tlemu::MonotonicNs();
  const uint64_t arrived = model->Can().HostFramesReceived() - base;
  const double writeRate = static_cast<double>(arrived) / (static_cast<double>(w1 - w0) / 1e9);
  const double callRate = static_cast<double>(opt.writeFrames) / (static_cast<double>(wQueued - w0) / 1e9);

  // 4b. Single-frame writes with a Timeout: each returns once its frame was
  // handed to the adapter (one frame at a time, each answered).
  const uint64_t syncBase = model->Can().HostFramesReceived();
  uint64_t syncFailures = 0;
  const uint64_t s0 = tlemu::MonotonicNs();
  for (uint64_t i = 0; i < opt.syncWrites; ++i) {
    unsigned long one = 1;
    if (api.WriteMsgs(channel, &msg, &one, 1000) != STATUS_NOERROR || one != 1) ++syncFailures;
  }
  const uint64_t s1 = tlemu::MonotonicNs();
  model->Can().WaitHostFrames(syncBase + opt.syncWrites, 2000);
  const uint64_t syncArrived = model->Can().HostFramesReceived() - syncBase;
  const double syncRate = static_cast<double>(opt.syncWrites) / (static_cast<double>(s1 - s0) / 1e9);
  const double pingPong = PtyPingPong(opt.syncWrites);
  const double ratio = syncRate > 0 ? pingPong / syncRate : 0;

  api.Disconnect(channel);
  api.Close(device);
  emu.Stop();
  dlclose(api.handle);
  RemoveScratch(scratch);

  // The table.
  const auto yes = Met;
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
  rows.push_back({"1 Mbit/s bus, 10 frames/message, batch-1 reads: p50 / p99 (ms)",
                  Fmt("%.3f", group.p50Ms) + " / " + Fmt("%.3f", group.p99Ms), "p99 < 1",
                  yes(group.p99Ms < 1.0 && group.lost == 0)});
  rows.push_back({"idle CPU, CAN channel open (% of a core)", Fmt("%.2f", idleCpu), "< 1", yes(idleCpu < 1.0)});
  rows.push_back({"single-frame writes reaching the emulator (/s)", Thousands(writeRate), ">= 20,000",
                  yes(writeRate >= 20000 && allArrived && writeFailures == 0)});
  rows.push_back({"  PassThruWriteMsgs calls returned (/s)", Thousands(callRate), "", "-"});
  rows.push_back({"single-frame writes, Timeout 1000, handed over (/s)", Thousands(syncRate), "", "-"});
  rows.push_back({"  bare pty ping-pong, 70 bytes (round trips/s)", Thousands(pingPong), "", "-"});
  rows.push_back({"  one write in bare round trips (ratio)", Fmt("%.2f", ratio), "", "-"});
  std::printf("tidelink J2534 benchmark: %s over a pseudo-terminal, adapter emulator in-process\n",
              opt.library.c_str());
  PrintTable(rows);
  if (fast.disorder || bus.disorder)
    std::printf("note: %llu frames out of order or malformed\n",
                static_cast<unsigned long long>(fast.disorder + bus.disorder));
  if (syncFailures || syncArrived != opt.syncWrites)
    std::printf("note: %llu of %llu writes with a Timeout failed, %llu frames arrived\n",
                static_cast<unsigned long long>(syncFailures), static_cast<unsigned long long>(opt.syncWrites),
                static_cast<unsigned long long>(syncArrived));
  if (!allArrived || writeFailures)
    std::printf("note: %llu of %llu written frames reached the emulator, %llu writes failed\n",
                static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(opt.writeFrames),
                static_cast<unsigned long long>(writeFailures));
  std::fflush(stdout);
  return opt.strict && AnyMissed(rows) ? 3 : 0;
}
