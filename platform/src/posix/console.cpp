#include "quorvel_platform/console.hpp"

namespace quorvel_platform {

void enable_utf8_console() {}

}  // namespace quorvel_platform
