#pragma once
// The service's log output: gateway.log in service mode, the terminal in console mode, both
// at Info with lines "hh:mm:ss [LEVEL] message" in UTC.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_service {

// A log file of at least this size is rotated when it is opened.
inline constexpr std::uint64_t LOG_ROTATE_BYTES = 10485760;
inline constexpr unsigned LOG_BACKUPS = 5;

struct Io {
  quorvel_platform::OsError inner;
};
struct LoggerAlreadySet {};
using ServiceLogError = std::variant<Io, LoggerAlreadySet>;
std::string to_string(const ServiceLogError& e);

// Backup n of a log file: its path with ".n" appended (".1" the newest). Touches no file.
std::filesystem::path rotated_log_path(const std::filesystem::path& log, unsigned n);

// What prepare_log_file leaves to be said once the log is open: the error of a rotation that
// failed, after which the file is appended to as it is.
struct PreparedLog {
  std::optional<quorvel_platform::OsError> rotation_failure;
};

// Creates the log's folder and, when the file has reached LOG_ROTATE_BYTES, shifts it into
// the backups (the oldest dropped). A failed rotation stops where it is (steps done stay
// done) and is reported, not returned as an error: another program reading the log must not
// keep the service from starting.
std::expected<PreparedLog, ServiceLogError> prepare_log_file(const std::filesystem::path& path);

// prepare_log_file, then opens the file for appending and installs it as the process's log
// output, whose first line is then the warning about a failed rotation. Only one log output
// may be installed per process.
std::expected<void, ServiceLogError> init_service_logging(const std::filesystem::path& path);

// Installs the terminal as the process's log output: errors to standard error, the rest to
// standard output, the level coloured on a colour terminal unless NO_COLOR is set. The lines
// go out from a writer thread of their own, so a terminal that does not take them never
// holds up the engine; lines that do not fit in its queue meanwhile are dropped and counted
// in one Warn line once output flows again.
std::expected<void, ServiceLogError> init_console_logging();

// How long close_console_logging waits for the lines still queued.
inline constexpr std::chrono::seconds CONSOLE_LOG_CLOSE_WAIT{2};
// Writes what the terminal logger still holds (within CONSOLE_LOG_CLOSE_WAIT) and stops it;
// nothing when it was never installed.
void close_console_logging();

// The line layout of both outputs; marks the level name as the colour range.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// One sink sending records at Error and above to `err` and the rest to `out`, at level Info,
// both in the line layout.
spdlog::sink_ptr make_terminal_sink(spdlog::sink_ptr out, spdlog::sink_ptr err);

}  // namespace quorvel_service

template <>
struct fmt::formatter<quorvel_service::ServiceLogError> : fmt::formatter<std::string> {
  auto format(const quorvel_service::ServiceLogError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_service::to_string(e), ctx);
  }
};
