/*
 * Renders an error as its text, then its number in parentheses.
 */
#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

std::string to_string(const OsError& e) {
  return fmt::format("{} (os error {})", e.text, e.code);
}

}  // namespace quorvel_platform
