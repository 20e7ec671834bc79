#include "quorvel_platform/console.hpp"

#include <windows.h>

namespace quorvel_platform {

// Without a console (output redirected) there is nothing to switch; the call then fails
// harmlessly.
void enable_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace quorvel_platform
