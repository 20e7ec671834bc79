#pragma once
// The instant at which the system will end the process after asking it to stop: a console
// window closed, a log-off or shut-down, the service manager's pre-shutdown. A graceful stop
// fits itself into the time left instead of being cut off halfway.
#include <chrono>
#include <optional>

namespace quorvel_platform {

// The system ends the process `from_now` after this moment at the latest. An earlier deadline
// already set stays. Async-signal-safe: console events and service controls may call it.
void limit_stop_deadline(std::chrono::steady_clock::duration from_now) noexcept;

// None until a stop with a deadline has come.
std::optional<std::chrono::steady_clock::time_point> stop_deadline() noexcept;

}  // namespace quorvel_platform
