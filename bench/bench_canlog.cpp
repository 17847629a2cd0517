// Conversion speed of the device tool's CAN log import: a generated log of
// N lines (default 1,000,000) to a text list and to an MF4 file. Each
// conversion runs in a child process of its own, so its peak memory
// (maximum resident set) is its own; a log of a tenth of the size is
// converted too, to show that memory does not grow with the log.
//
// Usage: bench_canlog [LINES]   (target: 1,000,000 lines/s per mode, one core)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CanLogImport.h"
#include "Mf4Template.h"
#include "tidelink/version.h"

namespace {

// A log of n lines in the form both modes accept; lengths 1 to 16 bytes,
// 11- and 29-bit identifiers, one line in 50 skipped (a status line).
bool WriteLog(const std::string& path, uint64_t n) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  static const char* hex = "0123456789ABCDEF";
  char data[40];
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 50 == 49) {
      std::fprintf(f, "INFO (%" PRIu64 ".%03u): LogCANMsg bus load 37%%\n", i / 1000, unsigned(i % 1000));
      continue;
    }
    const unsigned len = 1 + unsigned(i % 16);
    for (unsigned k = 0; k < len; ++k) {
      const unsigned b = unsigned((i * 31 + k * 7) & 0xFF);
      data[2 * k] = hex[b >> 4];
      data[2 * k + 1] = hex[b & 15];
    }
    data[2 * len] = '\0';
    const uint32_t id = (i & 1) ? uint32_t(0x18DA0000u | (i & 0xFFFF)) : uint32_t(0x100 + (i & 0x6FF));
    std::fprintf(f, "INFO (%" PRIu64 ".%03u):%s(can0)%" PRIX32 " %s\n", i / 1000, unsigned(i % 1000),
                 (i & 2) ? "OUT" : "IN", id, data);
  }
  return std::fclose(f) == 0;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
  uint64_t converted = 0;
};

// One conversion in a child process; the child reports time and count
// through a pipe, the parent takes its peak memory from wait4.
Run Convert(const std::string& log, CCanLogImport::Mode mode, const std::string& out) {
  Run run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CCanLogImport import;
    auto t0 = std::chrono::steady_clock::now();
    CanLogResult r = import.Convert(log, mode, out);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char msg[128];
    int n = std::snprintf(msg, sizeof msg, "%d %.6f %" PRIu64 "\n", r.ok ? 1 : 0, s, r.converted);
    if (!r.ok) std::fprintf(stderr, "conversion failed: %s\n", r.error.c_str());
    ssize_t w = write(fds[1], msg, size_t(n));
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {0};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  int ok = 0;
  unsigned long long converted = 0;
  if (n > 0 && std::sscanf(buf, "%d %lf %llu", &ok, &run.seconds, &converted) == 3) {
    run.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.converted = converted;
  }
  run.peakKiB = ru.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t lines = 1000000;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: bench_canlog [LINES]   (default 1000000)\n"
                "       bench_canlog --help | --version\n"
                "Times the CAN log import of LINES lines to text and to MF4.\n");
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("bench_canlog %s\n", TIDELINK_VERSION);
    return 0;
  }
  if (argc == 2) {
    char* end = nullptr;
    lines = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0') argc = 3;  // not a number
  }
  if (argc > 2) {
    std::fprintf(stderr, "usage: bench_canlog [LINES] | --help | --version\n");
    return 2;
  }
  if (lines < 10) lines = 10;

  char tmpl[] = "/tmp/tidelink-canlog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  // The program folder with the header template.
  setenv("TIDELINK_HOST_DIR", dir.c_str(), 1);
  mkdir((dir + "/APPconfig").c_str(), 0755);
  {
    const std::string t = mf4::BuildCanLogTemplate();
    std::FILE* f = std::fopen((dir + "/APPconfig/basehdr.mf4").c_str(), "wb");
    if (f == nullptr || std::fwrite(t.data(), 1, t.size(), f) != t.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write the template\n");
      return 1;
    }
  }

  bool allOk = true;
  std::printf("%-6s %10s %10s %12s %10s %8s\n", "mode", "lines", "seconds", "lines/s", "peak KiB", "target");
  for (uint64_t n : {lines / 10, lines}) {
    const std::string log = dir + "/can_" + std::to_string(n) + ".log";
    if (!WriteLog(log, n)) {
      std::fprintf(stderr, "cannot write the log\n");
      return 1;
    }
    for (CCanLogImport::Mode mode : {CCanLogImport::Mode::Text, CCanLogImport::Mode::Mf4}) {
      const bool text = mode == CCanLogImport::Mode::Text;
      Run r = Convert(log, mode, log + (text ? ".txt" : ".mf4"));
      const double rate = r.seconds > 0 ? double(n) / r.seconds : 0;
      const bool met = r.ok && rate >= 1e6;
      std::printf("%-6s %10" PRIu64 " %10.3f %12.0f %10ld %8s\n", text ? "text" : "mf4", n, r.seconds, rate,
                  r.peakKiB, met ? "met" : "MISSED");
      if (!r.ok) allOk = false;
      unlink((log + (text ? ".txt" : ".mf4")).c_str());
    }
    unlink(log.c_str());
  }
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
  return allOk ? 0 : 1;
}
