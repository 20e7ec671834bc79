#pragma once
// The link manager's rules that need no adapter: the frames it builds itself, what it changes
// in the session's frames, and what a snapshot records.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/persist.hpp"
#include "quorvel_transport/session.hpp"
#include "usb_transport/device.hpp"

namespace quorvel_api {

inline constexpr std::uint16_t SYN_WINDOW = 64;  // the window a SYN announces

quorvel_transport::LinkFrame build_syn(const quorvel_transport::Session& session);
// Carries the session's handshake sync numbers.
quorvel_transport::LinkFrame build_syn_ack(const quorvel_transport::Session& session);
quorvel_transport::LinkFrame build_fin(const quorvel_transport::Session& session);
// A pure ACK of what the session holds in order, with its free receive window.
quorvel_transport::LinkFrame build_ack(const quorvel_transport::Session& session);
// An ACK frame without payload.
bool pure_ack(const quorvel_transport::LinkFrame& frame);

// DATA, ACK, FIN and HEARTBEAT frames acknowledge no further than `base`: an `ack` ahead of
// it is lowered to it; one behind it stays. Other frames are not acknowledgements.
bool acknowledges(const quorvel_transport::LinkFrame& frame);
bool acks_beyond(const quorvel_transport::LinkFrame& frame, std::uint32_t base);
// True when the frame was changed.
bool lower_ack(quorvel_transport::LinkFrame& frame, std::uint32_t base);
// Of several ACK frames without payload only the last is kept; the others keep their order.
void drop_superseded_acks(std::vector<quorvel_transport::LinkFrame>& frames);

// The bytes of every piece in the queue.
std::size_t queued_bytes(const std::deque<std::vector<std::uint8_t>>& queue);

// Session, unacknowledged payloads (the oldest that a snapshot can list, numbering resuming
// after them), received payloads and the completed message, copied.
quorvel_transport::SessionSnapshot snapshot_of(
    const quorvel_transport::Session& session, const std::deque<std::vector<std::uint8_t>>& queue,
    const std::optional<std::vector<std::uint8_t>>& completed);

}  // namespace quorvel_api
