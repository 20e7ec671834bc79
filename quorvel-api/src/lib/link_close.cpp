#include <algorithm>
#include <chrono>

#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {

std::expected<void, ApiError> LinkManager::close(
    std::optional<std::chrono::steady_clock::time_point> deadline) && {
  closing_ = true;
  if (session.state == quorvel_transport::SessionState::Established) {
    // What the peer has not acknowledged would come again after the restart, and what the peer
    // has delivered would come twice; it usually acknowledges within a round trip.
    // Timed by the steady clock: a test's link clock may stand still meanwhile.
    auto drain_end = std::chrono::steady_clock::now() + CLOSE_DRAIN;
    // The system ends the process at its deadline: what must not be lost is the final save.
    if (deadline) drain_end = std::min(drain_end, *deadline - STOP_SAVE_RESERVE);
    while (!session.send_window.entries.empty() && std::chrono::steady_clock::now() < drain_end &&
           session.state == quorvel_transport::SessionState::Established) {
      if (!poll()) break;
    }
    // The last acknowledgement goes before the FIN, also what a save held back until now, or the
    // peer would send again, after the restart, what this side has already handed on. It leaves
    // twice, since the peer answers neither copy; should both be lost, the snapshot keeps the
    // position that tells the peer at the next handshake.
    if (!session.awaiting_resync()) {
      if (persist_enabled_) {
        static_cast<void>(settle_save());
        if (save_owed_ || receive_unsaved_) static_cast<void>(persist());
      }
      for (int copy = 0; copy < FINAL_ACK_COPIES; ++copy)
        static_cast<void>(send_frame(build_ack(session)));
    }
  }
  LinkManager link = std::move(*this);
  driver_.reset();
  link.stop_receiver();

  std::optional<ApiError> fin_error;
  // Sent more than once: a peer that misses it would wait for its heartbeats to stop.
  if (link.session.state == quorvel_transport::SessionState::Established) {
    for (int copy = 0; copy < FIN_COPIES && !fin_error; ++copy) {
      if (auto sent = link.send_frame(build_fin(link.session)); !sent) {
        link_log()->warn("best-effort FIN send failed: {}", sent.error());
        fin_error = std::move(sent.error());
      }
    }
  }
  // The batch is not flushed: DATA in it stays unacknowledged in the send window, which the
  // snapshot lists from its oldest entry on.
  auto kept = link.save_or_delete();
  link.driver_.reset();
  if (!kept) return kept;
  if (fin_error) return std::unexpected(std::move(*fin_error));
  return {};
}

}  // namespace quorvel_api
