#pragma once
// The system timer's resolution, raised so that millisecond waits stay near a millisecond.
#include <cstdint>

namespace quorvel_platform {

// Asks for a 1 ms timer resolution for the rest of the process (never given back).
// Returns 0 on success, else the system's result code. POSIX timers are fine-grained
// already, so there it always succeeds.
std::uint32_t raise_timer_resolution();

}  // namespace quorvel_platform
