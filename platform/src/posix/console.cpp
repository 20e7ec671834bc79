/*
 * On POSIX the console setup calls do nothing and the console never closes on exit; only
 * is_console does work, asking isatty about the named standard stream's descriptor.
 */
#include "quorvel_platform/console.hpp"

#include <unistd.h>

namespace quorvel_platform {

void enable_utf8_console() {}

void set_binary_stdio() {}

bool is_console(StdStream stream) {
  const int fd = stream == StdStream::Input    ? STDIN_FILENO
                 : stream == StdStream::Output ? STDOUT_FILENO
                                               : STDERR_FILENO;
  return ::isatty(fd) != 0;
}

void disable_quick_edit() {}

bool console_closes_on_exit() {
  return false;
}

}  // namespace quorvel_platform
