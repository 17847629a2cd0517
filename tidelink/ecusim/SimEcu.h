// The simulated ECU behind the built-in UDS server: its event callback
// answers from the DID table (ecusim/SimDidTable.h) and built-in data.
#pragma once

#include <cstdint>

#include "src/iso_14229_server/UdsServer.h"

namespace simecu {
// The fixed seed of the simulated security access, and the key it accepts
// (levels 0 and 1; other levels accept any key).
constexpr uint8_t kSeed[2] = {0x5A, 0xA5};
constexpr uint8_t kKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr uint16_t kDownloadMaxBlockLength = 15;
}  // namespace simecu

uint8_t SimEcuEventHandler(UdsServerContext* ctx, int event, void* args);
