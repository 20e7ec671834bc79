/*
 * Writes the gateway's diagnostics as one JSON object per line to a metrics file.
 * open_metrics_file picks the file under the log directory, or in the working directory when that
 * fails, rotates it once it reaches METRICS_ROTATE_BYTES and opens it for appending. MetricsWriter
 * then stamps each periodic or event record with metrics_timestamp and appends it through
 * write_line. A failed append leaves the writer without a file, and every later write does
 * nothing.
 */
#include "quorvel_api/metrics.hpp"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "quorvel_json/json.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/utf8_path.hpp"

namespace quorvel_api {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> gateway_log() {
  return quorvel_platform::log::target("quorvel_api::gateway");
}

// Paths in log lines: the platform's form, in UTF-8 like every other log text.
std::string display(const fs::path& p) {
  return quorvel_platform::path_to_utf8(p);
}

// fmt writes inf and nan as such, which would make the line invalid JSON.
double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

// False on any error fs::status reports, so an entry that cannot be examined is treated as absent
// and remove_if_present leaves it alone.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

std::expected<void, quorvel_platform::OsError> remove_if_present(const fs::path& p) {
  if (!metadata_readable(p)) return {};
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return std::unexpected(quorvel_platform::os_error(ec));
  return {};
}

std::expected<void, quorvel_platform::OsError> rename_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(quorvel_platform::os_error(ec));
  return {};
}

}  // namespace

// Gives the time of day only: whole days since the clock's epoch are dropped, and any time before
// the epoch gives all zeros. For example, 90061.5 s gives day = 90061 % 86400 = 3661, which
// formats as 01:01:01.500.
std::string metrics_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return "00:00:00.000";
  const auto secs = duration_cast<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const auto day = secs.count() % 86400;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", day / 3600, day / 60 % 60, day % 60, millis);
}

// Appends the number to the whole file name rather than replacing its extension: a path m.log with
// n = 2 gives m.log.2.
fs::path rotated_metrics_path(const fs::path& path, unsigned n) {
  fs::path backup = path;
  backup += fmt::format(".{}", n);
  return backup;
}

// Does nothing when the file is absent or below METRICS_ROTATE_BYTES. Any failing step returns its
// error at once, which can leave the rotation part done.
std::expected<void, quorvel_platform::OsError> rotate_metrics_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(quorvel_platform::os_error(ec));
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(quorvel_platform::os_error(ec));
  if (size < METRICS_ROTATE_BYTES) return {};

  // Works top down, so each backup moves up before the one below takes its name. With
  // METRICS_BACKUPS = 3, .3 is deleted, .2 becomes .3 after any leftover .3 is cleared, .1 becomes
  // .2, and the current file then becomes .1; a missing number is skipped.
  for (unsigned n = METRICS_BACKUPS; n >= 1; --n) {
    const fs::path backup = rotated_metrics_path(path, n);
    if (!metadata_readable(backup)) continue;
    if (n == METRICS_BACKUPS) {
      if (auto r = remove_if_present(backup); !r) return r;
      continue;
    }
    const fs::path next = rotated_metrics_path(path, n + 1);
    if (auto r = remove_if_present(next); !r) return r;
    if (auto r = rename_to(backup, next); !r) return r;
  }
  const fs::path first = rotated_metrics_path(path, 1);
  if (auto r = remove_if_present(first); !r) return r;
  return rename_to(path, first);
}

MetricsWriter::MetricsWriter(std::optional<quorvel_platform::SharedFile> file, fs::path path,
                             WallClock clock)
    : file_(std::move(file)), path_(std::move(path)), clock_(std::move(clock)) {}

