// Helpers of the transport tests: temporary folders, environment overrides,
// waiting, and the emulator's own codec for building expected bytes.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestSupport.h"
#include "emulator/Wire.h"

namespace tltest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// The shared temporary folder and environment guard of tests/support.
using TempDir = testsupport::TempDir;
using EnvGuard = testsupport::EnvGuard;

inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls the condition
  }
  return cond();
}

// CPU time (user + system) of the whole process in milliseconds.
inline double ProcessCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// The message of the 52-byte vector: WRTE 0x1003, argument 10, address 5,
// payload 01 02 03 04.
inline Bytes Vector52() {
  return B({0x57, 0x52, 0x54, 0x45, 0x03, 0x10, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x04,
            0x00, 0x00, 0x00, 0xB5, 0x24, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0,    0,
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0xA8, 0xAD, 0xAB, 0xBA, 0x01, 0x02, 0x03, 0x04});
}

}  // namespace tltest
