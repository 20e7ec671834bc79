#pragma once
// The console program quorvel-gateway without its process: command line, listing mode,
// interactive prompts, banners and exit statuses, over a Terminal and injected services so
// that every branch runs in tests.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_api/config.hpp"
#include "terminal.hpp"
#include "usb_transport/device.hpp"
#include "usb_transport/error.hpp"

namespace quorvel_gateway {

// What the program calls outside itself; main() wires the real ones.
struct Services {
  std::function<
      std::expected<std::vector<usb_transport::AdapterInfo>, usb_transport::DeviceError>()>
      list_devices;
  std::function<bool(std::uint8_t bus, std::uint8_t address)> can_open_device;
  // Starts the console logger with "info" or "debug" unless the environment says otherwise.
  std::function<void(std::string_view default_filter)> start_logger;
  // The Ctrl+C stop, given its own reference to `running`.
  std::function<void(std::shared_ptr<std::atomic<bool>> running)> install_stop;
  // The engine; its error's display text on failure.
  std::function<std::expected<void, std::string>(const quorvel_api::GatewayConfig& config,
                                                 std::shared_ptr<std::atomic<bool>> running)>
      run_gateway;
  // True when the console window closes as the program ends (a double-clicked program); a
  // failed start then waits for Enter, so that the operator can read why.
  std::function<bool()> console_closes_on_exit;
};

// The whole program; `args` excludes the program name. Returns the exit status.
int run_program(std::span<const std::string> args, Terminal& terminal, const Services& services);

// The options read from the command line, and the positional arguments in their order.
struct CommandLine {
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  bool no_persist = false;
  std::vector<std::string> positional;
};
std::expected<CommandLine, std::string> read_command_line(std::span<const std::string> args);

// The configuration that the positional arguments and options give, before the adapter choice.
std::expected<quorvel_api::GatewayConfig, std::string> config_from_command_line(
    const CommandLine& line);

// A port from the command line; `name` is "local_port" or "remote_port".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view name);

// An interactive role answer, any case: "a"/"initiator" or "b"/"responder"; none otherwise.
std::optional<std::string> role_from_answer(std::string_view answer);

}  // namespace quorvel_gateway
