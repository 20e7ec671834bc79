// Saving the session snapshot, and the receive-side steps that change the completed-message
// slot.
#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_transport/peer_numbering.hpp"
#include "snapshot_writer.hpp"

namespace quorvel_api {
namespace {

// Built in place: moving the variant through its wrappers makes GCC 12 warn falsely of
// uninitialized use.
std::unexpected<ApiError> transport_failure(const quorvel_transport::TransportError& error) {
  return std::unexpected<ApiError>(std::in_place, std::in_place_type<Transport>, error);
}

}  // namespace

// Synchronous: after the save under way, so that the files see one writer and the newer
// snapshot lands last. That save's failure is superseded by this one.
std::expected<void, ApiError> LinkManager::save(
    const quorvel_transport::SessionSnapshot& snapshot) {
  static_cast<void>(settle_save());
  const Instant started = clock_.now();
  const AckLimit::Taken taken = acks_.taken(snapshot.last_recv_seq);
  auto saved = quorvel_transport::save_snapshot(snapshot_path_, snapshot, *files_);
  if (!saved) {
    // Owed to the next save, as a refused background save is: what this one was to record (a
    // message handed on, pieces dropped) would otherwise come back after a restart.
    save_owed_ = true;
    changed_since_save_ = true;
    return transport_failure(saved.error());
  }
  last_save_ = clock_.now();
  last_save_took_ = last_save_ - started;
  acks_.saved(taken);
  changed_since_save_ = false;
  save_owed_ = false;
  receive_unsaved_ = false;
  unsaved_intake_since_.reset();
  return {};
}

std::expected<void, ApiError> LinkManager::turn_save(bool acknowledged) {
  // A delivery is owed to the file until a save records it, not only for this turn: a refused
  // save would otherwise leave the delivered message in the snapshot.
  if (acknowledged) receive_unsaved_ = true;
  if (!persist_enabled_) return {};
  std::expected<void, ApiError> collected;
  if (writer_) {
    if (auto outcome = writer_->take_outcome()) collected = record_save(std::move(*outcome));
  }
  if (save_under_way_) return collected;
  const bool due = changed_since_save_ && clock_.now() - last_save_ >= PERIODIC_SAVE_INTERVAL;
  if (!save_owed_ && !receive_unsaved_ && !due) return collected;
  if (!save_owed_ && gathering()) return collected;
  if (!writer_) {
    writer_ = std::make_unique<SnapshotWriter>();
    writer_->set_done(frame_alarm_);
  }
  auto taken = snapshot();
  save_under_way_ = acks_.taken(taken.last_recv_seq);
  // Owed again if it fails; what changes meanwhile is owed to the next one.
  save_owed_ = false;
  receive_unsaved_ = false;
  unsaved_intake_since_.reset();
  changed_since_save_ = false;
  save_started_ = clock_.now();
  writer_->start(snapshot_path_, std::move(taken), *files_);
  return collected;
}

// A save's cost grows with what the receive queue holds, a large message's pieces above all, and
// the peer sends at most a window beyond the last save. Started at once after a slow save, or at
// the first piece of a burst, a save holds only the start of the burst, and the rest waits for
// the save after it, a whole save longer than the sender's time-out has learnt to expect. Where
// saves take only a moment they start at once.
bool LinkManager::gathering() const {
  if (!background_saves_ || !receive_unsaved_ || !last_intake_) return false;
  if (last_save_took_ < GATHER_AFTER_SAVES_OF) return false;
  // The burst that the last save released starts only once the peer has its acknowledgement.
  const Instant now = clock_.now();
  if (now - std::max(*last_intake_, last_save_) >= GATHER_QUIET) return false;
  if (now - std::max(last_save_, unsaved_intake_since_.value_or(last_save_)) >= GATHER_LIMIT)
    return false;
  // All that the peer may send beyond the last save has come.
  return quorvel_transport::seq_diff(session.recv_window.base(), ack_limit()) <
         static_cast<std::int32_t>(quorvel_transport::RecvWindow::SIZE);
}

std::expected<void, ApiError> LinkManager::settle_save() {
  if (!save_under_way_) return {};
  return record_save(writer_->wait());
}

std::expected<void, ApiError> LinkManager::record_save(
    std::expected<void, quorvel_transport::TransportError> outcome) {
  const AckLimit::Taken taken = *std::exchange(save_under_way_, std::nullopt);
  if (!outcome) {
    save_owed_ = true;
    changed_since_save_ = true;
    return transport_failure(outcome.error());
  }
  last_save_ = clock_.now();
  last_save_took_ = last_save_ - save_started_;
  acks_.saved(taken);
  return {};
}

// Everything the receive queue and the slot hold, whatever its size: whatever the peer has
// released is in the save that allowed its acknowledgement.
quorvel_transport::SessionSnapshot LinkManager::snapshot() const {
  return snapshot_of(session, receive_queue, completed_message);
}

std::expected<void, ApiError> LinkManager::persist() {
  if (!persist_enabled_) return {};
  return save(snapshot());
}

// The periodic save keeps the send window's record fresh: a link lost without close resumes
// with the oldest unacknowledged payloads, as many as a snapshot lists, and numbers on after them.
std::expected<void, ApiError> LinkManager::persist_if_due() {
  if (!persist_enabled_) return {};
  if (clock_.now() - last_save_ < PERIODIC_SAVE_INTERVAL) return {};
  return save(snapshot());
}

std::expected<void, ApiError> LinkManager::save_or_delete() {
  if (has_something_to_resume() || quorvel_transport::keeps_position(session)) return persist();
  // Without persistence there are no snapshot files, and no file is touched at all.
  if (!persist_enabled_) return {};
  static_cast<void>(settle_save());  // the files take one step at a time
  auto deleted = quorvel_transport::delete_snapshot(snapshot_path_, *files_);
  if (!deleted) return transport_failure(deleted.error());
  return {};
}

std::expected<std::optional<Bytes>, ApiError> LinkManager::take_redelivery() {
  if (redeliver) {
    redeliver = false;
    return completed_message;
  }
  if (!completed_message) return std::nullopt;
  completed_message.reset();
  if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  return std::nullopt;
}

std::expected<Bytes, ApiError> LinkManager::complete_message(Bytes message) {
  units_known_ = false;  // made from pieces taken out of the queue
  completed_message = message;
  redeliver = false;
  if (auto saved = persist(); !saved) {
    // Unsaved, the message would be taken as acknowledged by the next receive call and lost;
    // marked, that call returns it.
    redeliver = true;
    return std::unexpected(std::move(saved.error()));
  }
  return message;
}

ApiError LinkManager::reject_message(std::vector<Bytes> pieces, std::string reason) {
  pieces.clear();
  if (auto saved = persist(); !saved) return std::move(saved.error());
  return InvalidMessage{std::move(reason)};
}

}  // namespace quorvel_api
