// The pump that drives the session, the link watch, and the reactions to failures.
#include "link_log.hpp"
#include "link_receiver.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_api/message.hpp"
#include "quorvel_transport/serial.hpp"
#include "snapshot_writer.hpp"

namespace quorvel_api {

using quorvel_transport::LinkFrame;
using quorvel_transport::SessionState;

std::expected<void, ApiError> LinkManager::poll() {
  failure_reacted_ = false;
  auto result = state.is<LinkState::Reconnecting>() ? reconnection_step() : pump();
  if (!result) on_usb_failure(is_usb_class(result.error()));
  return result;
}

std::expected<void, ApiError> LinkManager::pump() {
  // With the receiver thread, wait as a synchronous read would.
  if (auto received = receive_frames(receiver_ ? usb_transport::poll_timeout()
                                               : std::chrono::milliseconds::zero());
      !received)
    return received;
  failure_reacted_ = false;
  auto saved = turn_save(false);
  // The pump's callers wait on it: what its save makes safe to acknowledge goes out now.
  if (saved) saved = settle_save();
  return send_after(std::move(saved));
}

bool LinkManager::handle_received(std::span<const std::uint8_t> bytes) {
  auto frame = decode_received(bytes);
  if (!frame) return false;
  const auto entries = session.send_window.entries.size();
  const auto remote_id = session.remote_session_id;
  const auto base = session.recv_window.base();
  // A resync offer that this frame starts has numbers of its own.
  if (!session.awaiting_resync()) resync_recv_base_.reset();
  const bool was_established = session.state == SessionState::Established;
  auto answers = session.handle_frame(*frame, now());
  // A new peer session's SYN ends this link (watch_link): a SYN-ACK would make the peer connected
  // to a side that no longer reads, and the next link's handshake starts from our SYN instead.
  if (was_established && session.state != SessionState::Established &&
      state.is<LinkState::Connected>())
    std::erase_if(answers, [](const LinkFrame& f) {
      return f.frame_type == quorvel_transport::FrameType::SynAck;
    });
  for (auto& answer : answers) held_answers_.push_back(std::move(answer));
  if (session.send_window.entries.size() != entries || session.remote_session_id != remote_id)
    changed_since_save_ = true;
  // Nothing but a resync moves the window without a delivery.
  if (session.recv_window.base() != base) note_receive_move(*frame);
  return true;
}

// Only as many payloads as a snapshot can hold; the rest waits in the session's receive
// window, unacknowledged, until the message layer has consumed some.
// With persistence on, also only as many bytes as a snapshot can hold, with a full window's
// intake to spare.
void LinkManager::take_payloads() {
  // Nothing taken while closing is delivered: left unacknowledged, the peer sends it again to
  // the next run.
  if (closing_ || receive_queue.size() >= RECEIVE_QUEUE_LIMIT) return;
  if (persist_enabled_) {
    const std::uint64_t held = queued_bytes(receive_queue) +
                               (completed_message ? completed_message->size() : 0) +
                               quorvel_transport::RecvWindow::SIZE * MAX_STREAM_PIECE;
    if (held > quorvel_transport::MAX_RECEIVED_BYTES) return;
  }
  auto payloads = session.take_received(RECEIVE_QUEUE_LIMIT - receive_queue.size());
  if (payloads.empty()) return;
  if (receive_queue.empty()) front_units_ = 1;
  for (auto& payload : payloads) receive_queue.push_back(std::move(payload));
  compact_front_message();
  receive_unsaved_ = true;
  last_intake_ = clock_.now();
  if (!unsaved_intake_since_) unsaved_intake_since_ = last_intake_;
}

std::expected<void, ApiError> LinkManager::receive_frames(std::chrono::milliseconds wait) {
  failure_reacted_ = false;
  std::expected<void, ApiError> result;
  if (receiver_) {
    arrived_.clear();
    result = receiver_->take(arrived_, wait);
    for (const auto& bytes : arrived_) handle_received(bytes);
  } else {
    for (;;) {
      receive_buffer_.resize(RECEIVE_BUFFER_SIZE);
      auto count = chip_recv(receive_buffer_);
      if (!count) {
        result = std::unexpected(std::move(count.error()));
        break;
      }
      // Nothing usable, an undecodable frame included, ends a synchronous pass.
      if (*count == 0 ||
          !handle_received(std::span<const std::uint8_t>(receive_buffer_.data(), *count)))
        break;
    }
  }
  take_payloads();
  if (!result) on_usb_failure(is_usb_class(result.error()));
  return result;
}

bool LinkManager::frames_waiting() {
  return (receiver_ && receiver_->has_frames()) || (writer_ && writer_->finished());
}

std::expected<void, ApiError> LinkManager::finish_turn(bool acknowledged) {
  failure_reacted_ = false;
  auto saved = turn_save(acknowledged);
  if (saved && !background_saves_) saved = settle_save();
  return send_after(std::move(saved));
}

std::expected<void, ApiError> LinkManager::send_after(std::expected<void, ApiError> saved) {
  // A failed save ends nothing: acknowledgements stay at the last completed save, so nothing
  // unsaved is acknowledged, and what it owed stays owed for the next save. The turn's frames
  // go out all the same, heartbeats included, so the peer keeps the link while a full disk or
  // a file held by another program refuses saves.
  auto sent = send_turn_frames();
  if (!sent) {
    on_usb_failure(is_usb_class(sent.error()));
    return sent;
  }
  if (!saved) {
    failure_reacted_ = true;  // held acknowledgements are the whole reaction
    return saved;
  }
  return {};
}

std::expected<void, ApiError> LinkManager::send_turn_frames() {
  note_handed_on();
  drop_superseded_acks(held_answers_);
  const std::vector<LinkFrame> answers = std::exchange(held_answers_, {});
  const std::uint32_t base = session.recv_window.base();
  for (const auto& answer : answers) {
    if (pure_ack(answer) && acks_.repeats_last(answer, base)) continue;
    if (auto queued = queue_frame(answer); !queued) return queued;
  }
  // Not while a restarted peer's numbers are awaited: nothing acknowledges under the old ones.
  if (session.state == SessionState::Established && !session.awaiting_resync() &&
      acks_.news(base)) {
    if (auto queued = queue_frame(build_ack(session)); !queued) return queued;
  }
  for (const auto& due : session.tick(now())) {
    if (auto queued = queue_frame(due); !queued) return queued;
  }
  if (auto flushed = flush_batch(); !flushed) return flushed;
  return watch_link();
}

std::expected<void, ApiError> LinkManager::watch_link() {
  if (session.state == SessionState::Established) {
    if (session.missed_heartbeats < HEARTBEAT_DEATH) {
      state = LinkState::Connected{rtt_ms_of(session.srtt)};
      attempt_ = 0;
      return {};
    }
    if (policy.auto_reconnect) {
      link_log()->warn("Link dead (heartbeat timeout), initiating reconnection");
      if (auto saved = persist(); !saved) return saved;
      session.reset(now());
      state = LinkState::Reconnecting{1};
      attempt_ = 1;
      reconnect_timer_ = now();
      return {};
    }
  } else if (!state.is<LinkState::Connected>()) {
    return {};
  }
  // The peer is gone (silence, FIN, RESET, retry limit, or a new peer session's SYN).
  if (auto kept = save_or_delete(); !kept) return kept;
  end_link();
  return {};
}

void LinkManager::end_link() {
  session.reset(now());
  state = LinkState::Disconnected{};
  attempt_ = 0;
  reconnect_timer_.reset();
}

void LinkManager::on_usb_failure(bool usb_class) {
  if (failure_reacted_) return;
  failure_reacted_ = true;
  const bool live = state.is<LinkState::Connected>() || state.is<LinkState::Reconnecting>();
  if (!(usb_class && policy.auto_reconnect && live)) {
    end_link();
    return;
  }
  const auto* reconnecting = std::get_if<LinkState::Reconnecting>(&state.value);
  const std::uint32_t attempt = reconnecting ? reconnecting->attempt : 1;
  if (has_something_to_resume()) {
    if (auto saved = persist(); !saved)
      link_log()->error("Failed to persist session after USB failure: {}", saved.error());
  }
  session.reset(now());
  state = LinkState::Reconnecting{attempt};
  attempt_ = attempt;
  reconnect_timer_ = now();
}

void LinkManager::reset_receive_stream() {
  failure_reacted_ = false;
  receive_queue.clear();
  front_units_ = 1;
  session.reset(now());
  if (policy.auto_reconnect) {
    attempt_ = 1;
    reconnect_timer_ = now();
    state = LinkState::Reconnecting{1};
  } else {
    state = LinkState::Disconnected{};
  }
  if (auto saved = persist(); !saved)
    link_log()->error("Failed to persist invalid receive stream reset: {}", saved.error());
}

}  // namespace quorvel_api
