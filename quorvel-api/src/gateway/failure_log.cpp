/*
 * Throttles a repeating failure: each call keeps only the latest line and counts it, and a line
 * goes out at most once per REPEATED_FAILURE_LOG_INTERVAL, naming how many failures it covers.
 */
#include "quorvel_api/failure_log.hpp"

#include "quorvel_platform/log.hpp"

namespace quorvel_api {

void RepeatedFailureLog::failed(std::string line, Instant now) {
  latest_ = std::move(line);
  ++held_back_;
  // The very first failure writes at once; later ones within the interval wait for flush_due.
  if (!last_line_ || now - *last_line_ >= REPEATED_FAILURE_LOG_INTERVAL) write(now);
}

void RepeatedFailureLog::flush_due(Instant now) {
  if (held_back_ > 0 && last_line_ && now - *last_line_ >= REPEATED_FAILURE_LOG_INTERVAL)
    write(now);
}

void RepeatedFailureLog::write(Instant now) {
  auto log = quorvel_platform::log::target("quorvel_api::gateway");
  // One failure alone reads as it always has.
  if (held_back_ == 1)
    log->log(level_, "{}", latest_);
  else
    log->log(level_, "{} ({} {} since the last line)", latest_, held_back_, counted_);
  held_back_ = 0;
  last_line_ = now;
}

}  // namespace quorvel_api
