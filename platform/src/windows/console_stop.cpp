#include <windows.h>

#include <atomic>

#include "quorvel_platform/console_stop.hpp"
#include "quorvel_platform/stop_deadline.hpp"

namespace quorvel_platform {
namespace {

std::atomic<ConsoleStopHandler> g_handler{nullptr};
std::atomic<bool> g_registered{false};

static_assert(CONSOLE_CLOSE == CTRL_CLOSE_EVENT && CONSOLE_LOGOFF == CTRL_LOGOFF_EVENT &&
              CONSOLE_SHUTDOWN == CTRL_SHUTDOWN_EVENT);

BOOL WINAPI on_console_event(DWORD control_type) {
  const ConsoleStopHandler handler = g_handler.load();
  if (handler == nullptr) return FALSE;
  const bool ending = ends_the_process(control_type);
  // Before the handler: the stop it starts must already see how long it has.
  if (ending) limit_stop_deadline(ENDING_EVENT_GRACE);
  if (handler(control_type) == 0) return FALSE;
  // The system ends the process when this returns; the program's exit ends the wait sooner.
  if (ending) Sleep(static_cast<DWORD>(ENDING_EVENT_GRACE.count()));
  return TRUE;
}

}  // namespace

bool add_console_stop_handler(ConsoleStopHandler handler) {
  g_handler.store(handler);
  if (g_registered.load()) return true;
  if (SetConsoleCtrlHandler(on_console_event, TRUE) == 0) return false;
  g_registered.store(true);
  return true;
}

}  // namespace quorvel_platform
