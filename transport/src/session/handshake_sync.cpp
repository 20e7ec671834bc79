#include "internal.hpp"
#include "quorvel_transport/session.hpp"

namespace quorvel_transport {
namespace {

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::optional<HandshakeSync> read_handshake_sync(const LinkFrame& frame) {
  if ((frame.flags & HANDSHAKE_SYNC_FLAG) == 0 || frame.payload.size() != HANDSHAKE_SYNC_LEN)
    return std::nullopt;
  return HandshakeSync{get_u32(frame.payload, 0), get_u32(frame.payload, 4),
                       get_u32(frame.payload, 8)};
}

void write_handshake_sync(LinkFrame& frame, const HandshakeSync& sync) {
  frame.flags |= HANDSHAKE_SYNC_FLAG;
  frame.payload.clear();
  put_u32(frame.payload, sync.send_base);
  put_u32(frame.payload, sync.next_seq);
  put_u32(frame.payload, sync.recv_base);
}

HandshakeSync Session::handshake_sync() const {
  return {send_window.base, send_window.next_seq, recv_window.base()};
}

void Session::add_handshake_sync(LinkFrame& frame) const {
  write_handshake_sync(frame, handshake_sync());
}

void Session::apply_handshake_sync(const HandshakeSync& peer) {
  // Our sending stream: what the peer has delivered, if that is a number we sent.
  if (seq_within(peer.recv_base, send_window.base, send_window.next_seq)) {
    const auto released = send_window.release_before(peer.recv_base);
    forget_timers_of(released);
    if (!released.empty())
      detail::session_log()->debug("Peer already delivered {} pending payloads up to {}",
                                   released.size(), peer.recv_base);
  }

  // Our receiving stream: keep our numbers while what we hold in order meets the peer's range.
  const std::uint32_t base = recv_window.base();
  const bool valid_range = seq_diff(peer.next_seq, peer.send_base) >= 0;
  const bool keeps = valid_range && !seq_before(peer.next_seq, base) &&
                     !seq_before(recv_window.cumulative_ack(), peer.send_base);
  if (keeps) {
    recv_window.discard_from(peer.next_seq);
    return;
  }
  // Ahead of everything the peer will send again (it lost what it sent after its last save):
  // all before its next number is here already, and whatever the peer releases of it, what it
  // resends is old to us. Moving back to its send base would deliver that part twice.
  const std::uint32_t from =
      valid_range && seq_before(peer.next_seq, base) ? peer.next_seq : peer.send_base;
  detail::session_log()->info("Peer sends from sequence {}; receive window moved from {}", from,
                              base);
  recv_window.rebase(from);
  nack_times.clear();
}

}  // namespace quorvel_transport
