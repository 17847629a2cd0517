// A queue of texts (reply texts, last errors, device texts) that keeps only
// its newest texts, so that an adapter or an application that never reads
// them cannot make it grow without end.
//
// Each text is a tl::lasterror::Text shared with the failure reason of the
// call that queued it (common/LastError.h): a text queued on the thread of
// an export call in progress is noted as one of that call's texts, and a
// text is given out once, by its queue or as the reason, whichever comes
// first.
#pragma once

#include <cstddef>
#include <string>

#include "common/LastError.h"
#include "common/SafeFifo.h"
#include "device/DeviceProtocol.h"

class CTextQueue {
 public:
  explicit CTextQueue(size_t limit = tl::kMaxQueuedTexts) : m_limit(limit) {}

  // Appends the text and drops the oldest ones beyond the limit; returns
  // the queued text.
  tl::lasterror::TextRef Push(const std::string& text) {
    tl::lasterror::TextRef entry = std::make_shared<tl::lasterror::Text>(text);
    m_fifo.Push(entry);
    tl::lasterror::Note(entry);
    tl::lasterror::TextRef dropped;
    while (m_fifo.Size() > m_limit && m_fifo.TryPop(dropped)) {
    }
    return entry;
  }
  // Takes the oldest text not yet given out; false (text unchanged) when
  // there is none.
  bool Pop(std::string& text) {
    for (tl::lasterror::TextRef entry; m_fifo.TryPop(entry);) {
      entry->dequeued = true;
      if (entry->Give()) {
        text = entry->text;
        return true;
      }
    }
    return false;
  }
  size_t Size() { return m_fifo.Size(); }
  void Clear() {
    for (tl::lasterror::TextRef entry; m_fifo.TryPop(entry);) entry->dequeued = true;
  }

 private:
  CSafeFifo<tl::lasterror::TextRef> m_fifo;
  size_t m_limit;
};
