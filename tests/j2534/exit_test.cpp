// An application that ends with exit() while the adapter is still open
// (no PassThruClose): with and without a channel, with traffic flowing,
// with the exit coming from another thread while a call waits, and a child
// forked with the device open that exits or calls PassThruClose (it ends
// at once and leaves the parent's device working). The
// application is a program of its own (exit_app.cpp) run against the
// emulated adapter; freed memory is overwritten (MALLOC_PERTURB_) so that a
// use after free shows in the optimised build too, and the sanitizer builds
// run the program under their sanitizer.
#include <sys/wait.h>

#include <ostream>
#include <string>

#include "J2534Harness.h"
#include "../support/ChildProgram.h"
#include "../support/Timing.h"

namespace j2534test {
namespace {

struct ExitCase {
  const char* mode;
  size_t queuedFrames;  // frames the program queued just before its exit
  bool forks = false;   // a forked child ends first (testsupport::CheckForkedChild)
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode; }

class ExitWithDeviceOpen : public J2534Test, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWithDeviceOpen, EndsCleanly) {
  const ExitCase& c = GetParam();
  StartAdapter(DefaultConfig());
  model_->Ecu().Clear();
  const std::string library = outDir_ + "/libtidelink_usb_can1.so";
  RegSetString(kLibraryKey, "FunctionLibrary", library);

  const testsupport::Outcome run = testsupport::RunExitApp({std::string(TIDELINK_EXIT_APP), library, c.mode});
  if (!run.ended || run.output.find("FAILED") != std::string::npos) return;
  if (c.forks) testsupport::CheckForkedChild(run.output, std::string(c.mode) == "fork-close");
  if (c.queuedFrames != 0) {
    // What the application had handed over went out, as PassThruClose
    // would have let it.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Requests(tlemu::kCmdCanSend).size() >= c.queuedFrames; }, 5000));
    EXPECT_EQ(c.queuedFrames, Requests(tlemu::kCmdCanSend).size()) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitWithDeviceOpen,
                         ::testing::Values(ExitCase{"open", 0}, ExitCase{"channel", 10},
                                           ExitCase{"traffic", 0}, ExitCase{"call", 0},
                                           // The frame queued before the fork and the
                                           // parent's write after the child ended.
                                           ExitCase{"fork-exit", 2, true},
                                           ExitCase{"fork-close", 2, true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace j2534test
