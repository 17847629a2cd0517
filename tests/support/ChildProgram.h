// Runs a program of the tests (an application of the library) as a child
// process and collects what it printed; a program still running at the
// hang limit is killed. Starts a helper process of a test (a loopback
// server, a device stand-in) and ends it. Plain POSIX, independent of the
// code under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Timing.h"

extern char** environ;

namespace testsupport {

struct Outcome {
  bool ended = false;  // the program ended within the limit
  int status = 0;      // its wait status
  std::string output;  // standard output and standard error
};

// Runs the program (args[0] its path) with the current environment plus
// `extra`, its output collected; kills it when it has not ended within the
// hang limit.
inline Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  Outcome outcome;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    outcome.output = "spawn failed: " + std::string(std::strerror(spawned));
    return outcome;
  }
  // Read until the program (and every process holding the pipe) has ended.
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  bool reaped = false;
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (!reaped && ::waitpid(pid, &outcome.status, WNOHANG) == pid) reaped = true;
    if (n == 0 && reaped) break;
    if (std::chrono::steady_clock::now() > limit) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  ::close(pipeFds[0]);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &outcome.status, 0);
    outcome.output += "\n[killed: still running at the hang limit]";
    return outcome;
  }
  outcome.ended = true;
  return outcome;
}

// Runs the exit application (args: program, library, mode...) with freed
// memory overwritten (glibc's per-thread cache off, so every free reaches
// the perturbation), and checks that it reached exit() and ended cleanly.
inline Outcome RunExitApp(const std::vector<std::string>& args) {
  const Outcome run = RunProgram(args, {"MALLOC_PERTURB_=165", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"});
  EXPECT_TRUE(run.ended) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("FAILED")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("EXITING")) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "wait status " << run.status << "\n" << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("Sanitizer")) << run.output;
  return run;
}

// The fork modes of the exit application (fork-exit, fork-close): the
// forked child ended within 1 s (the program prints how long its wait took)
// and, when it called PassThruClose (`closed`), printed the reason its calls
// were refused.
inline void CheckForkedChild(const std::string& output, bool closed) {
  const size_t at = output.find("CHILD ENDED ");
  ASSERT_NE(std::string::npos, at) << output;
  const long ms = std::strtol(output.c_str() + at + 12, nullptr, 10);
  EXPECT_LT(ms, Slack(1000)) << output;
  if (closed) {
    EXPECT_NE(std::string::npos,
              output.find("CHILD REASON The device belongs to the process that opened it, not to "
                          "this forked child"))
        << output;
  }
}

// A helper process of a test that tells it is ready by its ready file
// (written whole, then renamed). The constructor starts it (args[0] found
// on PATH; a failure is added when it cannot be started) and waits until
// the file is there or the process ended, the hang limit at most; the
// destructor ends it (SIGTERM) and reaps it. Used by one test thread.
class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, const std::string& readyFile) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ADD_FAILURE() << args[0] << " could not be started";
      return;
    }
    WaitUntil([&] {
      int status = 0;
      ended_ = ended_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
      return ended_ || FileExists(readyFile);
    });
    if (ended_) pid_ = -1;
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // It ended before it was ready (or before the wait ran out).
  bool ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace testsupport
