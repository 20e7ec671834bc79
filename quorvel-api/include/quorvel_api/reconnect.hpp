#pragma once
// The schedule and limits of automatic reconnection: how long the link manager waits before
// each attempt, and how long one attempt may take.
#include <chrono>
#include <cstdint>

#include "quorvel_api/link_state.hpp"

namespace quorvel_api {

// The delay stops doubling after this many attempts, whatever the policy's cycle length.
inline constexpr std::uint32_t RECONNECT_DOUBLINGS_CAP = 10;
// After the adapter is dropped, before it is opened again.
inline constexpr std::chrono::milliseconds RECONNECT_DROP_PAUSE{200};
inline constexpr std::chrono::milliseconds RECONNECT_LINK_WAIT{5000};
inline constexpr std::chrono::milliseconds RECONNECT_HANDSHAKE_LIMIT{5000};

// Before attempt `attempt` (counted from 1 within a cycle): base_delay_ms doubled for each
// attempt after the first, up to RECONNECT_DOUBLINGS_CAP, and never more than max_delay_ms.
std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, std::uint32_t attempt);

}  // namespace quorvel_api
