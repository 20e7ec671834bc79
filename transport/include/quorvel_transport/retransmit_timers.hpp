#pragma once
// One retransmission timer per unacknowledged sequence number, counted against the retry limit.
#include <cstdint>
#include <vector>

#include "quorvel_transport/serial.hpp"

namespace quorvel_transport {

struct RetransmitTimer {
  Instant deadline;
  std::uint32_t seq = 0;
  std::uint32_t retries = 0;  // expiries so far
};

struct RetransmitTimerSet {
  static constexpr std::uint32_t MAX_RETRIES = 20;

  std::vector<RetransmitTimer> timers;  // insertion order
  std::uint32_t max_retries = MAX_RETRIES;

  // Numbers of the timers due at `now` and still below the limit, in list order; each counts one
  // more expiry. Deadlines stay: a due timer is due again until its owner moves it.
  std::vector<std::uint32_t> expired(Instant now);
  // Removes the timers that reached the limit and returns their numbers in list order.
  std::vector<std::uint32_t> remove_exhausted();

  RetransmitTimer* find(std::uint32_t seq);
  bool contains(std::uint32_t seq) const;
};

}  // namespace quorvel_transport
