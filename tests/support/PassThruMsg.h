// Building and reading PASSTHRU_MSG in tests: one message from a protocol
// and its bytes, and the bytes a message carries.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "j2534.h"

namespace testsupport {

inline PASSTHRU_MSG Msg(unsigned long protocol, const std::vector<uint8_t>& data,
                        unsigned long txFlags = 0) {
  PASSTHRU_MSG m;
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  m.DataSize = data.size();
  if (!data.empty()) std::memcpy(m.Data, data.data(), data.size());
  return m;
}

inline std::vector<uint8_t> DataOf(const PASSTHRU_MSG& m) {
  return std::vector<uint8_t>(m.Data, m.Data + m.DataSize);
}

}  // namespace testsupport
