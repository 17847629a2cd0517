// Fixture of the MQTT client tests: a CPubSubClient on a CSocketClient of
// its own, with the manual-reset event the client signals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NetTestUtil.h"
#include "platform/winapi.h"
#include "src/socketclient/socketclient.h"
#include "transport/links/PubSubClient.h"

namespace nettest {

class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    NewClient();
  }
  void TearDown() override {
    m_client.reset();
    m_socket.reset();
    if (m_hEvent) CloseHandle(m_hEvent);
  }

  // Ends the current client and starts a fresh one on a fresh socket.
  void NewClient() {
    m_client.reset();
    m_socket.reset(new CSocketClient());
    m_client.reset(new CPubSubClient(m_socket.get(), 0, 0, &m_hEvent));
  }

  // The frames the client delivers until there are atLeast of them or ms passed.
  std::vector<Bytes> WaitFrames(size_t atLeast, int ms) {
    std::vector<Bytes> frames;
    WaitUntil(
        [&] {
          CPubSubClient::FrameBytes f;
          while (m_client->PopFrames(f) != 0) frames.push_back(f);
          return frames.size() >= atLeast;
        },
        ms);
    return frames;
  }

  HANDLE m_hEvent = nullptr;
  std::unique_ptr<CSocketClient> m_socket;
  std::unique_ptr<CPubSubClient> m_client;
};

}  // namespace nettest
