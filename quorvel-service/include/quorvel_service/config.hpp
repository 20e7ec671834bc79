#pragma once
// The service's settings: config.json in the data folder, what the engine is given from it,
// and where gateway.log goes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "quorvel_api/config.hpp"
#include "quorvel_json/json.hpp"
#include "quorvel_platform/os_error.hpp"
#include "quorvel_service/service_log.hpp"

namespace quorvel_service {

struct ServiceConfig {
  quorvel_api::GatewayConfig gateway = quorvel_api::GatewayConfig::defaults();
  std::optional<std::string> log_dir;  // folder of gateway.log; the engine's too unless it has one

  bool operator==(const ServiceConfig&) const = default;
};

// A config.json larger than this is refused unread: the settings need a few hundred bytes.
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 1048576;

// A file that could not be read or written (Io, shared with the log's errors), a text that is
// not a ServiceConfig, a gateway part that the engine's check refuses, or a file too large to be
// a configuration.
struct Parse {
  quorvel_json::Error inner;
};
struct InvalidGateway {
  std::string reason;
};
struct TooLarge {
  std::uint64_t size;  // bytes
};
using ConfigError = std::variant<Io, Parse, InvalidGateway, TooLarge>;
std::string to_string(const ConfigError& e);

// Reads config_path(). A file whose attributes cannot be read gives the defaults; nothing is
// ever created or written.
std::expected<ServiceConfig, ConfigError> load_config();
std::expected<ServiceConfig, ConfigError> load_config_from(const std::filesystem::path& path);
// The JSON text alone, as load_config reads it (without the gateway check).
std::expected<ServiceConfig, ConfigError> parse_config(std::string_view text);

// The written form: pretty-printed, every key in declared order, absent values as null, no
// line break at the end.
std::string config_text(const ServiceConfig& config);
// Checks the gateway part, creates the missing folders (for the service's use only) and
// replaces the file through a sibling ".tmp" file, so an interrupted write never leaves a
// torn config.json.
std::expected<void, ConfigError> save_config(const std::filesystem::path& path,
                                             const ServiceConfig& config);

// The engine's configuration: the gateway part, with the service-level log_dir (else the data
// folder, never the service's current folder) for the metrics and the data folder's snapshot
// file when the gateway part names none.
quorvel_api::GatewayConfig engine_options(const ServiceConfig& config);
// gateway.log in the service-level log_dir, else in the data folder.
std::filesystem::path service_log_path(const ServiceConfig& config);

}  // namespace quorvel_service

template <>
struct fmt::formatter<quorvel_service::ConfigError> : fmt::formatter<std::string> {
  auto format(const quorvel_service::ConfigError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_service::to_string(e), ctx);
  }
};
