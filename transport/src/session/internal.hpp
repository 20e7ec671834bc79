#pragma once
#include <cmath>
#include <limits>
#include <memory>

#include "quorvel_platform/log.hpp"

namespace quorvel_transport::detail {

inline const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto logger = quorvel_platform::log::target("quorvel_transport::session");
  return logger;
}

template <class T>
void add_saturating(T& counter) {
  if (counter < std::numeric_limits<T>::max()) ++counter;
}

// One sample into a smoothed round trip and its variation (RFC 6298); the first sets both.
inline void smooth_round_trip(double& mean, double& variation, bool& sampled, double sample) {
  if (!sampled) {
    mean = sample;
    variation = sample / 2;
    sampled = true;
  } else {
    variation = 0.75 * variation + 0.25 * std::abs(mean - sample);
    mean = 0.875 * mean + 0.125 * sample;
  }
}

}  // namespace quorvel_transport::detail
