#pragma once
// Loggers named after the system's targets, all writing into one shared sink list that
// the front end fills (console, gateway.log, a test's capture).
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace quorvel_platform::log {

// The process-wide sinks every target logger writes to.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

// The logger of one target ("quorvel_transport::session"), created on first use.
std::shared_ptr<spdlog::logger> target(const std::string& name);

// Level of every target logger, present and future.
void set_level(spdlog::level::level_enum level);

// The level's name in the log lines: TRACE, DEBUG, INFO, WARN, ERROR (and ERROR above it).
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace quorvel_platform::log
