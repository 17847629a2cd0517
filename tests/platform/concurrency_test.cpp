// Several threads and processes writing one registry store or INI file at
// once: no update is lost and no reader ever sees a partly written file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/winapi.h"
#include "test_files.h"

// The spawned tool gets this environment, so it sees the TIDELINK_REGISTRY value that setenv puts
// into it and writes the same store as the threads.
extern char** environ;

namespace {

using testfiles::TempDir;

const char kKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

// Runs argv[0] as a path (posix_spawn does no PATH search) and waits for it. The argv pointers
// point into args, so args must outlive the spawn. Returns the exit code, or -1 when the spawn or
// the wait fails or the child ends by a signal.
int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts values by enumerating index 0, 1, 2, ... until the first call that does not succeed. A
// key that cannot be opened counts as 0 values, so a store that is briefly missing or refused
// shows up as a drop in the count.
DWORD CountValues() {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
  DWORD n = 0;
  for (;; ++n) {
    char name[64];
    DWORD cch = sizeof name;
    if (RegEnumValueA(h, n, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
  }
  RegCloseKey(h);
  return n;
}

TEST(StoreConcurrency, RegistryWritersFromThreadsAndProcesses) {
  TempDir dir;
  const std::string store = dir / "registry.reg";
  // Set before any tool is spawned, so the child processes inherit it. It is unset at the end of
  // the test so later tests do not use this store.
  setenv("TIDELINK_REGISTRY", store.c_str(), 1);
  // Mode 0644, because a store that group or others may write is refused (see the registry tests).
  testfiles::WriteFile(store,
                       "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"keep\"=\"me\"\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\"
                       "VRX_USB_J2534]\n\n",
                       0644);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  constexpr int kToolRuns = 15;

  // The reader polls until this is cleared, which happens only after every writer thread and the
  // tool thread have been joined.
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::atomic<int> shrinks{0};
  // Each snapshot must start with the header, end in a blank line and still hold the untouched
  // "keep" value. Writers only add values, so a lower count than the last snapshot means an update
  // was lost or a partial file was read.
  std::thread reader([&] {
    DWORD last = 0;
    while (writing) {
      const std::string text = testfiles::ReadFile(store);
      if (text.rfind("Windows Registry Editor Version 5.00\n", 0) != 0 ||
          text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0 ||
          text.find("\"keep\"=\"me\"") == std::string::npos)
        ++badReads;
      const DWORD n = CountValues();
      if (n < last) ++shrinks;
      last = n;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Names are distinct per thread and iteration, so no write replaces another. For example,
    // thread 2, iteration 7 writes "t2_7" = 2007.
    writers.emplace_back([t] {
      HKEY h = nullptr;
      // A fatal assertion here returns only from this lambda, so the thread's writes are skipped,
      // not the whole test.
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
      for (int i = 0; i < kPerThread; ++i) {
        const DWORD v = static_cast<DWORD>(t * 1000 + i);
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(RegSetValueExA(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                 sizeof v),
                  ERROR_SUCCESS);
      }
      RegCloseKey(h);
    });
  }
  // Runs the writes from separate processes while the threads write, so the cross-process path of
  // the store's locking is used.
  std::thread tools([&] {
    for (int i = 0; i < kToolRuns; ++i) {
      EXPECT_EQ(RunTool({TLREG_PATH, "set-string",
                         std::string("HKEY_LOCAL_MACHINE\\") + kKey, "tool" + std::to_string(i),
                         "v" + std::to_string(i)}),
                0);
    }
  });
  for (auto& w : writers) w.join();
  tools.join();
  writing = false;
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(shrinks.load(), 0);
  // 4 threads × 25 values + 15 tool values = 115 distinct names.
  EXPECT_EQ(CountValues(), static_cast<DWORD>(kThreads * kPerThread + kToolRuns));
  unsetenv("TIDELINK_REGISTRY");
}

TEST(StoreConcurrency, IniWritersLoseNothing) {
  TempDir dir;
  const std::string ini = dir / "Passthru.ini";
  testfiles::WriteFile(ini, "; keep this comment\n[J2435_CFG]\nRxWait=100\n");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  // No writer touches RxWait, so any other result, including the "Error" default for a missing or
  // unparsable file, means a read saw a half-written file.
  std::thread reader([&] {
    while (writing) {
      char buf[16];
      GetPrivateProfileStringA("J2435_CFG", "RxWait", "Error", buf, sizeof buf, ini.c_str());
      if (std::string(buf) != "100") ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on. Odd threads write J2435_CFG and
    // even threads write USBSER, so two sections grow at once.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(WritePrivateProfileStringA(t % 2 ? "J2435_CFG" : "USBSER", key.c_str(),
                                             std::to_string(i).c_str(), ini.c_str()),
                  TRUE);
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      // Key "k1_7" is in J2435_CFG (1 is odd) and must read back as 7.
      EXPECT_EQ(GetPrivateProfileIntA(t % 2 ? "J2435_CFG" : "USBSER", key.c_str(), -1, ini.c_str()),
                static_cast<UINT>(i))
          << key;
    }
  }
  // rfind with position 0 is a prefix test: the comment and the original lines must still open the
  // file.
  EXPECT_EQ(testfiles::ReadFile(ini).rfind("; keep this comment\n[J2435_CFG]\nRxWait=100\n", 0), 0u);
}

}  // namespace
