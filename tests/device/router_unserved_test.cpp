// The router says when a channel is deaf: a registration or a message on a
// router channel it does not serve is counted (and logged), never silently
// taken; the served channels are not counted.
#include <cstring>

#include <gtest/gtest.h>

#include "device/router/ChannelRouter.h"

namespace {

RoutedMessage MessageOn(uint32_t channel) {
  RoutedMessage m;
  std::memset(&m, 0, sizeof(m));
  m.tag = 0x45545257;  // WRTE
  m.address = 0xF0020000u | channel;
  return m;
}

TEST(RouterUnserved, RegistrationsAndMessagesOnUnservedChannelsAreCounted) {
  CChannelRouter router;
  HANDLE served = nullptr;
  HANDLE deaf = nullptr;
  struct Row {
    uint32_t channel;
    bool servedChannel;
  };
  const Row rows[] = {{5, true}, {6, true}, {0xF001, true}, {3, false}, {0x77, false}};
  uint64_t registrations = 0, messages = 0;
  for (const Row& r : rows) {
    HANDLE* event = r.servedChannel ? &served : &deaf;
    EXPECT_TRUE(router.Register(r.channel, event)) << r.channel;  // the result stays true
    const RoutedMessage m = MessageOn(r.channel);
    EXPECT_TRUE(router.Push(r.channel, &m)) << r.channel;
    if (!r.servedChannel) {
      ++registrations;
      ++messages;
    }
    EXPECT_EQ(registrations, router.UnservedRegistrations()) << r.channel;
    EXPECT_EQ(messages, router.UnservedMessages()) << r.channel;
  }
  // 0xF002 registers on 5: served.
  EXPECT_TRUE(router.Register(0xF002, &deaf));
  EXPECT_EQ(registrations, router.UnservedRegistrations());
}

}  // namespace
