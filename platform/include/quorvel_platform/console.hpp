#pragma once
// The console the programs print to.

namespace quorvel_platform {

// Makes the console show the programs' UTF-8 output as UTF-8 (Windows consoles start in
// the OEM code page) while the program runs; the code page it had comes back when the program
// exits normally. Terminals elsewhere already do.
void enable_utf8_console();

// Standard output and error pass line feeds through unchanged (Windows would otherwise turn
// each into CR LF), so that redirected output holds exactly the bytes written.
void set_binary_stdio();

enum class StdStream { Input, Output, Error };

// True when the stream is a console (a terminal elsewhere), not a file, pipe or null device.
bool is_console(StdStream stream);

// Switches the console's mouse selection (QuickEdit) off while the program runs, when standard
// input is a console: a selection blocks every write to the console until it ends. The mode
// the console had comes back when the program exits normally. Elsewhere nothing to do.
void disable_quick_edit();

// True when the console window closes as this program ends (no other process shares it, as
// after a double click) and standard input is that console, so the operator could answer.
// Never on the POSIX stand-in: a terminal outlives its programs.
bool console_closes_on_exit();

}  // namespace quorvel_platform
