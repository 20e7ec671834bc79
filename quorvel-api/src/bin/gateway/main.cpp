// quorvel-gateway: the console program over the real terminal, adapters, Ctrl+C and engine.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "console_log.hpp"
#include "devices.hpp"
#include "quorvel_platform/console.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_service/commands.hpp"
#include "quorvel_service/ctrl_c.hpp"
#include "terminal.hpp"

namespace {

// The program's own error lines follow the log lines queued before them on standard error.
class ProgramTerminal final : public quorvel_gateway::Terminal {
 public:
  void write_out(std::string_view text) override { stdio_.write_out(text); }
  void write_err(std::string_view text) override {
    quorvel_gateway::drain_console_logger();
    stdio_.write_err(text);
  }
  std::expected<void, std::string> flush_out() override { return stdio_.flush_out(); }
  std::expected<std::optional<std::string>, std::string> read_line() override {
    return stdio_.read_line();
  }

 private:
  quorvel_gateway::StdioTerminal stdio_;
};

}  // namespace

int main(int argc, char** argv) {
  // Without it a DLL could still come from the current folder or PATH: better not to run.
  if (auto restricted = quorvel_platform::restrict_library_search(); !restricted) {
    std::fprintf(stderr,
                 "quorvel-gateway: cannot limit DLL loading to the program's folder and System32: "
                 "%s\n",
                 quorvel_platform::to_string(restricted.error()).c_str());
    return 1;
  }
  quorvel_platform::enable_utf8_console();
  quorvel_platform::set_binary_stdio();
  quorvel_platform::disable_quick_edit();
  const std::vector<std::string> args(argv + 1, argv + argc);

  ProgramTerminal terminal;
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
      .console_closes_on_exit = quorvel_platform::console_closes_on_exit,
  };
  const int status = quorvel_gateway::run_program(args, terminal, services);
  quorvel_gateway::close_console_logger();
  return status;
}
