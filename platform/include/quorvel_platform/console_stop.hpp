#pragma once
// The operating system's console events (Ctrl+C, Ctrl+Break, window close, log-off,
// shut-down) delivered to one handler of ours. On POSIX, SIGINT, SIGQUIT, SIGHUP and SIGTERM
// stand for them.
#include <cstdint>

namespace quorvel_platform {

// Control types as the Windows console reports them.
inline constexpr std::uint32_t CONSOLE_CTRL_C = 0;
inline constexpr std::uint32_t CONSOLE_CTRL_BREAK = 1;
inline constexpr std::uint32_t CONSOLE_CLOSE = 2;
inline constexpr std::uint32_t CONSOLE_LOGOFF = 5;
inline constexpr std::uint32_t CONSOLE_SHUTDOWN = 6;

// Runs on a thread (Windows) or in a signal handler (POSIX): it must be async-signal-safe,
// touching nothing but lock-free atomics. Nonzero means handled; zero lets the system's
// default handling (ending the process) go on.
using ConsoleStopHandler = int (*)(std::uint32_t control_type);

// Routes every console event of the process to `handler`, which stays in place until the
// process ends (a second call replaces the first handler). False when the system refused.
bool add_console_stop_handler(ConsoleStopHandler handler);

}  // namespace quorvel_platform
