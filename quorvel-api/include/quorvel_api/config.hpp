#pragma once
// The whole configuration of one gateway engine run, and the check run before anything starts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvel_api {

inline constexpr std::uint16_t DEFAULT_LOCAL_PORT = 7800;
inline constexpr std::uint16_t DEFAULT_REMOTE_PORT = 7801;

struct GatewayConfig {
  std::string role = "initiator";  // "initiator"/"a" or "responder"/"b", case-sensitive
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  std::uint16_t local_port = DEFAULT_LOCAL_PORT;
  std::uint16_t remote_port = DEFAULT_REMOTE_PORT;
  std::optional<std::string> log_dir;       // folder of the metrics file; absent: current dir
  std::optional<std::string> session_path;  // absent: "gateway_session_{a|b}.json"
  bool no_persist = false;

  // The built-in defaults ("initiator", the default ports, nothing else).
  static GatewayConfig defaults();

  bool operator==(const GatewayConfig&) const = default;
};

// Success, or the reason of the first failed rule (role, then local port, then remote port).
std::expected<void, std::string> validate_gateway_config(const GatewayConfig& config);

}  // namespace quorvel_api
