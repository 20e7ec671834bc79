/*
 * Builds the console logger: a filter read from the environment sets the levels of the known
 * targets, and each record is laid out as one line and handed to a queued sink that writes to
 * standard error from its own thread. LogFilter::parse turns the filter text into a default level
 * plus target directives, and level_for picks the longest covering directive for a target.
 * install_console_logger must run before drain_console_logger or close_console_logger can do
 * anything; until then the shared sink pointer is empty and both return at once.
 */
#include "console_log.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#ifdef _WIN32
#include <spdlog/sinks/ansicolor_sink.h>
#endif

#include "quorvel_platform/console.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/queued_sink.hpp"

namespace quorvel_gateway {
namespace {

// Every target of the system, created up front so that per-target levels reach them.
constexpr std::array<std::string_view, 11> KNOWN_TARGETS{
    "usb_transport::device",
    "rtl8152b",
    "rtl8152b::mac",
    "rtl8152b::phy",
    "ax88772c",
    "ax88772c::mac",
    "ax88772c::phy",
    "quorvel_transport::session",
    "quorvel_transport::persist",
    "quorvel_api",
    "quorvel_api::gateway",
};

// Strips only spaces and tabs; text made only of them becomes empty, which parse_level then
// rejects.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr std::array<Name, 6> NAMES{{{"off", spdlog::level::off},
                                              {"error", spdlog::level::err},
                                              {"warn", spdlog::level::warn},
                                              {"info", spdlog::level::info},
                                              {"debug", spdlog::level::debug},
                                              {"trace", spdlog::level::trace}}};
  // ASCII lowering, so "DEBUG" and "Debug" both match "debug"; anything outside the six names
  // returns false and leaves `out` untouched.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& n : NAMES) {
    if (lower == n.name) {
      out = n.level;
      return true;
    }
  }
  return false;
}

// "quorvel_api" covers "quorvel_api" and "quorvel_api::gateway", not "quorvel_apix".
bool covers(std::string_view directive, std::string_view target) {
  // The prefix must end at the target's end or at a "::" boundary, which is what keeps
  // "quorvel_api" from covering "quorvel_apix".
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Holds no state, so clone can return a fresh instance.
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    // Sub-second precision is dropped; days are counted from the clock's epoch, so the date and
    // time come out in UTC.
    const auto second = floor<seconds>(msg.time);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss time_of_day(second - day);
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), time_of_day.hours().count(),
                   time_of_day.minutes().count(), time_of_day.seconds().count());
    const std::string_view level = quorvel_platform::log::level_name(msg.level);
    // spdlog colours only the bytes between these two offsets, so the colour covers the padded
    // level and not the target or message.
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    if (level.size() < 5) dest.push_back(' ');  // "INFO " and "WARN " keep the columns
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.append(std::string_view("] "));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ConsoleFormatter>();
  }
};

spdlog::sink_ptr make_stderr_sink(spdlog::color_mode mode) {
#ifdef _WIN32
  // The console sink colours through WriteConsoleA, which fails on a file or pipe: every line
  // would be lost there. Colours asked for anyway go out as ANSI sequences.
  if (mode == spdlog::color_mode::always &&
      !quorvel_platform::is_console(quorvel_platform::StdStream::Error))
    return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
#endif
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

// Shared by install, drain and close; it stays null until install_console_logger runs.
std::shared_ptr<quorvel_platform::log::QueuedSink> g_console_sink;

}  // namespace

// Each comma-separated piece is trimmed; for example "warn, quorvel_api=debug, bogus" gives
// default warn, one target quorvel_api at debug, and ignores "bogus".
LogFilter LogFilter::parse(std::string_view text, spdlog::level::level_enum default_level) {
  LogFilter filter;
  filter.default_level = default_level;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    // When no comma is left, this piece is the last one and the loop ends.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    spdlog::level::level_enum level{};
    const auto equals = directive.find('=');
    // A bare level replaces the default, so with "info,debug" the later one wins.
    if (equals == std::string_view::npos) {
      if (parse_level(directive, level)) filter.default_level = level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    // An empty target or an unknown level after "=" drops the whole directive.
    if (!target.empty() && parse_level(trim(directive.substr(equals + 1)), level))
      filter.targets.emplace_back(std::string(target), level);
  }
  return filter;
}

// With quorvel_api=debug and quorvel_api::gateway=trace, "quorvel_api::gateway" gets trace,
// "quorvel_api" gets debug, and "rtl8152b" keeps the default.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = default_level;
  std::size_t best = 0;
  for (const auto& [name, directive_level] : targets) {
    // A later directive of the same length overrides an earlier one.
    if (covers(name, target) && name.size() >= best) {
      // Only covering directives compete, so the result falls back to default_level when none
      // covers the target.
      best = name.size();
      level = directive_level;
    }
  }
  return level;
}

// Matching is exact and case-sensitive, so "Always" counts as automatic.
spdlog::color_mode parse_log_style(const char* value) {
  const std::string_view style = value == nullptr ? "" : value;
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

std::unique_ptr<spdlog::formatter> make_console_formatter() {
  return std::make_unique<ConsoleFormatter>();
}

void install_console_logger(std::string_view default_filter) {
  // An unparseable default_filter leaves the fallback at info.
  spdlog::level::level_enum fallback = spdlog::level::info;
  (void)parse_level(default_filter, fallback);
  const char* configured = std::getenv(std::string(LOG_FILTER_VAR).c_str());
  // Once the variable is set, its directives decide; `fallback` applies only when it names no bare
  // level.
  const LogFilter filter =
      configured != nullptr ? LogFilter::parse(configured, fallback) : LogFilter{fallback, {}};

  auto output = make_stderr_sink(parse_log_style(std::getenv(std::string(LOG_STYLE_VAR).c_str())));
  output->set_formatter(make_console_formatter());
  // The sink passes everything; the logger levels set below do the filtering.
  output->set_level(spdlog::level::trace);
  // The engine logs from its own thread, which must never wait for the console.
  g_console_sink = std::make_shared<quorvel_platform::log::QueuedSink>(
      std::move(output), std::string(LOG_REPORT_TARGET));
  g_console_sink->set_level(spdlog::level::trace);
  quorvel_platform::log::sinks()->add_sink(g_console_sink);

  // Covers loggers beyond KNOWN_TARGETS; the loop then gives each known target its own level.
  quorvel_platform::log::set_level(filter.default_level);
  for (const std::string_view name : KNOWN_TARGETS)
    quorvel_platform::log::target(std::string(name))->set_level(filter.level_for(name));
}

void drain_console_logger() {
  // The drain's result is ignored, so a console that does not take the lines delays the caller by
  // at most LOG_DRAIN_WAIT.
  if (g_console_sink) (void)g_console_sink->drain(LOG_DRAIN_WAIT);
}

void close_console_logger() {
  if (g_console_sink) (void)g_console_sink->close(LOG_DRAIN_WAIT);
}

}  // namespace quorvel_gateway
