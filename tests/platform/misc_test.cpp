// Dynamic loading, identifiers, paths, time and debugger output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "../support/Timing.h"

#ifndef TLPLAT_PROBE_DIR
#error "TLPLAT_PROBE_DIR names the folder of the probe library"
#endif

namespace {

// LoadLibraryA must find tlplat_probe.so when asked for tlplat_probe.dll, and must treat the
// backslash as a separator.
TEST(DynamicLoading, DllNameFallsBackToSoAndBackslashesWork) {
  // The probe is built as tlplat_probe.so; asked for by its Windows name,
  // with Windows separators.
  std::string path = std::string(TLPLAT_PROBE_DIR) + "\\tlplat_probe.dll";
  HMODULE m = LoadLibraryA(path.c_str());
  ASSERT_NE(m, nullptr) << path;
  using Answer = int (*)();
  // Matches the probe's exported function: no arguments, returns int, and the probe returns 42.
  auto fn = reinterpret_cast<Answer>(GetProcAddress(m, "tlplat_probe_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(FreeLibrary(m), TRUE);

  // The .so name loads directly too.
  m = LoadLibraryA((std::string(TLPLAT_PROBE_DIR) + "/tlplat_probe.so").c_str());
  ASSERT_NE(m, nullptr);
  FreeLibrary(m);

  SetLastError(0);
  // A missing library gives a null handle and ERROR_MOD_NOT_FOUND, whether or not a .so of that
  // name is tried.
  EXPECT_EQ(LoadLibraryA((std::string(TLPLAT_PROBE_DIR) + "/absent.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(Uuid, ThirtySixLowerCaseCharactersVersion4) {
  const std::string a = plat::NewUuidText();
  const std::string b = plat::NewUuidText();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // 32 lower-case hex digits plus 4 dashes at 8, 13, 18 and 23 make 36 characters.
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) &&
                  !std::isupper(static_cast<unsigned char>(a[i])))
          << a;
    }
  }
  // Index 14 is the first digit of the third group, the UUID version.
  EXPECT_EQ(a[14], '4') << a;  // random UUID
}

TEST(Paths, JoinAndNative) {
  struct Case {
    std::string a, b, joined;
  };
  // Joining turns backslashes into '/', collapses runs of separators, and uses a single '/' at the
  // seam. An empty first part gives the second alone, and an empty second part keeps the first
  // part's trailing separator.
  const std::vector<Case> cases = {
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"C:\\x\\y", "ECU_DLL\\ISO_14229.dll", "C:/x/y/ECU_DLL/ISO_14229.dll"},
      {"/host", "\\ECU_DLL\\ISO_14229.dll", "/host/ECU_DLL/ISO_14229.dll"},
      {"/host/", "//Passthru.ini", "/host/Passthru.ini"},
      {"/a//b\\\\c", "d", "/a/b/c/d"},
      {"", "b\\c", "b/c"},
      {"a\\", "", "a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  // Unlike JoinPath, NativePath only replaces backslashes: the doubled separator stays as "//" and
  // the trailing one as "/".
  EXPECT_EQ(plat::NativePath("C:\\x\\\\y\\"), "C:/x//y/");
}

// readlink does not add a NUL, so the string is built from the returned length. Any failure gives
// an empty string.
std::string SelfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Paths, ModuleFileNameAndHostFolder) {
  const std::string self = SelfPath();
  const std::string base = self.substr(self.rfind('/') + 1);
  // Unset so the module name and folder come from the running executable.
  unsetenv("TIDELINK_HOST_DIR");
  char buf[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), self.size());
  EXPECT_EQ(std::string(buf), self);
  EXPECT_EQ(plat::HostProgramFolder(), self.substr(0, self.rfind('/')));

  // Cut to size - 1.
  char small[6];
  // A 6-char buffer takes 5 chars plus the NUL, and the return is 5.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(std::string(small), self.substr(0, 5));
  // Other modules are not supported.
  int anything = 0;
  EXPECT_EQ(GetModuleFileNameA(&anything, buf, sizeof buf), 0u);

  // The override's trailing '/' is dropped from the folder, and the module file name becomes that
  // folder plus the executable's own base name.
  setenv("TIDELINK_HOST_DIR", "/opt/host/", 1);
  EXPECT_EQ(plat::HostProgramFolder(), "/opt/host");
  ASSERT_GT(GetModuleFileNameA(nullptr, buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf), "/opt/host/" + base);
  unsetenv("TIDELINK_HOST_DIR");
}

TEST(Time, TicksAreSteadyAndCalendarHasMilliseconds) {
  const uint64_t t0 = GetTickCount64();
  const DWORD d0 = GetTickCount();
  Sleep(30);  // the interval the ticks must show
  const uint64_t t1 = GetTickCount64();
  EXPECT_GE(t1 - t0, 30u);
  EXPECT_LT(t1 - t0, uint64_t(testsupport::Slack(1000)));  // lower bound exact, upper load-scaled
  // Subtracting in DWORD keeps the difference right even if the 32-bit count wraps between the two
  // reads.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - d0), 30u);

  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  gmtime_r(&now, &tmv);
  EXPECT_EQ(utc.wYear, tmv.tm_year + 1900);
  EXPECT_EQ(utc.wMonth, tmv.tm_mon + 1);
  EXPECT_LT(utc.wMilliseconds, 1000);
  EXPECT_LT(utc.wDayOfWeek, 7);

  // Milliseconds move between two reads some time apart.
  SYSTEMTIME a{}, b{};
  GetLocalTime(&a);
  Sleep(15);  // the interval the milliseconds must show
  GetLocalTime(&b);
  // Milliseconds since midnight. For example, 10:00:01.500 gives ((10·60+0)·60+1)·1000+500 =
  // 36001500.
  const int msA = ((a.wHour * 60 + a.wMinute) * 60 + a.wSecond) * 1000 + a.wMilliseconds;
  const int msB = ((b.wHour * 60 + b.wMinute) * 60 + b.wSecond) * 1000 + b.wMilliseconds;
  if (msB > msA) {  // (not across midnight)
    EXPECT_GE(msB - msA, 10);
  }
}

// The sink is a plain function taking only the text, so the collector reaches the vector through
// this global.
std::vector<std::string>* g_seen = nullptr;
void Collect(const char* text) { g_seen->push_back(text); }

TEST(DebugOutput, SilentByDefaultSinkReceivesTexts) {
  testing::internal::CaptureStderr();
  OutputDebugStringA("nobody hears this\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> seen;
  g_seen = &seen;
  plat::SetDebugOutputSink(&Collect);
  OutputDebugStringA("one");
  // A null text is not passed to the sink; "one" and "two" are expected with nothing between them.
  OutputDebugStringA(nullptr);
  OutputDebugStringA("two");
  plat::SetDebugOutputSink(nullptr);
  // After the sink is reset to null, nothing is collected and nothing reaches standard error.
  OutputDebugStringA("after");
  g_seen = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
