#pragma once
// The console the programs print to.

namespace quorvel_platform {

// Makes the console show the programs' UTF-8 output as UTF-8 (Windows consoles start in
// the OEM code page); terminals elsewhere already do.
void enable_utf8_console();

}  // namespace quorvel_platform
