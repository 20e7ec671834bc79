#pragma once
// The whole configuration of one gateway engine run, and the check run before anything starts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvel_api {

struct GatewayConfig {
  std::string role = "initiator";  // "initiator"/"a" or "responder"/"b", case-sensitive
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  std::uint16_t local_port = 7800;
  std::uint16_t remote_port = 7801;
  std::optional<std::string> log_dir;       // folder of the metrics file; absent: current dir
  std::optional<std::string> session_path;  // absent: "gateway_session_{a|b}.json"
  bool no_persist = false;

  // The built-in defaults ("initiator", 7800, 7801, nothing else).
  static GatewayConfig defaults();

  bool operator==(const GatewayConfig&) const = default;
};

// Success, or the reason of the first failed rule (role, then local port, then remote port).
std::expected<void, std::string> validate_gateway_config(const GatewayConfig& config);

}  // namespace quorvel_api
