#include "quorvel_platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace quorvel_platform {

// Without a console (output redirected) there is nothing to switch; the call then fails
// harmlessly.
void enable_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
}

void set_binary_stdio() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quorvel_platform
