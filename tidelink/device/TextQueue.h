// A queue of texts (reply texts, last errors, device texts) that keeps only
// its newest texts, so that an adapter or an application that never reads
// them cannot make it grow without end.
#pragma once

#include <cstddef>
#include <string>

#include "common/SafeFifo.h"
#include "device/DeviceProtocol.h"

class CTextQueue {
 public:
  explicit CTextQueue(size_t limit = tl::kMaxQueuedTexts) : m_limit(limit) {}

  // Appends the text and drops the oldest ones beyond the limit.
  void Push(const std::string& text) {
    m_fifo.Push(text);
    std::string dropped;
    while (m_fifo.Size() > m_limit && m_fifo.TryPop(dropped)) {
    }
  }
  // Takes the oldest text; false (text unchanged) when there is none.
  bool Pop(std::string& text) { return m_fifo.TryPop(text); }
  size_t Size() { return m_fifo.Size(); }
  void Clear() {
    std::string dropped;
    while (m_fifo.TryPop(dropped)) {
    }
  }

 private:
  CSafeFifo<std::string> m_fifo;
  size_t m_limit;
};
