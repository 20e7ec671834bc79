#include <windows.h>

#include <timeapi.h>

#include "quorvel_platform/timer_resolution.hpp"

namespace quorvel_platform {

std::uint32_t raise_timer_resolution() {
  return static_cast<std::uint32_t>(timeBeginPeriod(1));
}

}  // namespace quorvel_platform
