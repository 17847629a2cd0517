// A small J2534 application that ends without PassThruClose.
//
//   exit_app LIBRARY MODE [DEVICE]
//
// Loads LIBRARY with dlopen, opens the adapter (device name DEVICE, by
// default VRX_USB_J2534 with the port from TIDELINK_COM_PORTS) and ends with exit() while the device is
// still open, in one of these ways (MODE):
//   open        the device is open, no channel;
//   channel     a CAN channel is connected and 10 frames are written with
//               Timeout 0 (queued) just before the exit;
//   traffic     a CAN channel with loopback, one thread writing and one
//               reading, both in their calls when the main thread exits;
//   call        a CAN channel; the main thread is blocked in a read of
//               60 s when another thread calls exit().
//   fork-exit   a CAN channel with a frame queued (Timeout 0); the program
//               forks and the child calls exit() at once;
//   fork-close  the same, but the child first calls PassThruClose and a
//               write, which must answer ERR_DEVICE_NOT_CONNECTED with a
//               reason, then exit().
//               In both fork modes the parent waits for the child (at most
//               20 s), prints "CHILD ENDED <ms>", writes one more frame
//               with a Timeout (it must succeed) and exits.
// Each step prints a line to standard output ("OPEN", "CONNECTED",
// "TRAFFIC <n>", "EXITING"); any failure before the exit ends the program
// with status 3 (so that the test can tell a failed set-up from a crash).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../support/PassThruLibrary.h"
#include "../support/ThreadState.h"

namespace {

tlsupport::PassThruLibrary g_pt;
constexpr uint8_t kQueuedFrames = 10;

void Fail(const char* what, long r) {
  std::printf("FAILED %s %ld\n", what, r);
  std::fflush(stdout);
  std::_Exit(3);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

PASSTHRU_MSG Frame(uint32_t id, uint8_t counter) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof m);
  m.ProtocolID = CAN;
  m.Data[0] = static_cast<uint8_t>(id >> 24);
  m.Data[1] = static_cast<uint8_t>(id >> 16);
  m.Data[2] = static_cast<uint8_t>(id >> 8);
  m.Data[3] = static_cast<uint8_t>(id);
  m.Data[4] = counter;
  m.DataSize = 12;
  return m;
}

unsigned long ConnectCan(unsigned long device) {
  unsigned long channel = 0;
  long r = g_pt.Connect(device, CAN, 0, 500000, &channel);
  if (r != STATUS_NOERROR) Fail("connect", r);
  Say("CONNECTED");
  return channel;
}

// The child of a fork: it ends holding copies of the parent's objects, some
// of them reachable only from the stacks of the parent's threads, which the
// child does not have. By design they are never freed there, so the leak
// check of the sanitizer build is off in the child alone; the parent's
// exit is checked as usual.
volatile int g_forkedChild = 0;

// The child of the fork modes: the device is the parent's.
[[noreturn]] void ForkedChild(const std::string& mode, unsigned long device,
                              unsigned long channel) {
  g_forkedChild = 1;
  if (mode == "fork-close") {
    long r = g_pt.Close(device);
    if (r != ERR_DEVICE_NOT_CONNECTED) Fail("child close", r);
    PASSTHRU_MSG m = Frame(0x7E1, 0);
    unsigned long n = 1;
    r = g_pt.WriteMsgs(channel, &m, &n, 100);
    if (r != ERR_DEVICE_NOT_CONNECTED) Fail("child write", r);
    char text[80] = {0};
    r = g_pt.GetLastError(text);
    if (r != STATUS_NOERROR || text[0] == '\0') Fail("child last error", r);
    // No allocation here: a thread of the parent may have held the
    // allocator's lock at the fork.
    std::printf("CHILD REASON %s\n", text);
    std::fflush(stdout);
  }
  std::exit(0);
}

