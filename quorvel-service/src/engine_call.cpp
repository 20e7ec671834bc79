#include <chrono>
#include <thread>

#include "quorvel_service/commands.hpp"

namespace quorvel_service {
namespace {

// TEMPORARY, until the gateway engine's run loop is linked in: behaves as the engine does
// with no adapter attached, which keeps retrying until `running` turns false and then
// returns success. The configuration reaching it has passed the same check already.
EngineResult idle_until_stopped(const quorvel_api::GatewayConfig& /*config*/,
                                std::shared_ptr<std::atomic<bool>> running) {
  while (running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {};
}

}  // namespace

Engine gateway_engine() {
  return idle_until_stopped;
}

}  // namespace quorvel_service
