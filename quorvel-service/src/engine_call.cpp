/*
 * Adapts quorvel_api::run_gateway into the service's Engine callable, passing the running flag on
 * and turning a gateway error into its text.
 */
#include "quorvel_api/gateway.hpp"
#include "quorvel_service/commands.hpp"

namespace quorvel_service {

Engine gateway_engine() {
  return [](const quorvel_api::GatewayConfig& config,
            std::shared_ptr<std::atomic<bool>> running) -> EngineResult {
    if (auto ran = quorvel_api::run_gateway(config, std::move(running)); !ran)
      return std::unexpected(quorvel_api::to_string(ran.error()));
    return {};
  };
}

}  // namespace quorvel_service
