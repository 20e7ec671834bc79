#include "quorvel_platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel_platform {
namespace {

HANDLE std_handle(StdStream stream) {
  return GetStdHandle(stream == StdStream::Input    ? STD_INPUT_HANDLE
                      : stream == StdStream::Output ? STD_OUTPUT_HANDLE
                                                    : STD_ERROR_HANDLE);
}

DWORD g_input_mode = 0;

// With the extended flags, so that QuickEdit and insert mode return to what they were.
void restore_input_mode() {
  (void)SetConsoleMode(std_handle(StdStream::Input), g_input_mode | ENABLE_EXTENDED_FLAGS);
}

UINT g_output_code_page = 0;

void restore_output_code_page() {
  // Output still buffered would reach the console after the switch, in the wrong code page.
  (void)std::fflush(nullptr);
  (void)SetConsoleOutputCP(g_output_code_page);
}

}  // namespace

// Without a console (output redirected) there is nothing to switch; the call then fails
// harmlessly. The code page belongs to the console, not to us: the shell or batch file that
// started the program goes on in it afterwards.
void enable_utf8_console() {
  g_output_code_page = GetConsoleOutputCP();
  if (g_output_code_page == 0 || g_output_code_page == CP_UTF8) return;
  if (SetConsoleOutputCP(CP_UTF8) != 0) (void)std::atexit(restore_output_code_page);
}

void set_binary_stdio() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

// GetConsoleMode succeeds only on a console handle.
bool is_console(StdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(std_handle(stream), &mode) != 0;
}

void disable_quick_edit() {
  const HANDLE input = std_handle(StdStream::Input);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode) == 0) return;
  // The console's other processes (the shell that started us) keep their setting afterwards.
  g_input_mode = mode;
  if (SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE}) != 0)
    (void)std::atexit(restore_input_mode);
}

bool console_closes_on_exit() {
  if (!is_console(StdStream::Input)) return false;
  DWORD processes[2] = {};
  return GetConsoleProcessList(processes, 2) == 1;
}

}  // namespace quorvel_platform