// The parent of the fork modes: waits for the child, then uses its channel.
void ForkParent(pid_t child, unsigned long channel) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      Fail("child still running after 20 s", 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls the child
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("child status", status);
  Say("CHILD ENDED " + std::to_string(ms));
  PASSTHRU_MSG m = Frame(0x7E0, 0xAA);
  unsigned long n = 1;
  const long r = g_pt.WriteMsgs(channel, &m, &n, 2000);
  if (r != STATUS_NOERROR || n != 1) Fail("parent write after the fork", r);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Asked by the leak checker when the process ends.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
  return g_forkedChild;
}
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sleeps 1 s at exit while other threads exist, to catch
// races with the exit. A forked child counts the parent's threads, so that
// second would be taken for the library's: the child must end within 1 s.
// The library's unload joins its own threads before exit goes on, so the
// sleep catches nothing here.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}
#endif

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: exit_app LIBRARY open|channel|traffic|call|fork-exit|fork-close [DEVICE]\n");
    return 2;
  }
  const std::string mode = argv[2];
  std::string error;
  if (!g_pt.Load(argv[1], error)) {
    std::printf("FAILED load %s\n", error.c_str());
    return 3;
  }
  unsigned long device = 0;
  std::string name = argc == 4 ? argv[3] : "VRX_USB_J2534";
  long r = g_pt.Open(&name[0], &device);
  if (r != STATUS_NOERROR) Fail("open", r);
  Say("OPEN");

  if (mode == "open") {
    Say("EXITING");
    std::exit(0);
  }
  const unsigned long channel = ConnectCan(device);
  if (mode == "channel") {
    // Accepted and queued, not yet sent: the unload lets them go out.
    for (uint8_t i = 0; i < kQueuedFrames; ++i) {
      PASSTHRU_MSG m = Frame(0x7E0, i);
      unsigned long n = 1;
      r = g_pt.WriteMsgs(channel, &m, &n, 0);
      if (r != STATUS_NOERROR) Fail("write", r);
    }
    Say("EXITING");
    std::exit(0);
  }
  if (mode == "traffic") {
    SCONFIG loop{LOOPBACK, 1};
    SCONFIG_LIST list{1, &loop};
    r = g_pt.Ioctl(channel, SET_CONFIG, &list, nullptr);
    if (r != STATUS_NOERROR) Fail("loopback", r);
    // Neither thread is joined: the process ends while they call.
    std::thread([channel] {
      for (uint8_t i = 0;; ++i) {
        PASSTHRU_MSG m = Frame(0x7E0, i);
        unsigned long n = 1;
        g_pt.WriteMsgs(channel, &m, &n, 0);
      }
    }).detach();
    unsigned long read = 0;
    while (read < 20) {
      PASSTHRU_MSG m;
      unsigned long n = 1;
      if (g_pt.ReadMsgs(channel, &m, &n, 1000) == STATUS_NOERROR) read += n;
    }
    std::thread([channel] {
      for (;;) {
        PASSTHRU_MSG m[8];
        unsigned long n = 8;
        g_pt.ReadMsgs(channel, m, &n, 100);
      }
    }).detach();
    Say("TRAFFIC " + std::to_string(read));
    Say("EXITING");
    std::exit(0);
  }
  if (mode == "call") {
    // The exit comes from another thread once this one waits in its read.
    const pid_t reader = testsupport::CurrentThreadId();
    std::thread([reader] {
      while (!testsupport::InTimedConditionWait(reader)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Say("EXITING");
      std::exit(0);
    }).detach();
    for (;;) {
      PASSTHRU_MSG m;
      unsigned long n = 1;
      g_pt.ReadMsgs(channel, &m, &n, 60000);
      // Once the library has shut down, the read fails at once; wait for
      // the process to end without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (mode == "fork-exit" || mode == "fork-close") {
    // A frame queued at the fork: the channel's transmit thread is at work
    // or waiting in the parent.
    PASSTHRU_MSG m = Frame(0x7E0, 0);
    unsigned long n = 1;
    r = g_pt.WriteMsgs(channel, &m, &n, 0);
    if (r != STATUS_NOERROR) Fail("write", r);
    const pid_t child = ::fork();
    if (child < 0) Fail("fork", errno);
    if (child == 0) ForkedChild(mode, device, channel);
    ForkParent(child, channel);
    Say("EXITING");
    std::exit(0);
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
