// Bounds of the links' receive queues below the channel router.
//
// Each link queues what its reader received until the hub's frame thread
// (or, under MQTT, the client's loop) takes it. Like the router's queues
// these are bounded: when one is full the oldest element is dropped to make
// room, the drop is counted and logged (the first ten, then every 1000th).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/FileLogMsg.h"

// Decoded SLIP frames per link (each at most 8192 bytes).
constexpr size_t kLinkFrameQueueLimit = 4096;
// Raw received bytes of the MQTT client's socket.
constexpr size_t kLinkByteQueueLimit = 4u << 20;

// Counts n drops of one link's queue and logs them.
inline void CountLinkDrops(std::atomic<uint64_t>& counter, uint64_t n, const char* link,
                           const char* what, size_t limit) {
  if (n == 0) return;
  const uint64_t before = counter.fetch_add(n);
  const uint64_t after = before + n;
  if (before < 10 || before / 1000 != after / 1000)
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "%s: %s queue full (%u), oldest dropped, %llu dropped so far",
                                    link, what, static_cast<unsigned>(limit),
                                    static_cast<unsigned long long>(after));
}
