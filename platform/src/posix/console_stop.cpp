#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <thread>

#include "quorvel_platform/console_stop.hpp"
#include "quorvel_platform/stop_deadline.hpp"

namespace quorvel_platform {
namespace {

std::atomic<ConsoleStopHandler> g_handler{nullptr};
static_assert(std::atomic<ConsoleStopHandler>::is_always_lock_free);

// The write end of the pipe to the thread that plays the system's part after an ending event:
// each byte is the number of the signal that stood for it.
std::atomic<int> g_ending_fd{-1};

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

void end_by(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

extern "C" void on_signal(int signal) {
  const int saved_errno = errno;
  const ConsoleStopHandler handler = g_handler.load();
  const std::uint32_t type = control_type_of(signal);
  const bool ending = ends_the_process(type);
  if (ending) limit_stop_deadline(ENDING_EVENT_GRACE);
  if (handler == nullptr || handler(type) == 0) {
    // Unhandled, as the console's default handler would: end the process by the signal.
    end_by(signal);
  } else if (ending) {
    const char number = static_cast<char>(signal);
    if (const int fd = g_ending_fd.load(); fd >= 0) (void)!::write(fd, &number, 1);
  }
  errno = saved_errno;
}

// As Windows does after the handler of an ending event has held it for its grace: the
// process ends, unless its own exit came first.
[[noreturn]] void end_after_ending_events(int read_fd) {
  for (;;) {
    char number = 0;
    const ssize_t n = ::read(read_fd, &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (const auto deadline = stop_deadline()) std::this_thread::sleep_until(*deadline);
    end_by(number);
  }
}

bool start_ending_thread() {
  if (g_ending_fd.load() >= 0) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(end_after_ending_events, fds[0]).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_ending_fd.store(fds[1]);
  return true;
}

}  // namespace

bool add_console_stop_handler(ConsoleStopHandler handler) {
  g_handler.store(handler);
  bool ok = start_ending_thread();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
    if (sigaction(signal, &action, nullptr) != 0) ok = false;
  return ok;
}

}  // namespace quorvel_platform
