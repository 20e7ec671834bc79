#include "quorvel_platform/stop_deadline.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace quorvel_platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();

// The deadline's ticks since the clock's epoch; one lock-free word, so a signal handler may
// write it.
std::atomic<std::int64_t> g_deadline{NONE};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

}  // namespace

void limit_stop_deadline(Clock::duration from_now) noexcept {
  const std::int64_t wanted = (Clock::now() + from_now).time_since_epoch().count();
  std::int64_t current = g_deadline.load();
  while (wanted < current && !g_deadline.compare_exchange_weak(current, wanted)) {
  }
}

std::optional<Clock::time_point> stop_deadline() noexcept {
  const std::int64_t ticks = g_deadline.load();
  if (ticks == NONE) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

}  // namespace quorvel_platform
