// The pump that drives the session, the link watch, and the reactions to failures.
#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"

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
  auto entries = session.send_window.entries.size();
  auto remote_id = session.remote_session_id;
  const std::uint32_t base = session.recv_window.base();
  std::vector<LinkFrame> answers;

  for (;;) {
    auto frame = recv_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) break;
    for (auto& answer : session.handle_frame(**frame, now())) answers.push_back(std::move(answer));
    if (session.send_window.entries.size() != entries || session.remote_session_id != remote_id) {
      if (auto saved = persist_if_due(); !saved) return saved;
      entries = session.send_window.entries.size();
      remote_id = session.remote_session_id;
    }
  }

  // Only as many payloads as a snapshot can hold; the rest waits in the session's receive
  // window, unacknowledged, until the message layer has consumed some.
  if (receive_queue.size() < RECEIVE_QUEUE_LIMIT) {
    for (auto& payload : session.take_received(RECEIVE_QUEUE_LIMIT - receive_queue.size()))
      receive_queue.push_back(std::move(payload));
  }
  if (session.recv_window.base() != base) {
    if (auto saved = persist_if_due(); !saved) return saved;
  }

  // Each frame's acknowledgement is lowered to the receive queue's intake as it is queued.
  drop_superseded_acks(answers);
  for (const auto& answer : answers) {
    if (auto queued = queue_frame(answer); !queued) return queued;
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
