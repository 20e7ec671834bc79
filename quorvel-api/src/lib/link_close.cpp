#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {

std::expected<void, ApiError> LinkManager::close() && {
  // What a snapshot cannot list would be lost by the restart; the peer usually acknowledges it
  // within a round trip.
  const Instant drain_start = now();
  while (persist_enabled_ && session.state == quorvel_transport::SessionState::Established &&
         session.send_window.entries.size() > PERSISTED_SEND_LIMIT &&
         now() - drain_start < CLOSE_DRAIN) {
    if (!poll()) break;
  }
  LinkManager link = std::move(*this);
  driver_.reset();
  link.stop_receiver();

  std::optional<ApiError> fin_error;
  if (link.session.state == quorvel_transport::SessionState::Established) {
    if (auto sent = link.send_frame(build_fin(link.session)); !sent) {
      link_log()->warn("best-effort FIN send failed: {}", sent.error());
      fin_error = std::move(sent.error());
    }
  }
  // The batch is not flushed: DATA in it stays in the send window and so in the snapshot.
  auto kept = link.save_or_delete();
  link.driver_.reset();
  if (!kept) return kept;
  if (fin_error) return std::unexpected(std::move(*fin_error));
  return {};
}

}  // namespace quorvel_api
