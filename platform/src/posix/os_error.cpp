/*
 * Builds OsError values that pair an errno-style number with its message from the system category;
 * socket errors are read from errno just like any other.
 */
#include <cerrno>
#include <system_error>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

OsError os_error(int code) {
  return {code, std::system_category().message(code)};
}

OsError os_error(const std::error_code& code) {
  return {code.value(), code.message()};
}

OsError last_os_error() {
  return os_error(errno);
}

OsError last_socket_error() {
  return os_error(errno);
}

}  // namespace quorvel_platform
