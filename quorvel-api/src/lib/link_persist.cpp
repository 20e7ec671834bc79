// Saving the session snapshot, and the receive-side steps that change the completed-message
// slot.
#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {
namespace {

// Built in place: moving the variant through its wrappers makes GCC 12 warn falsely of
// uninitialized use.
std::unexpected<ApiError> transport_failure(const quorvel_transport::TransportError& error) {
  return std::unexpected<ApiError>(std::in_place, std::in_place_type<Transport>, error);
}

}  // namespace

std::expected<void, ApiError> LinkManager::save(
    const quorvel_transport::SessionSnapshot& snapshot) {
  auto saved = quorvel_transport::save_snapshot(snapshot_path_, snapshot, *files_);
  if (!saved) return transport_failure(saved.error());
  last_save_ = clock_.now();
  saved_recv_base_ = snapshot.last_recv_seq;
  unsaved_move_limit_.reset();
  changed_since_save_ = false;
  save_owed_ = false;
  return {};
}

// A message that arrives in more pieces than a save per turn can rewrite is left out while it
// grows, and again while it is handed on from the slot, which takes about as long: saved whole,
// it would make every save slower than the line, and everything else would wait on those saves.
// A crash meanwhile loses it; everything before and after it is kept. The last save of a close
// is the only one and holds everything.
quorvel_transport::SessionSnapshot LinkManager::snapshot() const {
  const bool skip_front = !final_save_ && !receive_queue.empty() &&
                          receive_queue.front().size() > UNSAVED_ASSEMBLY_BYTES;
  static const std::optional<Bytes> none;
  const std::optional<Bytes>& slot =
      !final_save_ && completed_message && completed_message->size() > UNSAVED_ASSEMBLY_BYTES
          ? none
          : completed_message;
  if (!skip_front) return snapshot_of(session, receive_queue, slot);
  // Not copied only to be dropped: it can be megabytes, and this runs every turn.
  auto s = snapshot_of(session, {}, slot);
  s.received_data.assign(receive_queue.begin() + 1, receive_queue.end());
  return s;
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
  if (has_something_to_resume()) return persist();
  // Without persistence there are no snapshot files, and no file is touched at all.
  if (!persist_enabled_) return {};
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
