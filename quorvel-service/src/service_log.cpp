/*
 * Sets up the service's logging, either to a file or to the terminal, both formatted as "HH:MM:SS
 * [level] message". Before the file is opened, prepare_log_file rotates it into numbered backups
 * once it has reached LOG_ROTATE_BYTES; a failed rotation is not fatal and is logged as a warning
 * once the file sink is installed. The terminal path routes error and critical records to stderr
 * and all others to stdout, behind a QueuedSink. A process-wide flag lets only the first
 * successful install add a sink.
 */
#include "quorvel_service/service_log.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "quorvel_platform/data_dir.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/queued_sink.hpp"
#include "quorvel_platform/shared_file.hpp"

namespace quorvel_service {
namespace fs = std::filesystem;

namespace {

std::unexpected<ServiceLogError> io_failure(const std::error_code& code) {
  return std::unexpected(ServiceLogError{Io{quorvel_platform::os_error(code)}});
}

// The time of day is taken from the system clock's day boundary, which is UTC, and truncated to
// whole seconds, so 13:05:09.7 prints as "13:05:09".
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto second = floor<seconds>(msg.time);
    const hh_mm_ss time_of_day(second - floor<days>(second));
    fmt::format_to(std::back_inserter(dest), "{:02}:{:02}:{:02} [", time_of_day.hours().count(),
                   time_of_day.minutes().count(), time_of_day.seconds().count());
    const std::string_view level = quorvel_platform::log::level_name(msg.level);
    // Marks only the level name as the colour range, so colour sinks tint that word and nothing
    // else.
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.append(std::string_view("] "));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  // The formatter holds no state, so a fresh instance is an exact copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Writes each record whole, straight through to the system, so a line is never held back
// in a buffer when the service ends abruptly; write failures are dropped.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(quorvel_platform::SharedFile file) : file_(std::move(file)) {
    set_formatter_(make_line_formatter());
    set_level(spdlog::level::info);
  }

 protected:
  // Formats into a per-call buffer under base_sink's mutex and hands the whole line over in one
  // append call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)file_.append(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  quorvel_platform::SharedFile file_;
};

// Routes error and higher to err_ and every lower level to out_; the two wrapped sinks do their
// own locking.
class TerminalSink final : public spdlog::sinks::sink {
 public:
  TerminalSink(spdlog::sink_ptr out, spdlog::sink_ptr err)
      : out_(std::move(out)), err_(std::move(err)) {
    set_level(spdlog::level::info);
    set_formatter(make_line_formatter());
  }
  void log(const spdlog::details::log_msg& msg) override {
    (msg.level >= spdlog::level::err ? err_ : out_)->log(msg);
  }
  void flush() override {
    out_->flush();
    err_->flush();
  }
  void set_pattern(const std::string& pattern) override {
    out_->set_pattern(pattern);
    err_->set_pattern(pattern);
  }
  // out_ receives a clone and err_ the original, so each wrapped sink owns a separate formatter.
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    out_->set_formatter(formatter->clone());
    err_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr out_;
  spdlog::sink_ptr err_;
};

// Set by the first successful install and never cleared, so a later init fails with
// LoggerAlreadySet, even after close_console_logging.
std::atomic<bool> g_installed{false};
// Kept so close_console_logging can drain and stop the queue that init_console_logging installed.
std::shared_ptr<quorvel_platform::log::QueuedSink> g_terminal;

std::expected<void, ServiceLogError> install(spdlog::sink_ptr sink) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true))
    return std::unexpected(ServiceLogError{LoggerAlreadySet{}});
  quorvel_platform::log::set_level(spdlog::level::info);
  quorvel_platform::log::sinks()->add_sink(std::move(sink));
  return {};
}

// A file that cannot be queried counts as absent.
bool backup_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a link count as present, even one whose target is missing.
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

