// How long the adapter may take to answer a request on one link, learned
// from the round trips the link gives, the way TCP learns its
// retransmission time-out: a smoothed round trip (SRTT) and its variation
// (RTTVAR), each reply moving them by 1/8 and 1/4; the bound is
// SRTT + 4 x RTTVAR, at least kFloorMs and at most kCeilingMs (a kept
// place's 3 s: a reply later than that belongs to nothing anyway). Before
// the first round trip the bound is kFloorMs.
//
// A request whose reply has not come within the bound counts as missed: the
// adapter is taken for silent (the CAN transmit queue's drain drops what is
// left then). A reply that comes within it answers a request the adapter
// took. Only first sends are measured: the reply to a request sent again
// (a damaged-frame repeat) could answer either send.
//
// Threads: Note and BoundMs from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

class CReplyBound {
 public:
  static constexpr uint32_t kFloorMs = 500;
  static constexpr uint32_t kCeilingMs = 3000;

  // One round trip: from a request's send to its reply.
  void Note(std::chrono::steady_clock::duration roundTrip);
  // The bound now (ms), within [kFloorMs, kCeilingMs].
  uint32_t BoundMs() const;
  // Round trips noted so far.
  uint64_t Samples() const;

 private:
  mutable std::mutex m_mutex;
  double m_srttMs = 0;
  double m_rttvarMs = 0;
  uint64_t m_samples = 0;
};
