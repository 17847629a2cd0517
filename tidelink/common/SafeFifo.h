// Thread-safe queue of records handed between threads.
//
// A standard double-ended queue guarded by a critical section. Push appends
// at the back, Pop takes from the front, Size counts; each holds the lock only
// for the copy and the deque operation. The queue never blocks, never signals
// and has no limit: owners pair it with an event that they set after a push.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "common/OSDMutex.h"

template <typename T>
class CSafeFifo {
 public:
  CSafeFifo() : m_pMutex(new COSDMutex) {}

  // Elements still queued are discarded; nothing is handed on.
  ~CSafeFifo() {
    delete m_pMutex;
    m_pMutex = nullptr;
  }

  CSafeFifo(const CSafeFifo&) = delete;
  CSafeFifo& operator=(const CSafeFifo&) = delete;

  // Appends a copy of the element at the back.
  void Push(T item) {
    COSDMutexGuard guard(*m_pMutex);
    m_queue.push_back(std::move(item));
  }

  // Takes the front element. An empty queue yields a value-initialised
  // element: an empty text or list, or a zero-filled record.
  T Pop() {
    T item{};
    TryPop(item);
    return item;
  }

  // Tests and takes under one lock, so that two consumers can never both
  // see one element: true with the front element in out, false (out
  // untouched) when the queue is empty.
  bool TryPop(T& out) {
    COSDMutexGuard guard(*m_pMutex);
    if (m_queue.empty()) return false;
    out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
  }

  // Number of queued elements.
  size_t Size() {
    COSDMutexGuard guard(*m_pMutex);
    return m_queue.size();
  }

 private:
  COSDMutex* m_pMutex;
  std::deque<T> m_queue;
};
