#pragma once
// The operating system's console events (Ctrl+C, Ctrl+Break, window close, log-off,
// shut-down) delivered to one handler of ours. On POSIX, SIGINT, SIGQUIT, SIGHUP and SIGTERM
// stand for them, and the stand-in plays the system's part as Windows does it: after a window
// close (SIGHUP) or shut-down (SIGTERM) that the handler took, it ends the process once
// ENDING_EVENT_GRACE has passed, by that signal.
#include <chrono>
#include <cstdint>

namespace quorvel_platform {

// Control types as the Windows console reports them.
inline constexpr std::uint32_t CONSOLE_CTRL_C = 0;
inline constexpr std::uint32_t CONSOLE_CTRL_BREAK = 1;
inline constexpr std::uint32_t CONSOLE_CLOSE = 2;
inline constexpr std::uint32_t CONSOLE_LOGOFF = 5;
inline constexpr std::uint32_t CONSOLE_SHUTDOWN = 6;

// The system ends the process some 5 s after a window close, log-off or shut-down event at the
// latest, and at once when the event's handler returns. The handler holds these events this
// long, so that the program's own stop can close the link; the stop deadline
// (stop_deadline.hpp) is set to its end, and the program's exit ends the hold sooner.
inline constexpr std::chrono::milliseconds ENDING_EVENT_GRACE{4500};

// A window close, log-off or shut-down.
constexpr bool ends_the_process(std::uint32_t control_type) {
  return control_type == CONSOLE_CLOSE || control_type == CONSOLE_LOGOFF ||
         control_type == CONSOLE_SHUTDOWN;
}

// Runs on a thread (Windows) or in a signal handler (POSIX): it must be async-signal-safe,
// touching nothing but lock-free atomics. Nonzero means handled; zero lets the system's
// default handling (ending the process) go on.
using ConsoleStopHandler = int (*)(std::uint32_t control_type);

// Routes every console event of the process to `handler`, which stays in place until the
// process ends (a second call replaces the first handler). False when the system refused.
bool add_console_stop_handler(ConsoleStopHandler handler);

}  // namespace quorvel_platform
