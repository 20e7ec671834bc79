#include <cerrno>
#include <csignal>

#include <atomic>

#include "quorvel_platform/console_stop.hpp"

namespace quorvel_platform {
namespace {

std::atomic<ConsoleStopHandler> g_handler{nullptr};
static_assert(std::atomic<ConsoleStopHandler>::is_always_lock_free);

std::uint32_t control_type_of(int signal) {
  switch (signal) {
    case SIGINT:
      return CONSOLE_CTRL_C;
    case SIGQUIT:
      return CONSOLE_CTRL_BREAK;
    case SIGHUP:
      return CONSOLE_CLOSE;
    default:
      return CONSOLE_SHUTDOWN;
  }
}

extern "C" void on_signal(int signal) {
  const int saved_errno = errno;
  const ConsoleStopHandler handler = g_handler.load();
  if (handler == nullptr || handler(control_type_of(signal)) == 0) {
    // Unhandled, as the console's default handler would: end the process by the signal.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  errno = saved_errno;
}

}  // namespace

bool add_console_stop_handler(ConsoleStopHandler handler) {
  g_handler.store(handler);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
    if (sigaction(signal, &action, nullptr) != 0) ok = false;
  return ok;
}

}  // namespace quorvel_platform
