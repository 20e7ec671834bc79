#include <windows.h>

#include <atomic>

#include "quorvel_platform/console_stop.hpp"

namespace quorvel_platform {
namespace {

std::atomic<ConsoleStopHandler> g_handler{nullptr};
std::atomic<bool> g_registered{false};

// The system ends the process as soon as the handler of a close, log-off or shut-down event
// returns, and some 5 s after the event at the latest. Holding the event here gives the
// program's own stop the time to close the link (FIN, the last snapshot); the program's exit
// then ends the process, this wait with it.
constexpr DWORD ENDING_EVENT_GRACE_MS = 4500;

bool ends_the_process(DWORD control_type) {
  return control_type == CTRL_CLOSE_EVENT || control_type == CTRL_LOGOFF_EVENT ||
         control_type == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_console_event(DWORD control_type) {
  const ConsoleStopHandler handler = g_handler.load();
  if (handler == nullptr || handler(control_type) == 0) return FALSE;
  if (ends_the_process(control_type)) Sleep(ENDING_EVENT_GRACE_MS);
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
