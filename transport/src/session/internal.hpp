#pragma once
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

}  // namespace quorvel_transport::detail
