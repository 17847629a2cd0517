// tidelink-emulator: the adapter emulator as a program, for manual runs and
// demonstrations. It serves a pseudo-terminal (whose path it prints and can
// link to a fixed name) and/or a TCP port on 127.0.0.1, answers every request
// with OKAY and logs the traffic with --verbose. It runs until SIGINT/SIGTERM.
// With the adapter options (--persona, --handshake-file, --ecu-script, ...;
// listed in emulator/adapter_cli.h) it plays the adapter firmware instead.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/Emulator.h"
#include "emulator/adapter_cli.h"
#include "tidelink/version.h"

namespace {
// Set only by the signal handler; the volatile sig_atomic_t lets the main loop see the change.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: tidelink-emulator [--pty] [--pty-link PATH] [--tcp PORT] [--verbose]\n"
               "       tidelink-emulator --help | --version\n"
               "  --pty            serve a pseudo-terminal (default when no --tcp is given)\n"
               "  --pty-link PATH  also make PATH a symbolic link to the pty's slave\n"
               "  --tcp PORT       listen on 127.0.0.1:PORT (0 picks a free port)\n"
               "  --verbose        log every frame on standard error\n"
               "The pty path is printed as \"PTY <path>\", the TCP port as \"TCP <port>\".\n"
               "Point the library at the pty with TIDELINK_COM_PORTS=<path>.\n");
  std::fputs(tlemu::AdapterOptionsUsage(), out);
}
}  // namespace

int main(int argc, char** argv) {
  bool pty = false, tcp = false, verbose = false;
  long tcpPort = 0;
  std::string link;
  tlemu::AdapterCliOptions adapterOpts;
  std::string adapterErr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("tidelink-emulator %s\n", TIDELINK_VERSION);
      return 0;
    }
    if (a == "--pty") {
      pty = true;
    } else if (a == "--pty-link" && i + 1 < argc) {
      pty = true;
      link = argv[++i];
    } else if (a == "--tcp" && i + 1 < argc) {
      tcp = true;
      char* end = nullptr;
      tcpPort = std::strtol(argv[++i], &end, 10);
      // Trailing characters are rejected: "80x" leaves end at 'x', and the program exits with code
      // 2.
      if (!end || *end || tcpPort < 0 || tcpPort > 65535) {
        Usage(stderr);
        return 2;
      }
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (tlemu::ParseAdapterOption(argc, argv, i, adapterOpts, adapterErr)) {
      if (!adapterErr.empty()) {
        std::fprintf(stderr, "tidelink-emulator: %s\n", adapterErr.c_str());
        return 2;
      }
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (!pty && !tcp) pty = true;

  // The handler only sets g_stop. pause() returns after each caught signal, so the loop rechecks
  // the flag.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a peer that has gone away fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  tlemu::Emulator emu;
  emu.SetVerbose(verbose);
  // The adapter role is installed before any pty or port is opened, so the first client already
  // sees it.
  if (adapterOpts.enabled && !tlemu::InstallAdapter(emu, adapterOpts, adapterErr)) {
    std::fprintf(stderr, "tidelink-emulator: %s\n", adapterErr.c_str());
    return 1;
  }
  if (pty) {
    std::string path = emu.StartPty();
    if (path.empty()) {
      std::fprintf(stderr, "tidelink-emulator: cannot open a pseudo-terminal\n");
      return 1;
    }
    if (!link.empty()) {
      // An existing file at the link path is removed first, since symlink fails when the name
      // exists.
      unlink(link.c_str());
      if (symlink(path.c_str(), link.c_str()) != 0) {
        std::perror("tidelink-emulator: symlink");
        return 1;
      }
    }
    std::printf("PTY %s\n", path.c_str());
  }
  if (tcp) {
    uint16_t p = emu.StartTcp(static_cast<uint16_t>(tcpPort));
    if (p == 0) {
      std::fprintf(stderr, "tidelink-emulator: cannot listen on port %ld\n", tcpPort);
      return 1;
    }
    std::printf("TCP %u\n", p);
  }
  // The flush makes the PTY/TCP lines readable at once by a parent reading through a pipe.
  std::fflush(stdout);
  while (!g_stop) pause();
  // After a signal the emulator is stopped and the link it made is removed.
  emu.Stop();
  if (!link.empty()) unlink(link.c_str());
  return 0;
}
