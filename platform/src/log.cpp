/*
 * Hands out one spdlog logger per target name, all writing into one shared distributing sink. Each
 * starts at the level last set.
 */
#include "quorvel_platform/log.hpp"

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

namespace quorvel_platform::log {
namespace {
std::atomic<spdlog::level::level_enum> g_level{spdlog::level::info};
std::mutex g_create;
}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() {
  static const auto dist = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Lets every record through, so only each logger's own level filters.
    d->set_level(spdlog::level::trace);
    return d;
  }();
  return dist;
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_create);
  // Checked again under the lock, so two threads asking at once never both create and register one
  // name.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sinks());
  logger->set_level(g_level.load());
  spdlog::register_logger(logger);
  return logger;
}

void set_level(spdlog::level::level_enum level) {
  // Stored first, so loggers created later start at it; apply_all then resets every logger already
  // in spdlog's registry.
  g_level.store(level);
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

}  // namespace quorvel_platform::log
