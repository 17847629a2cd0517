// The lock-rank check of debug and sanitizer builds.
#include "common/LockRank.h"

#if TL_LOCK_RANKS_CHECKED

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace tl {
namespace {

struct Held {
  int rank;
  const void* mutex;
  const char* name;
};

// The ranked mutexes this thread holds, in the order taken.
std::vector<Held>& HeldByThisThread() {
  thread_local std::vector<Held> held;
  return held;
}

}  // namespace

void LockRankEnter(int rank, const void* mutex, const char* name) {
  std::vector<Held>& held = HeldByThisThread();
  for (const Held& h : held) {
    if (h.mutex == mutex) continue;  // a recursive take of the same mutex
    if (h.rank >= rank) {
      std::fprintf(stderr,
                   "lock order violated: taking %s (rank %d) while holding %s (rank %d); "
                   "see \"Locks and their order\" in ARCHITECTURE.md\n",
                   name, rank, h.name, h.rank);
      std::fflush(stderr);
      std::abort();
    }
  }
  held.push_back(Held{rank, mutex, name});
}

void LockRankLeave(const void* mutex) {
  std::vector<Held>& held = HeldByThisThread();
  // The latest take of this mutex (releases need not be in reverse order).
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->mutex == mutex) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace tl

#endif
