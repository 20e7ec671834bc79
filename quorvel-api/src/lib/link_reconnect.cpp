// One step of automatic reconnection, run by poll while the state is Reconnecting.
#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {

// Attempts of their own are not made yet: the link ends as it does without automatic
// reconnection, and the owner of the link manager starts a new connection.
std::expected<void, ApiError> LinkManager::reconnection_step() {
  end_link();
  return {};
}

}  // namespace quorvel_api
