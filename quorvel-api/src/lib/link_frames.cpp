// Link frames in and out of the adapter, and the send batch.
#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_transport/dump.hpp"
#include "quorvel_transport/serial.hpp"

namespace quorvel_api {
namespace {

using quorvel_transport::LinkFrame;

void log_frame(const LinkFrame& frame, const char* label) {
  const auto& log = link_log();
  if (log->should_log(spdlog::level::debug))
    log->debug("{}", quorvel_transport::format_frame_summary(frame, label));
  if (log->should_log(spdlog::level::trace))
    log->trace("{}", quorvel_transport::format_frame_dump(frame, label));
}

}  // namespace

// The session acknowledges what its receive window holds in order; only what AckLimit allows is
// safe, and the peer must not release the rest. A handshake's receive base is such an
// acknowledgement too.
std::expected<std::vector<std::uint8_t>, ApiError> LinkManager::encode_outgoing(
    const LinkFrame& frame) {
  // DATA carries the acknowledgement too: what was handed on since the last frame goes with it.
  note_handed_on();
  const std::uint32_t limit = ack_limit();
  std::optional<LinkFrame> lowered;
  if (acks_beyond(frame, limit)) {
    lowered = frame;
    lower_ack(*lowered, limit);
  }
  const bool handshake = frame.frame_type == quorvel_transport::FrameType::SynAck ||
                         frame.frame_type == quorvel_transport::FrameType::Ack;
  if (auto sync = handshake ? quorvel_transport::read_handshake_sync(frame) : std::nullopt) {
    std::uint32_t recv_base =
        quorvel_transport::seq_diff(sync->recv_base, limit) > 0 ? limit : sync->recv_base;
    // The restarted peer knows a repeat of our resync offer by its numbers, so every repeat
    // carries those of the first; the limit only grows meanwhile, so the first stays safe.
    if (frame.frame_type == quorvel_transport::FrameType::SynAck && session.awaiting_resync()) {
      if (!resync_recv_base_) resync_recv_base_ = recv_base;
      recv_base = *resync_recv_base_;
    }
    if (recv_base != sync->recv_base) {
      if (!lowered) lowered = frame;
      sync->recv_base = recv_base;
      quorvel_transport::write_handshake_sync(*lowered, *sync);
    }
  }
  const LinkFrame& out = lowered ? *lowered : frame;
  acks_.sent(out);
  log_frame(out, "TX");
  auto bytes = out.to_ethernet(config_.local_mac, config_.peer_mac);
  if (!bytes) return std::unexpected(Transport{quorvel_transport::Frame{bytes.error()}});
  return std::move(*bytes);
}

void LinkManager::note_receive_move(const LinkFrame& frame) {
  save_owed_ = true;
  const auto peer = quorvel_transport::read_handshake_sync(frame);
  acks_.moved(peer ? std::optional(peer->send_base) : std::nullopt);
}

void LinkManager::note_handed_on() {
  if (!acknowledge_handed_on_) return;
  if (receive_queue.empty() && !completed_message) units_known_ = true;
  if (!units_known_) return;
  std::uint64_t held = completed_message ? slot_units_ : 0;
  if (!receive_queue.empty()) held += front_units_ + (receive_queue.size() - 1);
  acks_.released(session.recv_window.base() - static_cast<std::uint32_t>(held));
}

std::expected<void, ApiError> LinkManager::send_frame(const LinkFrame& frame) {
  failure_reacted_ = false;
  auto bytes = encode_outgoing(frame);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return chip_send(*bytes);
}

std::expected<void, ApiError> LinkManager::queue_frame(const LinkFrame& frame) {
  failure_reacted_ = false;
  auto bytes = encode_outgoing(frame);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  batch_bytes_ += bytes->size();
  send_batch_.push_back(std::move(*bytes));
  if (batch_bytes_ > BATCH_BYTE_THRESHOLD || send_batch_.size() > BATCH_FRAME_THRESHOLD)
    return flush_batch();
  return {};
}

std::expected<void, ApiError> LinkManager::flush_batch() {
  failure_reacted_ = false;
  if (send_batch_.empty()) return {};
  auto sent = chip_send_batch();
  // Frames of a failed batch are not retried: DATA among them stays in the send window and
  // the session's timers send it again.
  send_batch_.clear();
  batch_bytes_ = 0;
  if (sent) return {};
  on_usb_failure(true);
  return sent;
}

std::expected<std::optional<LinkFrame>, ApiError> LinkManager::recv_frame() {
  failure_reacted_ = false;
  receive_buffer_.resize(RECEIVE_BUFFER_SIZE);
  auto count = chip_recv(receive_buffer_);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 0) return std::nullopt;
  return decode_received(std::span<const std::uint8_t>(receive_buffer_.data(), *count));
}

std::optional<LinkFrame> LinkManager::decode_received(std::span<const std::uint8_t> bytes) {
  auto frame = LinkFrame::from_ethernet(bytes);
  if (!frame) {
    const auto& log = link_log();
    if (log->should_log(spdlog::level::trace))
      log->trace("[RX] malformed frame ({} bytes): {}", bytes.size(),
                 quorvel_transport::to_string(frame.error()));
    return std::nullopt;
  }
  log_frame(*frame, "RX");
  return std::move(*frame);
}

}  // namespace quorvel_api
