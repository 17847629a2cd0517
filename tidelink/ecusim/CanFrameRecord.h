// One classic CAN frame as the ECU simulation queues and handles it.
#pragma once

#include <cstdint>

struct CanFrameRecord {
  uint32_t flags = 0;  // bit 0: 29-bit identifier (trace only)
  uint32_t id = 0;     // CAN identifier
  uint8_t dlc = 0;     // data bytes used (0 to 8)
  uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
