/*
 * Shared helpers for the benchmark programs, used in a fixed order: SetUpScratch writes a
 * temporary registry file and points TIDELINK_REGISTRY and TIDELINK_HOST_DIR at its folder before
 * the library is opened. AddAdapter and OpenCan then bring up an emulated adapter and a CAN
 * channel on it. Receive drives one emulator stream per call and reduces what PassThruReadMsgs
 * returns to counts, rate and latency percentiles. The results become Row entries for PrintTable
 * and AnyMissed, and RemoveScratch deletes the folder at the end.
 */
#include "bench_common.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bench {

std::string OutDir() {
  const char* outDir = std::getenv("TIDELINK_OUT_DIR");
  return outDir ? outDir : ".";
}

bool SetUpScratch(const std::string& tag, const std::string& library, const std::string& outDir,
                  const std::string& handshakeText, const std::string& extraLines,
                  std::string& scratch, std::string& error) {
  std::string tmpl = "/tmp/tidelink-" + tag + "-XXXXXX";
  // mkdtemp overwrites the trailing XXXXXX of tmpl in place, so tmpl itself ends up holding the
  // created folder's path.
  if (!mkdtemp(&tmpl[0])) {
    error = "cannot create a scratch folder";
    return false;
  }
  scratch = tmpl;
  const std::string registry = scratch + "/registry.reg";
  {
    std::ofstream f(registry, std::ios::binary | std::ios::trunc);
    f << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534]\n"
         "\"Name\"=\"VRX_USB_J2534\"\n"
         "\"FunctionLibrary\"=\"" << library << "\"\n"
         "\"DeviceGatecalcLib\"=\"" << outDir << "/libgatecalc.so\"\n"
         "\"HandshakeText\"=\"" << handshakeText << "\"\n"
      << extraLines
      << "\"Enablelog\"=dword:00000000\n"
         "\"Enablefilter\"=dword:00000000\n";
    // The flush result also reflects a failed open, so an unwritable file is reported here.
    if (!f.flush()) {
      error = "cannot write " + registry;
      return false;
    }
  }
  if (chmod(registry.c_str(), 0600) != 0) {
    error = "cannot write " + registry;
    return false;
  }
  // The overwrite flag of 1 replaces any values these variables already had.
  setenv("TIDELINK_REGISTRY", registry.c_str(), 1);
  setenv("TIDELINK_HOST_DIR", scratch.c_str(), 1);
  return true;
}

