#pragma once
// The console program's logger: every target's records on standard error, one line each with
// the UTC time stamp, the level and the target in brackets before the message.
//
// QUORVEL_LOG sets the filter: comma-separated directives, each a level ("debug") for every
// target or TARGET=LEVEL for a target and the targets below it ("quorvel_transport=trace");
// the longest matching target wins. QUORVEL_LOG_STYLE is "auto" (colour on a terminal, the
// default), "always" or "never".
//
// The lines reach standard error through a writer thread of their own, so a console that
// does not take them never holds up the engine: what does not fit in the queue meanwhile is
// dropped, and counted in one Warn line once output flows again.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace quorvel_gateway {

inline constexpr std::string_view LOG_FILTER_VAR = "QUORVEL_LOG";
inline constexpr std::string_view LOG_STYLE_VAR = "QUORVEL_LOG_STYLE";
// The target of the dropped-lines line.
inline constexpr std::string_view LOG_REPORT_TARGET = "quorvel_gateway";
// How long the program waits at its end, and before its own error lines, for queued lines.
inline constexpr std::chrono::seconds LOG_DRAIN_WAIT{2};

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // Directives that name no known level are ignored.
  static LogFilter parse(std::string_view text, spdlog::level::level_enum default_level);
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Colour mode of QUORVEL_LOG_STYLE's value; anything unknown (or unset) is automatic.
spdlog::color_mode parse_log_style(const char* value);

// "[2024-05-01T12:34:56Z INFO  quorvel_api::gateway] message"; the level is the colour range.
std::unique_ptr<spdlog::formatter> make_console_formatter();

// Installs the logger with the filter from QUORVEL_LOG, else `default_filter`.
void install_console_logger(std::string_view default_filter);

// Waits, at most LOG_DRAIN_WAIT, until the lines logged so far have been written.
void drain_console_logger();
// Drains, then stops the logger's writer; for the program's end.
void close_console_logger();

}  // namespace quorvel_gateway
