/*
 * Tracks one retransmit deadline and attempt count per sequence. expired reports due timers and
 * counts an attempt for each, but leaves the deadline for the caller to move. Timers that reach
 * max_retries are no longer reported and are collected by remove_exhausted.
 */
#include "quorvel_transport/retransmit_timers.hpp"

#include <algorithm>

namespace quorvel_transport {

std::vector<std::uint32_t> RetransmitTimerSet::expired(Instant now) {
  std::vector<std::uint32_t> due;
  for (auto& t : timers) {
    // Timers at max_retries are skipped here and are removed only by remove_exhausted.
    if (t.deadline <= now && t.retries < max_retries) {
      due.push_back(t.seq);
      ++t.retries;
    }
  }
  return due;
}

std::vector<std::uint32_t> RetransmitTimerSet::remove_exhausted() {
  std::vector<std::uint32_t> gone;
  for (const auto& t : timers)
    if (t.retries >= max_retries) gone.push_back(t.seq);
  if (!gone.empty())
    std::erase_if(timers, [&](const RetransmitTimer& t) { return t.retries >= max_retries; });
  return gone;
}

RetransmitTimer* RetransmitTimerSet::find(std::uint32_t seq) {
  for (auto& t : timers)
    if (t.seq == seq) return &t;
  return nullptr;
}

bool RetransmitTimerSet::contains(std::uint32_t seq) const {
  return std::any_of(timers.begin(), timers.end(),
                     [&](const RetransmitTimer& t) { return t.seq == seq; });
}

}  // namespace quorvel_transport
