// The adapter model inside the emulator on a pseudo-terminal, driven by the
// minimal host: the fixture the adapter-model test suites share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "emulator/Emulator.h"
#include "emulator/adapter.h"
#include "host_port.h"

namespace tltest {

inline tlemu::Bytes B(std::initializer_list<int> v) {
  tlemu::Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Payload of the CAN port configuration 0x1000: pins 41 and 42, the baud
// rate little-endian, four zero bytes.
inline tlemu::Bytes CanConfigPayload(uint32_t baud) {
  tlemu::Bytes cfg = B({41, 0, 42, 0});
  for (int i = 0; i < 4; ++i) cfg.push_back(static_cast<uint8_t>(baud >> (8 * i)));
  cfg.insert(cfg.end(), {0, 0, 0, 0});
  return cfg;
}

class AdapterOnPty : public ::testing::Test {
 protected:
  // Installs a model with the configuration and opens the host's side.
  void Start(tlemu::AdapterConfig cfg = tlemu::AdapterConfig()) {
    model = std::make_shared<tlemu::AdapterModel>(cfg);
    emu.AddExtension(model);
    const std::string path = emu.StartPty();
    ASSERT_FALSE(path.empty());
    host = std::make_unique<HostPort>(path);
    ASSERT_TRUE(host->ok());
  }

  // One request and its reply (an empty message when none came).
  tlemu::Message Call(uint32_t command, uint32_t argument, uint32_t address,
                      const tlemu::Bytes& payload = {}) {
    tlemu::Message reply;
    EXPECT_TRUE(host->Call(HostPort::Request(command, argument, address, payload), reply))
        << "no reply to 0x" << std::hex << command;
    return reply;
  }

  tlemu::Emulator emu;
  std::shared_ptr<tlemu::AdapterModel> model;
  std::unique_ptr<HostPort> host;
};

}  // namespace tltest
