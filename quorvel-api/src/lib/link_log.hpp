/*
 * One logger for the quorvel_api target, created on first call and then shared by reference.
 */
#pragma once
#include <memory>

#include "quorvel_platform/log.hpp"

namespace quorvel_api {

inline const std::shared_ptr<spdlog::logger>& link_log() {
  static const auto logger = quorvel_platform::log::target("quorvel_api");
  return logger;
}

}  // namespace quorvel_api