// The error of the step that failed, if one did.
std::optional<quorvel_platform::OsError> rotate(const fs::path& path) {
  std::error_code ec;
  // With LOG_BACKUPS at 3, gateway.log.3 is removed, then .2 becomes .3, .1 becomes .2 and
  // gateway.log becomes .1; the first failing step stops the rotation and its error is returned.
  if (const auto oldest = rotated_log_path(path, LOG_BACKUPS); backup_exists(oldest)) {
    fs::remove(oldest, ec);
    if (ec) return quorvel_platform::os_error(ec);
  }
  for (unsigned n = LOG_BACKUPS - 1; n >= 1; --n) {
    const auto backup = rotated_log_path(path, n);
    if (!backup_exists(backup)) continue;
    fs::rename(backup, rotated_log_path(path, n + 1), ec);
    if (ec) return quorvel_platform::os_error(ec);
  }
  fs::rename(path, rotated_log_path(path, 1), ec);
  if (ec) return quorvel_platform::os_error(ec);
  return std::nullopt;
}

}  // namespace

std::string to_string(const ServiceLogError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>)
          return quorvel_platform::to_string(v.inner);
        else
          return "attempted to set a logger after the logging system was already initialized";
      },
      e);
}

// Appends ".n" to the full name, so "gateway.log" with n 2 gives "gateway.log.2".
fs::path rotated_log_path(const fs::path& log, unsigned n) {
  fs::path backup = log;
  backup += fmt::format(".{}", n);
  return backup;
}

// A status error counts as no file, but a file_size error fails the call; a failed rotation is
// returned inside PreparedLog instead of failing.
std::expected<PreparedLog, ServiceLogError> prepare_log_file(const fs::path& path) {
  if (path.has_parent_path()) {
    // The service renames and deletes files here: a folder it creates admits no other writer.
    if (auto made = quorvel_platform::create_service_dirs(path.parent_path()); !made)
      return std::unexpected(ServiceLogError{Io{made.error()}});
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return PreparedLog{};
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return io_failure(ec);
  // A reader that shares the file without delete rights (Get-Content -Wait) makes the rename
  // fail on Windows.
  if (size >= LOG_ROTATE_BYTES) return PreparedLog{rotate(path)};
  return PreparedLog{};
}

std::expected<void, ServiceLogError> init_service_logging(const fs::path& path) {
  auto prepared = prepare_log_file(path);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto file = quorvel_platform::SharedFile::open_append(path);
  if (!file) return std::unexpected(ServiceLogError{Io{file.error()}});
  // The sink is installed before the rotation warning below, so that warning lands in the file
  // just opened.
  if (auto installed = install(std::make_shared<LogFileSink>(std::move(*file))); !installed)
    return installed;
  if (prepared->rotation_failure) {
    quorvel_platform::log::target("quorvel_service")
        ->warn("Failed to rotate service log: {}; appending to it",
               quorvel_platform::to_string(*prepared->rotation_failure));
  }
  return {};
}

std::expected<void, ServiceLogError> init_console_logging() {
  // A set but empty NO_COLOR leaves colour on automatic.
  const char* no_color = std::getenv("NO_COLOR");
  const auto mode = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never
                                                             : spdlog::color_mode::automatic;
  auto terminal = make_terminal_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode),
                                     std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
  // The engine logs from its own thread, which must never wait for the terminal.
  auto queued =
      std::make_shared<quorvel_platform::log::QueuedSink>(std::move(terminal), "quorvel_service");
  queued->set_level(spdlog::level::info);
  if (auto installed = install(queued); !installed) {
    (void)queued->close(std::chrono::milliseconds(0));
    return installed;
  }
  g_terminal = std::move(queued);
  return {};
}

void close_console_logging() {
  if (g_terminal) (void)g_terminal->close(CONSOLE_LOG_CLOSE_WAIT);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<LineFormatter>();
}

spdlog::sink_ptr make_terminal_sink(spdlog::sink_ptr out, spdlog::sink_ptr err) {
  return std::make_shared<TerminalSink>(std::move(out), std::move(err));
}

}  // namespace quorvel_service
