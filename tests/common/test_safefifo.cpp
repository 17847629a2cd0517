// Thread-safe queue: order, empty pops, lifetime and a multi-thread stress run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/OSDMutex.h"
#include "common/SafeFifo.h"

namespace {

// Plain data with no constructor, so tests can fill and compare it byte by byte with memset and
// memcmp.
struct FrameRecord {  // a plain fixed-size record, 20 bytes
  uint32_t words[4];
  uint8_t bytes[4];
};

TEST(SafeFifo, TextQueueOrderAndEmptyPop) {
  CSafeFifo<std::string> q;
  // Pop on an empty queue returns a value instead of waiting; for std::string that value is the
  // empty text.
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Size(), 0u);
  q.Push("one");
  q.Push("two");
  q.Push("three");
  EXPECT_EQ(q.Size(), 3u);
  // Elements leave in the order they were pushed.
  EXPECT_EQ(q.Pop(), "one");
  EXPECT_EQ(q.Pop(), "two");
  EXPECT_EQ(q.Pop(), "three");
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SafeFifo, EmptyPopOfRecordIsZeroFilled) {
  CSafeFifo<FrameRecord> q;
  FrameRecord r;
  // Filling with 0x5A makes every byte nonzero, so a record that came back zeroed would fail this
  // first comparison.
  memset(&r, 0x5A, sizeof(r));
  q.Push(r);
  FrameRecord first = q.Pop();
  EXPECT_EQ(memcmp(&first, &r, sizeof(r)), 0);
  // The queue is empty again, so this Pop takes the empty path and must give an all-zero record.
  FrameRecord empty = q.Pop();
  FrameRecord zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&empty, &zero, sizeof(zero)), 0);
  CSafeFifo<uint32_t> numbers;
  EXPECT_EQ(numbers.Pop(), 0u);
}

TEST(SafeFifo, TryPopTestsAndTakes) {
  CSafeFifo<std::vector<uint8_t>> q;
  std::vector<uint8_t> out = {9, 9};
  // Unlike Pop, TryPop tells an empty queue from a stored default value through its return.
  EXPECT_FALSE(q.TryPop(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 9}));  // untouched
  q.Push({1, 2, 3});
  EXPECT_TRUE(q.TryPop(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SafeFifo, DestroyingAFullQueueReleasesItsElements) {
  auto counter = std::make_shared<int>(0);
  {
    CSafeFifo<std::shared_ptr<int>> q;
    // Each Push stores its own copy of the shared_ptr, so five pushes plus the local one make the
    // count 6; leaving the scope must destroy all five.
    for (int i = 0; i < 5; ++i) q.Push(counter);
    EXPECT_EQ(counter.use_count(), 6);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// The owning thread may lock twice but must unlock as often before another thread's Lock can
// return, or the join below never ends.
TEST(OSDMutex, ReentrantForTheOwningThread) {
  COSDMutex m;
  m.Lock();
  m.Lock();
  m.Unlock();
  m.Unlock();
  std::thread other([&] {
    m.Lock();
    m.Unlock();
  });
  other.join();
}

// Several producers and consumers at once: every element arrives exactly
// once, and each consumer sees one producer's elements in push order.
TEST(SafeFifo, StressManyProducersAndConsumers) {
  // 4 producers times 20000 gives 80000 elements in all.
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 20000;
  CSafeFifo<uint64_t> q;
  std::atomic<int> producersDone{0};
  std::vector<std::vector<uint64_t>> received(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer index in the high 32 bits and sequence number in the low 32, e.g. producer 2,
      // item 5 is 0x0000000200000005.
      for (int i = 0; i < kPerProducer; ++i) q.Push((uint64_t(p) << 32) | uint32_t(i));
      producersDone.fetch_add(1);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      uint64_t item = 0;
      for (;;) {
        if (q.TryPop(item)) {
          received[c].push_back(item);
        } else if (producersDone.load() == kProducers && q.Size() == 0) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // One counter per element at p * kPerProducer + i, e.g. producer 1, item 3 is slot 20003.
  std::vector<int> seen(size_t(kProducers) * kPerProducer, 0);
  for (const auto& list : received) {
    // Order is checked only within one consumer's list, since consumers interleave.
    std::vector<int64_t> last(kProducers, -1);
    for (uint64_t item : list) {
      int p = int(item >> 32);
      int64_t i = int64_t(item & 0xFFFFFFFFu);
      ASSERT_LT(p, kProducers);
      EXPECT_GT(i, last[p]) << "out of order for producer " << p;
      last[p] = i;
      ++seen[size_t(p) * kPerProducer + size_t(i)];
    }
  }
  // A count of 0 means an element was lost, 2 means it was delivered twice.
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "element " << k;
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
