/*
 * The gateway program's command-line front end. run_program answers --list-devices by printing the
 * bus and address of each adapter that can be opened. Otherwise it starts the logger, prints the
 * banner and reads the arguments. With no positional argument it asks on the terminal for adapter,
 * role and ports; otherwise it builds the configuration from the arguments and picks the first
 * openable adapter when neither --bus nor --address was given. Both paths end in run, which shares
 * a stop flag with the stop handler and hands the configuration to the gateway service. Terminal
 * input and output go through Terminal; device scans, logging, stopping and the gateway itself go
 * through Services.
 */
#include "cli.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quorvel_platform/decimal.hpp"

namespace quorvel_gateway {
namespace {

using quorvel_api::DEFAULT_LOCAL_PORT;
using quorvel_api::DEFAULT_REMOTE_PORT;
using quorvel_api::GatewayConfig;
using quorvel_platform::parse_unsigned;
using usb_transport::AdapterInfo;

constexpr std::string_view NO_ADAPTER =
    "未找到支持的 USB 网卡 — 请插好网卡并用 Zadig 安装 WinUSB 驱动";
constexpr std::string_view NO_DRIVER = usb_transport::NO_OPENABLE_ADAPTER_TEXT;
constexpr std::string_view TOO_MANY_POSITIONAL =
    "too many positional arguments; expected role [local_port] [remote_port]";
constexpr std::string_view PRESS_ENTER = "按 Enter 键退出...";

// Exit statuses. A failed start is 1, never 0: scripts and service wrappers must see it.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
// Returned only by the listing mode, when no listed adapter can be opened (an empty list
// included); a failed scan there gives 1.
constexpr int EXIT_NO_ADAPTER = 2;

void out_line(Terminal& t, std::string_view line) {
  t.write_out(fmt::format("{}\n", line));
}
void err_line(Terminal& t, std::string_view line) {
  t.write_err(fmt::format("{}\n", line));
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// An empty or all-blank input gives an empty view; "  a\n" gives "a", its length taken from the
// last non-blank character.
std::string_view trim(std::string_view s) {
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

bool has_argument(std::span<const std::string> args, std::string_view wanted) {
  return std::ranges::find(args, wanted) != args.end();
}

// Each openable device is printed as "bus address" on a line of its own; devices that cannot be
// opened are skipped without a word.
int list_ready_devices(Terminal& t, const Services& services) {
  const auto devices = services.list_devices();
  if (!devices) {
    err_line(t, fmt::format("device scan failed: {}", usb_transport::to_string(devices.error())));
    return EXIT_FAILED;
  }
  bool printed = false;
  for (const AdapterInfo& device : *devices) {
    if (!services.can_open_device(device.bus, device.address)) continue;
    out_line(t, fmt::format("{} {}", device.bus, device.address));
    printed = true;
  }
  return printed ? EXIT_OK : EXIT_NO_ADAPTER;
}

void print_banner(Terminal& t, bool debug) {
  out_line(t, fmt::format("╔{}╗", repeat("═", 58)));
  out_line(t, fmt::format("║{}Quorvel Gateway Service (UDP 网关服务){}║", repeat(" ", 7),
                          repeat(" ", 13)));
  out_line(t,
           fmt::format("║{}本地 UDP <-> Quorvel <-> 远端 UDP{}║", repeat(" ", 2), repeat(" ", 23)));
  out_line(t, fmt::format("╚{}╝", repeat("═", 58)));
  if (debug) out_line(t, "  [DEBUG 模式 - 显示所有收发包详情]");
  out_line(t, "");
}

// A failed flush is reported on stderr and otherwise ignored, so a prompt is still answered.
void flush_stdout(Terminal& t) {
  if (auto flushed = t.flush_out(); !flushed)
    err_line(t, fmt::format("failed to write terminal output: {}", flushed.error()));
}

// A read error gives the default after a note on stderr. End of input (the inner optional empty)
// and a blank answer give the default silently. Any other answer is returned trimmed.
std::string prompt_line(Terminal& t, std::string_view default_text) {
  const auto line = t.read_line();
  if (!line) {
    err_line(t, fmt::format("failed to read terminal input: {}; using default", line.error()));
    return std::string(default_text);
  }
  const std::string_view answer = line->has_value() ? trim(**line) : std::string_view{};
  return std::string(answer.empty() ? default_text : answer);
}

// Anything that is not a number of at most 65535 gives the fallback, so "70000" or "abc" keep the
// default; zero is taken as given, unlike parse_port.
std::uint16_t port_from_answer(std::string_view answer, std::uint16_t fallback) {
  const auto value = parse_unsigned(answer);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return fallback;
  return static_cast<std::uint16_t>(*value);
}

void print_config(Terminal& t, const GatewayConfig& config) {
  out_line(t, "配置:");
  out_line(t, fmt::format("  角色: {}", config.role));
  // The device shows as chosen only when both bus and address are set; with one or none it reads
  // as automatic.
  if (config.bus && config.address)
    out_line(t, fmt::format("  设备: Bus {} Addr {}", *config.bus, *config.address));
  else
    out_line(t, "  设备: 自动选择");
  out_line(t, fmt::format("  本地 UDP 监听: 127.0.0.1:{}", config.local_port));
  out_line(t, fmt::format("  转发到本地应用: 127.0.0.1:{}", config.remote_port));
}

// The first adapter that can be opened, in list order.
std::expected<AdapterInfo, std::string> choose_adapter(const Services& services) {
  const auto devices = services.list_devices();
  if (!devices) return std::unexpected(usb_transport::to_string(devices.error()));
  // An empty list and a list with no openable device get different texts, so the user learns
  // whether the adapter or its driver is missing.
  if (devices->empty()) return std::unexpected(std::string(NO_ADAPTER));
  for (const AdapterInfo& device : *devices)
    if (services.can_open_device(device.bus, device.address)) return device;
  return std::unexpected(std::string(NO_DRIVER));
}

std::expected<GatewayConfig, std::string> command_line_mode(const CommandLine& line, Terminal& t,
                                                            const Services& services) {
  auto config = config_from_command_line(line);
  if (!config) return config;
  // Only when neither value was given is an adapter chosen; with just one of them the
  // configuration keeps that single value.
  if (!config->bus && !config->address) {
    const auto chosen = choose_adapter(services);
    if (!chosen) return std::unexpected(chosen.error());
    config->bus = chosen->bus;
    config->address = chosen->address;
  }
  print_config(t, *config);
  return config;
}

// The configuration, or the exit status of a failed set-up.
std::expected<GatewayConfig, int> interactive_mode(Terminal& t, const Services& services) {
  out_line(t, "用法: quorvel-gateway [role] [local_port] [remote_port]");
  out_line(t, "");
  out_line(t, "  role:        a (发起方) 或 b (响应方)");
  out_line(t, fmt::format("  local_port:  本地 UDP 监听端口 (默认 {})", DEFAULT_LOCAL_PORT));
  out_line(t, fmt::format("  remote_port: 转发到本地应用的端口 (默认 {})", DEFAULT_REMOTE_PORT));
  out_line(t, "");
  out_line(t, "交互模式启动...");
  out_line(t, "");

  // A failed scan, an empty list and a list with nothing openable each end the set-up with status
  // 1 before any question is asked.
  const auto listed = services.list_devices();
  if (!listed) {
    err_line(t,
             fmt::format("USB device scan failed: {}", usb_transport::to_string(listed.error())));
    return std::unexpected(EXIT_FAILED);
  }
  const std::vector<AdapterInfo>& devices = *listed;
  if (devices.empty()) {
    err_line(t, "错误: 未找到支持的 USB 网卡。");
    err_line(t, "  请检查: 1) 网卡已插好  2) 已用 Zadig 为网卡安装 WinUSB 驱动。");
    return std::unexpected(EXIT_FAILED);
  }
  out_line(t, "可用设备:");
  bool any_ready = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool ready = services.can_open_device(devices[i].bus, devices[i].address);
    any_ready = any_ready || ready;
    out_line(t, fmt::format("  [{}] Bus {} Addr {} {} - {}", i, devices[i].bus, devices[i].address,
                            ready ? "[WinUSB 就绪]" : "[需 Zadig 装驱动]", devices[i].product));
  }
  if (!any_ready) {
    err_line(t, "");
    err_line(t, "错误: 检测到网卡，但均未安装 WinUSB 驱动。");
    err_line(t, "  请用 Zadig 为上述设备安装 WinUSB 驱动后重新运行。");
    return std::unexpected(EXIT_FAILED);
  }

  t.write_out("\n选择设备 [0]: ");
  flush_stdout(t);
  // An answer that is not a number selects device 0, and a number past the end selects the last
  // one: with 3 devices, "9" gives device 2. The list is known to be non-empty here, so size() - 1
  // cannot wrap.
  const std::uint64_t index = parse_unsigned(prompt_line(t, "0")).value_or(0);
  const AdapterInfo& device = devices[std::min<std::uint64_t>(index, devices.size() - 1)];

  // Only the four role texts are taken: a typo must not silently make a second initiator.
  std::optional<std::string> role;
  // prompt_line answers "a" on a read error or at end of input, so the loop ends as initiator
  // instead of asking forever.
  while (!role) {
    t.write_out("角色 (a=发起方, b=响应方) [a]: ");
    flush_stdout(t);
    role = role_from_answer(prompt_line(t, "a"));
  }

  t.write_out(fmt::format("本地 UDP 监听端口 [{}]: ", DEFAULT_LOCAL_PORT));
  flush_stdout(t);
  const std::uint16_t local_port =
      port_from_answer(prompt_line(t, fmt::format("{}", DEFAULT_LOCAL_PORT)), DEFAULT_LOCAL_PORT);
  t.write_out(fmt::format("转发到本地应用端口 [{}]: ", DEFAULT_REMOTE_PORT));
  flush_stdout(t);
  const std::uint16_t remote_port =
      port_from_answer(prompt_line(t, fmt::format("{}", DEFAULT_REMOTE_PORT)), DEFAULT_REMOTE_PORT);

  // Starting from the defaults, every field not asked for, no_persist among them, keeps its
  // default value.
  GatewayConfig config = GatewayConfig::defaults();
  config.role = *role;
  config.bus = device.bus;
  config.address = device.address;
  config.local_port = local_port;
  config.remote_port = remote_port;
  out_line(t, "");
  print_config(t, config);
  return config;
}

int run(const GatewayConfig& config, Terminal& t, const Services& services) {
  // The flag is shared between the stop handler and the gateway; the stop handler is installed
  // before the service starts.
  auto running = std::make_shared<std::atomic<bool>>(true);
  services.install_stop(running);

  const std::string rule = repeat("═", 55);
  out_line(t, "");
  out_line(t, rule);
  out_line(t, "  网关服务已启动!");
  out_line(t, "");
  out_line(t, fmt::format("  外部程序发送数据到 UDP 127.0.0.1:{}", config.local_port));
  out_line(t, "  → 通过 Quorvel 转发到对端电脑");
  out_line(t, fmt::format("  → 对端转发到 UDP 127.0.0.1:{}", config.remote_port));
  out_line(t, "");
  out_line(t, "  按 Ctrl+C 停止服务");
  out_line(t, rule);
  out_line(t, "");

  const auto result = services.run_gateway(config, std::move(running));
  if (!result) err_line(t, fmt::format("网关错误: {}", result.error()));
  // The stopped line is printed whether the gateway ended cleanly or with an error.
  out_line(t, "网关已停止。");
  return result ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

// A non-number or a value over 65535 gets the "invalid" text; zero gets the range text, so "0" for
// local_port reads "local_port must be between 1 and 65535".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view name) {
  const auto value = parse_unsigned(text);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(
        fmt::format("invalid {} '{}'; expected a UDP port from 1 to 65535", name, text));
  if (*value == 0) return std::unexpected(fmt::format("{} must be between 1 and 65535", name));
  return static_cast<std::uint16_t>(*value);
}

// Only ASCII letters are lowered, so "A" and "Initiator" are taken; the answer is not trimmed
// here, because prompt_line has already trimmed it.
std::optional<std::string> role_from_answer(std::string_view answer) {
  std::string lower(answer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "a" || lower == "initiator") return "initiator";
  if (lower == "b" || lower == "responder") return "responder";
  return std::nullopt;
}

std::expected<CommandLine, std::string> read_command_line(std::span<const std::string> args) {
  CommandLine line;
  const auto read_byte =
      [&](std::size_t& i, std::string_view option,
          std::optional<std::uint8_t>& into) -> std::expected<void, std::string> {
    // The option is the last argument, so it has no value. Otherwise the next argument is taken as
    // the value even when it looks like an option: "--bus --debug" fails as an invalid value.
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} requires a value", option));
    const std::string& value = args[++i];
    const auto number = parse_unsigned(value);
    if (!number || *number > std::numeric_limits<std::uint8_t>::max())
      return std::unexpected(fmt::format("invalid {} value '{}'", option, value));
    into = static_cast<std::uint8_t>(*number);
    return {};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The debug flags are read from the raw arguments by start_and_run, so here they are only
    // skipped.
    if (arg == "-d" || arg == "--debug") continue;
    if (arg == "--bus") {
      if (auto read = read_byte(i, "--bus", line.bus); !read) return std::unexpected(read.error());
    } else if (arg == "--address") {
      if (auto read = read_byte(i, "--address", line.address); !read)
        return std::unexpected(read.error());
    } else if (arg == "--no-persist") {
      line.no_persist = true;
    } else {
      line.positional.push_back(arg);
    }
  }
  return line;
}

std::expected<GatewayConfig, std::string> config_from_command_line(const CommandLine& line) {
  const std::vector<std::string>& p = line.positional;
  // More than three positional arguments are refused before any of them is read.
  if (p.size() > 3) return std::unexpected(std::string(TOO_MANY_POSITIONAL));
  GatewayConfig config = GatewayConfig::defaults();
  // start_and_run never calls this without a positional argument, so the early return skips the
  // bus, address and no-persist copies only for direct callers.
  if (p.empty()) return config;
  // Role words must match in lower case here, unlike the interactive answer.
  if (p[0] == "a" || p[0] == "initiator")
    config.role = "initiator";
  else if (p[0] == "b" || p[0] == "responder")
    config.role = "responder";
  else
    return std::unexpected(
        fmt::format("invalid role '{}'; expected a/initiator or b/responder", p[0]));
  if (p.size() > 1) {
    const auto port = parse_port(p[1], "local_port");
    if (!port) return std::unexpected(port.error());
    config.local_port = *port;
  }
  if (p.size() > 2) {
    const auto port = parse_port(p[2], "remote_port");
    if (!port) return std::unexpected(port.error());
    config.remote_port = *port;
  }
  config.bus = line.bus;
  config.address = line.address;
  config.no_persist = line.no_persist;
  return config;
}

namespace {

// Everything after the listing mode; the exit status.
int start_and_run(std::span<const std::string> args, Terminal& terminal, const Services& services) {
  // Debug is taken from the raw arguments, so it holds even when the arguments fail to parse.
  const bool debug = has_argument(args, "-d") || has_argument(args, "--debug");
  services.start_logger(debug ? "debug" : "info");
  print_banner(terminal, debug);

  const auto line = read_command_line(args);
  // Interactive mode runs only when parsing succeeded with no positional argument, so "--bus 3"
  // alone asks for everything and ignores the bus.
  if (line && line->positional.empty()) {
    const auto chosen = interactive_mode(terminal, services);
    if (!chosen) return chosen.error();
    return run(*chosen, terminal, services);
  }
  // A parse error takes the same path as a bad configuration: the start-failed line and status 1.
  const auto config = line ? command_line_mode(*line, terminal, services)
                           : std::expected<GatewayConfig, std::string>(std::unexpect, line.error());
  if (!config) {
    err_line(terminal, fmt::format("启动失败: {}", config.error()));
    return EXIT_FAILED;
  }
  return run(*config, terminal, services);
}

}  // namespace

int run_program(std::span<const std::string> args, Terminal& terminal, const Services& services) {
  // The listing mode is chosen wherever the flag appears, before the logger and banner, and never
  // waits for Enter.
  if (has_argument(args, "--list-devices")) return list_ready_devices(terminal, services);
  const int status = start_and_run(args, terminal, services);
  // Without the wait, a double-clicked program's window would close before its error is read.
  if (status != EXIT_OK && services.console_closes_on_exit()) {
    terminal.write_out(PRESS_ENTER);
    flush_stdout(terminal);
    (void)terminal.read_line();
  }
  return status;
}

}  // namespace quorvel_gateway
