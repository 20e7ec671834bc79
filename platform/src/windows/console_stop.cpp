#include <windows.h>

#include <atomic>

#include "quorvel_platform/console_stop.hpp"

namespace quorvel_platform {
namespace {

std::atomic<ConsoleStopHandler> g_handler{nullptr};
std::atomic<bool> g_registered{false};

BOOL WINAPI on_console_event(DWORD control_type) {
  const ConsoleStopHandler handler = g_handler.load();
  return handler != nullptr && handler(control_type) != 0 ? TRUE : FALSE;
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
