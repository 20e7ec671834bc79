#pragma once
// Serial-number arithmetic over the 2^32 wrap, and the instant type that the windows and the
// session take from their caller (they never read a clock themselves).
#include <chrono>
#include <cstdint>

namespace quorvel_transport {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// a - b modulo 2^32, read as signed: negative when a precedes b.
constexpr std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

constexpr bool seq_before(std::uint32_t a, std::uint32_t b) {
  return seq_diff(a, b) < 0;
}

// lo <= x <= hi in serial order, for ranges shorter than 2^31.
constexpr bool seq_within(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) {
  return seq_diff(hi, lo) >= 0 &&
         static_cast<std::uint32_t>(x - lo) <= static_cast<std::uint32_t>(hi - lo);
}

}  // namespace quorvel_transport