// The format string fixes the key order. Non-finite rates and RTT are written as 0 so the line
// stays valid JSON, and recv_gaps is written as 1 or 0.
void MetricsWriter::write_periodic(std::uint64_t tx_packets, std::uint64_t rx_packets,
                                   std::uint64_t tx_bytes, std::uint64_t rx_bytes, double tx_mbps,
                                   double rx_mbps, const LinkStats& s, std::string_view status,
                                   std::size_t reassembly_bufs) {
  if (!file_) return;
  const std::string line = fmt::format(
      "{{\"ts\":\"{}\",\"type\":\"periodic\",\"metrics_version\":{},\"tx_packets\":{},"
      "\"rx_packets\":{},\"tx_bytes\":{},\"rx_bytes\":{},\"tx_mbps\":{:.2f},\"rx_mbps\":{:.2f},"
      "\"rtt_ms\":{:.2f},\"rto_ms\":{},\"cwnd\":{},\"ssthresh\":{},\"in_flight\":{},"
      "\"retransmit_pending\":{},\"retransmit_total\":{},\"nack_total\":{},\"recv_gaps\":{},"
      "\"missed_heartbeats\":{},\"recv_buf_depth\":{},\"reassembly_bufs\":{},\"status\":\"{}\"}}",
      metrics_timestamp(clock_()), METRICS_VERSION, tx_packets, rx_packets, tx_bytes, rx_bytes,
      finite_or_zero(tx_mbps), finite_or_zero(rx_mbps), finite_or_zero(s.rtt_ms), s.rto_ms, s.cwnd,
      s.ssthresh, s.in_flight, s.retransmit_pending, s.retransmit_total, s.nack_total,
      s.recv_gaps ? 1 : 0, s.missed_heartbeats, s.recv_buf_depth, reassembly_bufs, status);
  write_line(line);
}

// Unlike write_periodic, this record goes through the JSON writer, so event and details are
// escaped. The event is also echoed to the gateway log, but only while a file is open.
void MetricsWriter::write_event(std::string_view event, std::string_view details) {
  if (!file_) return;
  std::string record;
  quorvel_json::StringOutput out(record);
  quorvel_json::Writer json(out, quorvel_json::Writer::Style::Compact);
  // Members in sorted key order.
  json.begin_object()
      .key("details")
      .string(details)
      .key("event")
      .string(event)
      .key("ts")
      .string(metrics_timestamp(clock_()))
      .key("type")
      .string("event")
      .end_object();
  (void)json.finish();  // the output is a string and cannot fail
  write_line(record);
  gateway_log()->info("[EVENT] {} {}", event, details);
}

// The newline goes into the same buffer, so each record leaves in a single append. On the first
// failed append the error is logged and the file dropped, so a broken file yields one error line
// rather than one per record.
void MetricsWriter::write_line(std::string_view line) {
  if (!file_) return;
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  if (auto r = file_->append(record); !r) {
    gateway_log()->error("Failed to write gateway diagnostics to {}: {}", display(path_),
                         r.error());
    file_.reset();
  }
}

// If the directory cannot be created or the file cannot be opened, the bare name in the working
// directory is rotated and opened instead; if that fails too, the writer has no file and writes
// nothing. A rotation failure only warns, and the file is still opened.
MetricsWriter open_metrics_file(const std::optional<std::string>& log_dir, WallClock clock) {
  const fs::path name{METRICS_FILE_NAME};
  const fs::path path = log_dir ? quorvel_platform::path_from_utf8(*log_dir) / name : name;
  auto log = gateway_log();

  bool usable = true;
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      log->warn("Failed to create metrics directory {}: {}", display(parent),
                quorvel_platform::os_error(ec));
      usable = false;
    }
  }
  if (usable) {
    if (auto r = rotate_metrics_file(path); !r)
      log->warn("Failed to rotate metrics file {}: {}", display(path), r.error());
    auto file = quorvel_platform::SharedFile::open_append(path);
    if (file) return MetricsWriter(std::move(*file), path, std::move(clock));
    log->warn("Failed to open metrics file {}: {}", display(path), file.error());
  }

  if (auto r = rotate_metrics_file(name); !r)
    log->warn("Failed to rotate fallback metrics file: {}", r.error());
  auto file = quorvel_platform::SharedFile::open_append(name);
  if (!file) {
    log->warn("Failed to open fallback metrics file: {}", file.error());
    return MetricsWriter(std::nullopt, name, std::move(clock));
  }
  return MetricsWriter(std::move(*file), name, std::move(clock));
}

}  // namespace quorvel_api
