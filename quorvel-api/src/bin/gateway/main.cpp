// quorvel-gateway: the console program over the real terminal, adapters, Ctrl+C and engine.
#include <string>
#include <vector>

#include "cli.hpp"
#include "console_log.hpp"
#include "devices.hpp"
#include "quorvel_platform/console.hpp"
#include "quorvel_service/commands.hpp"
#include "quorvel_service/ctrl_c.hpp"
#include "terminal.hpp"

int main(int argc, char** argv) {
  quorvel_platform::enable_utf8_console();
  quorvel_platform::set_binary_stdio();
  const std::vector<std::string> args(argv + 1, argv + argc);

  quorvel_gateway::StdioTerminal terminal;
  const quorvel_gateway::Services services{
      .list_devices = quorvel_gateway::list_devices,
      .can_open_device = quorvel_gateway::can_open_device,
      .start_logger = quorvel_gateway::install_console_logger,
      .install_stop =
          [](std::shared_ptr<std::atomic<bool>> running) {
            quorvel_service::install_ctrl_c_handler(std::move(running),
                                                    quorvel_service::CTRL_C_POLL_INTERVAL);
          },
      .run_gateway = quorvel_service::gateway_engine(),
  };
  return quorvel_gateway::run_program(args, terminal, services);
}
