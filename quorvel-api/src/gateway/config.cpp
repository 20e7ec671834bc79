/*
 * The defaults are a value-initialised GatewayConfig; validation accepts the four role spellings
 * and non-zero ports, and reports only the first problem, checking the role, then the local port,
 * then the remote port.
 */
#include "quorvel_api/config.hpp"

#include <fmt/format.h>

namespace quorvel_api {

GatewayConfig GatewayConfig::defaults() {
  return GatewayConfig{};
}

std::expected<void, std::string> validate_gateway_config(const GatewayConfig& config) {
  const std::string& role = config.role;
  if (role != "initiator" && role != "responder" && role != "a" && role != "b")
    return std::unexpected(fmt::format("invalid gateway role: {}", role));
  if (config.local_port == 0)
    return std::unexpected(std::string("local UDP port must not be zero"));
  if (config.remote_port == 0)
    return std::unexpected(std::string("remote UDP port must not be zero"));
  return {};
}

}  // namespace quorvel_api
