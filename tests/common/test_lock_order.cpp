// The lock order of ARCHITECTURE.md is kept by ThreadSanitizer's lock-order
// detector in the TSan build: this case takes two mutexes in both orders (in
// a child process) and expects the run to be reported and failed, so that a
// TSan configuration that lost the detector (detect_deadlocks=0) shows here.
// Built only in the TSan configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

void TakeBothOrders() {
  std::mutex first, second;
  // One thread after the other: never a real deadlock, only the inversion.
  std::thread([&] {
    std::lock_guard<std::mutex> a(first);
    std::lock_guard<std::mutex> b(second);
  }).join();
  std::thread([&] {
    std::lock_guard<std::mutex> b(second);
    std::lock_guard<std::mutex> a(first);
  }).join();
  std::exit(0);
}

TEST(LockOrderDetection, AnInversionFailsTheTsanRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // TSan's exit code after a report is 66 (also with halt_on_error=1).
  EXPECT_EXIT(TakeBothOrders(), ::testing::ExitedWithCode(66), "lock-order-inversion");
}

void TakeOneOrderTwice() {
  std::mutex first, second;
  for (int i = 0; i < 2; ++i) {
    std::thread([&] {
      std::lock_guard<std::mutex> a(first);
      std::lock_guard<std::mutex> b(second);
    }).join();
  }
  std::exit(0);
}

TEST(LockOrderDetection, OneOrderPasses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TakeOneOrderTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
