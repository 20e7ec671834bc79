#include "quorvel_api/ack_limit.hpp"

#include "quorvel_api/link_rules.hpp"
#include "quorvel_transport/serial.hpp"

namespace quorvel_api {
namespace {

using quorvel_transport::seq_diff;

std::uint32_t further(std::uint32_t a, std::uint32_t b) {
  return seq_diff(a, b) > 0 ? a : b;
}
std::uint32_t nearer(std::uint32_t a, std::uint32_t b) {
  return seq_diff(a, b) > 0 ? b : a;
}

}  // namespace

std::uint32_t AckLimit::limit(std::uint32_t recv_base) const {
  if (!persist_) return recv_base;
  // The saved base counts only in the numbering it was saved in.
  std::uint32_t safe = move_limit_.value_or(saved_);
  if (released_) safe = further(safe, *released_);
  return nearer(safe, recv_base);
}

void AckLimit::saved(const Taken& taken) {
  saved_ = taken.recv_base;
  // A move after the snapshot was taken is still unsaved, and its limit holds.
  if (taken.moves == moves_) move_limit_.reset();
}

void AckLimit::released(std::uint32_t recv_base) {
  released_ = released_ ? further(*released_, recv_base) : recv_base;
}

void AckLimit::moved(std::optional<std::uint32_t> peer_send_base) {
  ++moves_;
  released_.reset();
  // What went out under the old numbers says nothing under the new ones.
  last_sent_.reset();
  if (persist_ && peer_send_base) move_limit_ = *peer_send_base;
}

void AckLimit::sent(const quorvel_transport::LinkFrame& frame) {
  if (acknowledges(frame)) last_sent_ = frame.ack;
}

bool AckLimit::repeats_last(const quorvel_transport::LinkFrame& pure_ack,
                            std::uint32_t recv_base) const {
  const std::uint32_t allowed = limit(recv_base);
  return acks_beyond(pure_ack, allowed) && last_sent_ && *last_sent_ == allowed;
}

bool AckLimit::news(std::uint32_t recv_base) const {
  return !last_sent_ || seq_diff(limit(recv_base), *last_sent_) > 0;
}

}  // namespace quorvel_api