void RemoveScratch(const std::string& scratch) {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

std::shared_ptr<tlemu::AdapterModel> AddAdapter(tlemu::Emulator& emu, const char* handshakeText) {
  tlemu::AdapterConfig cfg;
  cfg.handshakeText = handshakeText;
  auto model = std::make_shared<tlemu::AdapterModel>(cfg);
  model->Ecu().Clear();  // frames are only counted, nobody answers
  emu.AddExtension(model);
  return model;
}

bool OpenCan(Api& api, const std::string& deviceName, tlemu::AdapterModel& model,
             unsigned long& device, unsigned long& channel, std::string& error) {
  // Open is given a writable, NUL-terminated copy of the name.
  std::vector<char> name(deviceName.begin(), deviceName.end());
  name.push_back('\0');
  // The handshake is confirmed by the model's accepted-key count rising by exactly one across
  // Open.
  const int keysBefore = model.KeysAccepted();
  long r = api.Open(name.data(), &device);
  if (r != STATUS_NOERROR) {
    error = "PassThruOpen returned " + std::to_string(r);
    return false;
  }
  if (model.KeysAccepted() != keysBefore + 1) {
    error = "the handshake did not take place";
  } else if ((r = api.Connect(device, CAN, 0, 1000000, &channel)) != STATUS_NOERROR) {
    error = "PassThruConnect returned " + std::to_string(r);
  } else {
    // Polls at most 300 times at 10 ms, so it waits about 3 s for the port.
    for (int i = 0; i < 300 && !model.Can().IsOpen(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (model.Can().IsOpen()) return true;
    error = "the CAN port was not opened";
    // Only a connected channel is disconnected; every failure after a successful Open falls
    // through to Close.
    api.Disconnect(channel);
  }
  api.Close(device);
  return false;
}

double Percentile(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  // k is floor(p·n) clamped to n−1: with n = 200 and p = 0.99, k = 198. nth_element puts the k-th
  // smallest value there, and dividing by 1e6 turns nanoseconds into milliseconds.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

Reception Receive(Api& api, unsigned long channel, tlemu::CanPort& port,
                  const tlemu::StreamConfig& sc, unsigned long batch, unsigned long timeoutMs,
                  uint64_t quietNs) {
  Reception out;
  std::vector<PASSTHRU_MSG> msgs(batch);
  std::vector<uint64_t> latencies;
  // When sc.frames is 0, 1,048,576 entries are reserved instead.
  latencies.reserve(sc.frames ? sc.frames : 1 << 20);
  uint32_t expected = sc.firstId;
  uint64_t lastArrival = 0;
  // A stream that does not start returns a Reception with ok still false.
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
      // A usable message holds a 4-byte big-endian id followed by an 8-byte little-endian send
      // stamp; anything shorter only counts as disorder.
      if (m.DataSize < 12) {
        ++out.disorder;
        continue;
      }
      const uint32_t id = (static_cast<uint32_t>(m.Data[0]) << 24) |
                          (static_cast<uint32_t>(m.Data[1]) << 16) |
                          (static_cast<uint32_t>(m.Data[2]) << 8) | m.Data[3];
      uint64_t stamp = 0;
      for (int b = 0; b < 8; ++b) stamp |= static_cast<uint64_t>(m.Data[4 + b]) << (8 * b);
      // expected follows the last id seen, so ids 5, 7, 8 count one disorder at 7 and none at 8.
      if (id != expected) ++out.disorder;
      expected = id + 1;
      ++out.received;
      // Every frame of a batch gets the batch's return time; a stamp later than now gives 0.
      latencies.push_back(now > stamp ? now - stamp : 0);
      lastArrival = now;
    }
    const tlemu::StreamStats st = port.Stream();
    // Stops early once the stream has ended and at least as many frames were read as sent.
    if (!st.running && out.received >= st.framesSent) break;
    // The quiet timer runs only after the stream has stopped, and any non-empty read restarts it.
    if (n == 0) {
      if (!st.running) {
        if (!idleSince) idleSince = now;
        if (now - idleSince > quietNs) break;  // the rest is not coming
      }
    } else {
      idleSince = 0;
    }
  }
  const tlemu::StreamStats st = port.Stream();
  out.sent = st.framesSent;
  // Duplicates can push received above sent, so lost is clamped at 0.
  out.lost = out.sent > out.received ? out.sent - out.received : 0;
  // The rate spans stream start to last arrival: 200,000 frames over 1.6 s give 125,000 frames/s.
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
  // Adding 0.5 before truncation rounds non-negative values half up.
  std::string s = std::to_string(static_cast<long long>(v + 0.5));
  // Commas are inserted from the right, so later insert positions are not shifted: "1234567" gets
  // them at 4, then 1.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string Fmt(const char* fmt, double v) {
  char buf[64];
  // Output longer than 63 characters is truncated.
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

void PrintTable(const std::vector<Row>& rows) {
  // The minimum widths are the header lengths: "measurement", "result", "target", "met".
  size_t w[4] = {11, 6, 6, 3};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.what.size());
    w[1] = std::max(w[1], r.result.size());
    w[2] = std::max(w[2], r.target.size());
    w[3] = std::max(w[3], r.met.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    // The result column is right-aligned; the other three are left-aligned.
    std::printf("| %-*s | %*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(),
                static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
                static_cast<int>(w[3]), d.c_str());
  };
  line("measurement", "result", "target", "met");
  // Each dash run is the column width plus 2, matching the spaces around each cell.
  std::printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(),
              std::string(w[1] + 2, '-').c_str(), std::string(w[2] + 2, '-').c_str(),
              std::string(w[3] + 2, '-').c_str());
  for (const Row& r : rows) line(r.what, r.result, r.target, r.met);
}

std::string Met(bool b) { return b ? "yes" : "NO"; }

bool AnyMissed(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Only the exact "NO" from Met counts; rows marked "-" never miss.
    if (row.met == "NO") return true;
  }
  return false;
}

int Fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  return 1;
}

}  // namespace bench
