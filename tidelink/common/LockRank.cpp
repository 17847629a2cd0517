// The lock-rank check of debug and sanitizer builds.
#include "common/LockRank.h"

#if TL_LOCK_RANKS_CHECKED

#include <cstdio>
#include <cstdlib>

namespace tl {
namespace {

struct Held {
  int rank;
  const void* mutex;
  const char* name;
};

// The ranked mutexes this thread holds, in the order taken. Plain data
// (no thread-exit destructor): the library that holds it is unloaded while
// the process runs on.
constexpr int kMaxHeld = 32;
thread_local Held t_held[kMaxHeld];
thread_local int t_heldCount = 0;

[[noreturn]] void Fail(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void LockRankEnter(int rank, const void* mutex, const char* name) {
  for (int i = 0; i < t_heldCount; ++i) {
    const Held& h = t_held[i];
    if (h.mutex == mutex) continue;  // a recursive take of the same mutex
    if (h.rank >= rank) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "lock order violated: taking %s (rank %d) while holding %s (rank %d); "
                    "see \"Locks and their order\" in ARCHITECTURE.md\n",
                    name, rank, h.name, h.rank);
      Fail(text);
    }
  }
  if (t_heldCount == kMaxHeld) Fail("lock order check: more than 32 ranked locks held\n");
  t_held[t_heldCount++] = Held{rank, mutex, name};
}

void LockRankLeave(const void* mutex) {
  // The latest take of this mutex (releases need not be in reverse order).
  for (int i = t_heldCount - 1; i >= 0; --i) {
    if (t_held[i].mutex == mutex) {
      for (int j = i + 1; j < t_heldCount; ++j) t_held[j - 1] = t_held[j];
      --t_heldCount;
      return;
    }
  }
}

}  // namespace tl

#endif
