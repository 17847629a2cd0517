// The router says when a channel is deaf: a message on a router channel it
// does not serve is counted (and logged), never silently taken; a
// registration there is counted too and stops a debug build. The device
// link has the router serve the router channels its rows name, and no row
// registers on a channel nobody serves.
#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "device/ChannelFactory.h"
#include "device/ChannelTable.h"
#include "device/DeviceLink.h"
#include "device/ESP32_S3.h"
#include "device/router/ChannelRouter.h"
#include "transport/hub/USBTin.h"
#include "transport/wire/WireFacts.h"

namespace {

RoutedMessage MessageOn(uint32_t channel) {
  RoutedMessage m;
  std::memset(&m, 0, sizeof(m));
  m.tag = 0x45545257;  // WRTE
  m.address = 0xF0020000u | channel;
  return m;
}

TEST(RouterUnserved, MessagesOnUnservedChannelsAreCounted) {
  CChannelRouter router;
  HANDLE served = nullptr;
  struct Row {
    uint32_t channel;
    bool servedChannel;
  };
  const Row rows[] = {{5, true}, {6, true}, {0xF001, true}, {3, false}, {0x77, false}};
  uint64_t messages = 0;
  for (const Row& r : rows) {
    if (r.servedChannel) {
      EXPECT_TRUE(router.Register(r.channel, &served)) << r.channel;
    }
    const RoutedMessage m = MessageOn(r.channel);
    EXPECT_TRUE(router.Push(r.channel, &m)) << r.channel;  // the result stays true
    if (!r.servedChannel) ++messages;
    EXPECT_EQ(messages, router.UnservedMessages()) << r.channel;
  }
  // 0xF002 registers on 5: served.
  EXPECT_TRUE(router.Register(0xF002, &served));
  EXPECT_EQ(0u, router.UnservedRegistrations());
}

TEST(RouterUnservedDeathTest, ARegistrationNobodyServesStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CChannelRouter router;
  HANDLE deaf = nullptr;
  if (CChannelRouter::StopsOnUnservedRegistration()) {
    EXPECT_DEATH(router.Register(0x77, &deaf), "registration on channel 0x77, which is not served");
  } else {
    EXPECT_TRUE(router.Register(0x77, &deaf));  // the result stays true
    EXPECT_EQ(1u, router.UnservedRegistrations());
  }
  EXPECT_EQ(0u, router.ConsumerCount(0x77));
}

TEST(RouterUnserved, ServeAddsAChannelOnce) {
  CChannelRouter router(16, {{5, 0xF002}});
  HANDLE a = nullptr;
  router.Serve(0x77);
  router.Serve(0x77);
  router.Serve(0xF002);  // 5's other number: nothing added
  router.Serve(0);
  EXPECT_TRUE(router.Serves(0x77));
  EXPECT_TRUE(router.Register(0x77, &a));
  EXPECT_EQ(1u, router.ConsumerCount(0x77));
  const RoutedMessage m = MessageOn(0x77);
  EXPECT_TRUE(router.Push(0x77, &m));
  EXPECT_EQ(1u, router.QueuedCount(0x77, &a));
  EXPECT_FALSE(router.Serves(0xF002 + 1));
  EXPECT_EQ(0u, router.UnservedRegistrations());
  EXPECT_EQ(0u, router.UnservedMessages());
  EXPECT_TRUE(router.Unregister(0x77, &a));
}

// A row of a channel class outside the built-in rows, on a router channel
// of its own.
constexpr DWORD kTestProtocol = 0x7701;
constexpr uint32_t kTestRouterChannel = 0x77;

TEST(RouterServedSet, TheDeviceLinkServesWhatTheRowsName) {
  ChannelRow row;
  row.protocolId = kTestProtocol;
  row.name = "test";
  row.routerChannel = kTestRouterChannel;
  row.create = [](const ChannelRow&, CDeviceLink*, WORD, WORD) {
    return std::shared_ptr<CDeviceChannel>();
  };
  ASSERT_TRUE(AddChannelRow(row));
  const std::vector<uint32_t> served = ServedRouterChannels();
  EXPECT_NE(served.end(), std::find(served.begin(), served.end(), tl::kChannelAdapter));
  EXPECT_NE(served.end(), std::find(served.begin(), served.end(), kTestRouterChannel));
  // The K-line channel carries no traffic: its router channel is not served.
  EXPECT_EQ(served.end(), std::find(served.begin(), served.end(), tl::kChannelISO9141));
  {
    CUSBTin hub;
    CESP32_S3 device(&hub, 0, 0);
    CChannelRouter* router = hub.GetRouter();
    ASSERT_NE(nullptr, router);
    for (uint32_t channel : served) EXPECT_TRUE(router->Serves(channel)) << channel;
    EXPECT_FALSE(router->Serves(tl::kChannelISO9141));
    // The ISO 9141 channel made from its row registers nowhere.
    CHubDeviceLink link(&hub);
    ChannelRow kline;
    ASSERT_TRUE(FindChannelRow(tl::kChannelISO9141, &kline));
    EXPECT_FALSE(kline.listens);
    std::shared_ptr<CDeviceChannel> channel = kline.create(kline, &link, 0, 0);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(0u, router->UnservedRegistrations());
    EXPECT_EQ(0u, router->ConsumerCount(tl::kChannelISO9141));
    channel->Shutdown();
    device.Shutdown();
  }
  EXPECT_TRUE(RemoveChannelRow(kTestProtocol));
}

}  // namespace
