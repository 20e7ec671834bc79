#pragma once
// The JSON-lines diagnostics file of one connection: a periodic statistics record at every
// report and an event record at each life-cycle event. Best effort: nothing here fails the caller.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel_platform/os_error.hpp"
#include "quorvel_platform/shared_file.hpp"

namespace quorvel_api {

inline constexpr std::string_view METRICS_FILE_NAME = "gateway_metrics.jsonl";
inline constexpr std::uintmax_t METRICS_ROTATE_BYTES = 10485760;  // 10 MiB
inline constexpr unsigned METRICS_BACKUPS = 5;
inline constexpr int METRICS_VERSION = 2;

// What the link manager and its session show at the moment of a report.
struct LinkStats {
  double rtt_ms = 0.0;
  std::uint64_t rto_ms = 0;
  std::uint64_t retransmit_total = 0;
  std::uint64_t nack_total = 0;
  std::uint32_t cwnd = 0;
  std::uint32_t ssthresh = 0;
  std::uint32_t in_flight = 0;
  std::uint32_t retransmit_pending = 0;
  std::uint32_t missed_heartbeats = 0;
  std::uint32_t recv_buf_depth = 0;
  bool recv_gaps = false;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "hh:mm:ss.mmm", the UTC time of day; all zeros before 1970.
std::string metrics_timestamp(std::chrono::system_clock::time_point t);

class MetricsWriter {
 public:
  MetricsWriter(std::optional<quorvel_platform::SharedFile> file, std::filesystem::path path,
                WallClock clock);

  // `status` is the name of the LinkState variant ("Connected", ...).
  void write_periodic(std::uint64_t tx_packets, std::uint64_t rx_packets, std::uint64_t tx_bytes,
                      std::uint64_t rx_bytes, double tx_mbps, double rx_mbps,
                      const LinkStats& stats, std::string_view status, std::size_t reassembly_bufs);
  void write_event(std::string_view event, std::string_view details);
  void write_line(std::string_view line);

  bool has_file() const { return file_.has_value(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<quorvel_platform::SharedFile> file_;
  std::filesystem::path path_;
  WallClock clock_;
};

// Opens gateway_metrics.jsonl in `log_dir` (else the current directory), rotated first;
// falls back to the current directory, and at worst gives a writer without a file.
MetricsWriter open_metrics_file(const std::optional<std::string>& log_dir,
                                WallClock clock = std::chrono::system_clock::now);

// Moves a file of 10 MiB or more to backup 1, shifting the older backups up and dropping the fifth.
std::expected<void, quorvel_platform::OsError> rotate_metrics_file(
    const std::filesystem::path& path);

// The path of backup n (1..5): the file name followed by ".n".
std::filesystem::path rotated_metrics_path(const std::filesystem::path& path, unsigned n);

}  // namespace quorvel_api
