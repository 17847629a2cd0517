// Rules the emulated adapter's CAN-based ports (raw CAN with its J1939 id
// filters, ISO 15765) apply alike: reading the port configuration and
// adding a filter. Internal to the emulator's sources; callers hold their
// port's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "emulator/adapter_port.h"

namespace tlemu {
namespace port_rules {

// Little-endian 32-bit word.
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The 12-byte configuration (rx pin, tx pin, baud rate, flags; little
// endian) into `settings`. A payload of another size leaves everything
// alone; a zero baud rate fails after the fields were taken. `configured`
// is set only on success.
inline PortOutcome Configure(const std::vector<uint8_t>& payload, CanPortSettings& settings,
                             bool& configured) {
  if (payload.size() != 12) return PortOutcome::Fail("Invalid CAN Configuration");
  const uint8_t* p = payload.data();
  settings.rxPin = static_cast<uint16_t>(p[0] | (p[1] << 8));
  settings.txPin = static_cast<uint16_t>(p[2] | (p[3] << 8));
  settings.baudRate = Le32(p + 4);
  settings.flags = Le32(p + 8);
  if (settings.baudRate == 0) return PortOutcome::Fail("Invalid CAN Baud Rate");
  configured = true;
  return PortOutcome::Okay();
}

// Adds a filter: a non-zero FilterID already in use and a full table fail.
template <typename Filter>
PortOutcome AddFilter(std::vector<Filter>& filters, size_t maxFilters, Filter f) {
  if (f.id != 0) {
    for (const Filter& g : filters)
      if (g.id == f.id) return PortOutcome::Fail("Duplicate Filter ID");
  }
  if (filters.size() >= maxFilters) return PortOutcome::Fail("Exceeded Filter Limit");
  filters.push_back(std::move(f));
  return PortOutcome::Okay();
}

}  // namespace port_rules
}  // namespace tlemu
