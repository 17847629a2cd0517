/*
 * Note folds each round trip into the smoothed pair under one lock and BoundMs reads that pair, so
 * the bound a sender takes follows every reply noted so far.
 */
#include "device/ReplyBound.h"

#include <algorithm>
#include <cmath>

void CReplyBound::Note(std::chrono::steady_clock::duration roundTrip) {
  const double r =
      std::max(0.0, std::chrono::duration<double, std::milli>(roundTrip).count());
  std::lock_guard<std::mutex> lock(m_mutex);
  // First round trip of 200 ms: SRTT 200, RTTVAR 100, bound ceil(200 + 4 x 100) = 600.
  if (m_samples++ == 0) {
    m_srttMs = r;
    m_rttvarMs = r / 2;
    return;
  }
  m_rttvarMs = 0.75 * m_rttvarMs + 0.25 * std::fabs(m_srttMs - r);
  m_srttMs = 0.875 * m_srttMs + 0.125 * r;
}

uint32_t CReplyBound::BoundMs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_samples == 0) return kFloorMs;
  const double bound = std::ceil(m_srttMs + 4 * m_rttvarMs);
  return static_cast<uint32_t>(
      std::min<double>(kCeilingMs, std::max<double>(kFloorMs, bound)));
}

uint64_t CReplyBound::Samples() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_samples;
}
