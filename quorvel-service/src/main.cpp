#include <cstdio>
#include <string>
#include <vector>

#include "quorvel_platform/console.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_service/commands.hpp"

int main(int argc, char** argv) {
  // Without it a DLL could still come from the current folder or PATH: better not to run.
  if (auto restricted = quorvel_platform::restrict_library_search(); !restricted) {
    std::fprintf(stderr,
                 "quorvel-service failed: cannot limit DLL loading to the program's folder and "
                 "System32: %s\n",
                 quorvel_platform::to_string(restricted.error()).c_str());
    return 1;
  }
  quorvel_platform::enable_utf8_console();
  const std::vector<std::string> args(argv, argv + argc);
  return quorvel_service::run_program(args, quorvel_service::gateway_engine());
}
