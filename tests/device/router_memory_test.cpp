// Memory of the router's queues under a flood of short frames:
// a queued message holds only its header and payload bytes, so three
// consumers of channel 5 (CAN, J1939, ECU simulation) at their default
// bound of 65,536 messages each hold megabytes, not the 4 KiB per entry of
// a whole DeviceMessage (about 800 MB).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "device/router/ChannelRouter.h"

namespace {

// Resident memory of this process in KiB (VmRSS).
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(RouterMemoryTest, AShortFrameFloodCostsItsBytes) {
  CChannelRouter router;  // default bound
  HANDLE events[3] = {nullptr, nullptr, nullptr};
  for (HANDLE& e : events) ASSERT_TRUE(router.Register(5, &e));
  std::unique_ptr<RoutedMessage> m(new RoutedMessage());
  std::memset(m.get(), 0, sizeof(RoutedMessage));
  m->tag = 0x45545257;  // WRTE
  m->command = 0x1007;
  m->address = 0xF0020005;
  m->length = m->count = 20;  // one frame record

  const long before = ResidentKiB();
  const size_t limit = router.QueueLimit();
  const size_t pushed = limit + 50000;  // the queues fill and then drop
  for (size_t i = 0; i < pushed; ++i) {
    std::memcpy(m->payload, &i, sizeof(i));
    ASSERT_TRUE(router.Push(5, m.get()));
  }
  const long after = ResidentKiB();
  const double mib = (after - before) / 1024.0;
  std::printf("[ memory ] %zu short messages for 3 consumers (bound %zu each): %.1f MiB\n", pushed,
              limit, mib);
  for (HANDLE& e : events) {
    EXPECT_EQ(limit, router.QueuedCount(5, &e));
    EXPECT_EQ(pushed - limit, router.DropCount(5, &e));
  }
  // The oldest went: the first queued is message 50000.
  RoutedMessage out;
  ASSERT_TRUE(router.Pop(5, &out, &events[0]));
  size_t first = 0;
  std::memcpy(&first, out.payload, sizeof(first));
  EXPECT_EQ(pushed - limit, first);
  EXPECT_EQ(20u, out.length);
  EXPECT_EQ(0u, out.payload[20]);  // nothing beyond the payload
  // Sanitizers add their own bytes to every allocation.
  if (!kSanitized) {
    EXPECT_LT(mib, 40.0);
  }
}

}  // namespace
