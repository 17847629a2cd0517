// The test binary's own network namespace, as a GoogleTest environment: a
// binary registers it once with
//   ::testing::AddGlobalTestEnvironment(new nettest::PrivateNetwork);
// and its tests skip when PrivateNetwork::Ready() is false (the system does
// not allow a namespace). Fixed ports (the adapter's 1002, MQTT's 1883 and
// 8883) then meet nothing else on the machine.
#pragma once

#include <gtest/gtest.h>

#include "NetTestUtil.h"

namespace nettest {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { Ready() = EnterPrivateNetwork(); }
  // True once the binary runs in a network namespace of its own.
  static bool& Ready() {
    static bool ready = false;
    return ready;
  }
};

}  // namespace nettest
