#pragma once
// Log lines of a failure that can come back every loop turn, as a save does while the disk is
// full or another program holds the snapshot file, or a drop while applications send faster
// than the link carries: the first is written at once, the ones after it at most once per
// interval, each with the number of failures since the line before.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/common.h>

namespace quorvel_api {

inline constexpr std::chrono::seconds REPEATED_FAILURE_LOG_INTERVAL{1};

class RepeatedFailureLog {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Lines at `level`, counting in `counted` ("(3 failures since the last line)").
  explicit RepeatedFailureLog(spdlog::level::level_enum level = spdlog::level::err,
                              std::string counted = "failures")
      : level_(level), counted_(std::move(counted)) {}

  // A failure at `now`, told by `line` ("[POLL ERROR] …"): written unless a line was written
  // within the interval, in which case it is counted for the next one.
  void failed(std::string line, Instant now);
  // Writes the count of the failures held back once the interval has passed, also when no
  // further failure comes to carry it.
  void flush_due(Instant now);

 private:
  void write(Instant now);

  spdlog::level::level_enum level_;
  std::string counted_;
  std::optional<Instant> last_line_;
  std::string latest_;           // the newest failure held back
  std::uint64_t held_back_ = 0;  // failures since the last line
};

}  // namespace quorvel_api
