#pragma once
// The console the programs print to.

namespace quorvel_platform {

// Makes the console show the programs' UTF-8 output as UTF-8 (Windows consoles start in
// the OEM code page); terminals elsewhere already do.
void enable_utf8_console();

// Standard output and error pass line feeds through unchanged (Windows would otherwise turn
// each into CR LF), so that redirected output holds exactly the bytes written.
void set_binary_stdio();

}  // namespace quorvel_platform
