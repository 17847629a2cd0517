// Concurrent opens, connects and closes through the exports: the
// manager's hub pointer and opening state follow one rule (written only
// under the manager lock), so a ThreadSanitizer build finds no race, and
// exactly one open wins each round.
#include <atomic>
#include <thread>
#include <vector>

#include "J2534Harness.h"

namespace j2534test {
namespace {

class RaceTest : public J2534Test {};

TEST_F(RaceTest, ConcurrentOpensConnectsAndClosesAreOrdered) {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  model_->Ecu().Clear();
  for (int round = 0; round < 3; ++round) {
    constexpr int kThreads = 4;
    std::atomic<int> wins{0};
    std::atomic<unsigned long> winner{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        unsigned long id = 0;
        if (pt_.Open(const_cast<char*>(TL_DEVICE_USB), &id) == STATUS_NOERROR) {
          ++wins;
          winner = id;
        }
        // Connects race with the open and with each other; only the open
        // device's handle can connect.
        unsigned long channel = 0;
        pt_.Connect(id == 0 ? 0xF0020000ul : id, CAN, 0, 500000, &channel);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(1, wins.load()) << "round " << round;
    // Closes race too: one succeeds.
    std::atomic<int> closed{0};
    threads.clear();
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        if (pt_.Close(winner.load()) == STATUS_NOERROR) ++closed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, closed.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace j2534test
