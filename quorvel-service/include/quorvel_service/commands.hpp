#pragma once
// The quorvel-service command line: install, uninstall, run, status and console, the usage
// text, and the exit statuses.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "quorvel_platform/os_error.hpp"
#include "quorvel_service/config.hpp"
#include "quorvel_service/service_log.hpp"
#include "quorvel_service/service_run.hpp"

namespace quorvel_service {

inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Quorvel 网关服务 - 通过 USB 网卡转发 UDP 数据";

// A failed service-manager call (shown as WINAPI_ERROR_TEXT), a file or folder, the
// configuration, the terminal logger, the engine (its own text), a program that others may
// replace, data they may change, or a refused start.
struct Winapi {
  quorvel_platform::OsError inner;
};
struct Config {
  ConfigError inner;
};
struct Log {
  ServiceLogError inner;
};
struct Gateway {
  std::string text;
};
// `install` from a place that users other than administrators can change (`changeable`: the
// program's folder, the program or its libusb-1.0.dll); `instead` is where it belongs.
struct UnsafeProgram {
  std::filesystem::path changeable;
  std::filesystem::path instead;
};
// `install` from a folder without the library the programs load from their own folder
// (`missing`: libusb-1.0.dll beside the program).
struct MissingLibrary {
  std::filesystem::path missing;
  std::filesystem::path instead;
};
// `install` with a data folder that is a link or could not be moved aside, a folder above it
// that others can change, a config.json that someone else may have written, or a folder it
// names that others can change or that is a link.
struct UnsafeData {
  quorvel_platform::PlaceFault fault;
};
// A start that check_start refused (`console`): its text.
struct Refused {
  std::string text;
};
using CommandError = std::variant<Winapi, Io, Config, Log, Gateway, UnsafeProgram, MissingLibrary,
                                  UnsafeData, Refused>;
std::string to_string(const CommandError& e);

// The usage, each line ended by a line feed.
std::string usage_text();

// One part of a Windows command line, quoted when empty or holding a blank, tab, line feed,
// vertical tab or quotation mark (backslashes before a quote doubled, the quote escaped).
std::string quote_argument(std::string_view part);
// What the service manager runs: the program's quoted path, a blank and `run`.
std::string service_command_line(const std::filesystem::path& program);

// Carries out the command in args[1] and returns the exit status. Prints to standard output
// and standard error.
int run_program(std::span<const std::string> args, const Engine& engine);

// The engine the program runs.
Engine gateway_engine();

}  // namespace quorvel_service

template <>
struct fmt::formatter<quorvel_service::CommandError> : fmt::formatter<std::string> {
  auto format(const quorvel_service::CommandError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_service::to_string(e), ctx);
  }
};
