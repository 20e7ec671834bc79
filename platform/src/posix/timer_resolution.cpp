/*
 * Returns zero and changes nothing on this platform.
 */
#include "quorvel_platform/timer_resolution.hpp"

namespace quorvel_platform {

std::uint32_t raise_timer_resolution() {
  return 0;
}

}  // namespace quorvel_platform
