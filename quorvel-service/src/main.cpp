#include <string>
#include <vector>

#include "quorvel_platform/console.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_service/commands.hpp"

int main(int argc, char** argv) {
  quorvel_platform::restrict_library_search();
  quorvel_platform::enable_utf8_console();
  const std::vector<std::string> args(argv, argv + argc);
  return quorvel_service::run_program(args, quorvel_service::gateway_engine());
}
