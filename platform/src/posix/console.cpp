#include "quorvel_platform/console.hpp"

namespace quorvel_platform {

void enable_utf8_console() {}

void set_binary_stdio() {}

}  // namespace quorvel_platform
