#pragma once
// How far the receiver may acknowledge. The peer drops what is acknowledged, so an
// acknowledgement never covers what a crash could still take back. Without a snapshot that is
// everything the receive window holds in order (its base). With one, the acknowledgement goes
// up to the first payload the gateway still holds (in the receive queue, the completed-message
// slot or a message being handed on), or to what the last completed save holds, whichever is
// further: a payload handed on in full is no longer the gateway's to keep, and what it still
// holds a crash cannot lose once a save holds it.
#include <cstdint>
#include <optional>

#include "quorvel_transport/frame.hpp"

namespace quorvel_api {

class AckLimit {
 public:
  // What a snapshot taken now holds, for saved() once it has been written.
  struct Taken {
    std::uint32_t recv_base = 0;
    std::uint64_t moves = 0;
  };

  AckLimit(bool persist, std::uint32_t recv_base) : persist_(persist), saved_(recv_base) {}

  // The furthest acknowledgement allowed while the receive window's base is `recv_base`.
  std::uint32_t limit(std::uint32_t recv_base) const;

  Taken taken(std::uint32_t recv_base) const { return {recv_base, moves_}; }
  // A save completed that holds what `taken` describes.
  void saved(const Taken& taken);
  // The gateway holds nothing of what it took from the session before `recv_base`.
  void released(std::uint32_t recv_base);
  // The receive window moved to the peer's numbering (a handshake's sync) without a delivery.
  // Acknowledging the moved base itself is not safe: a window moved back to the peer's next
  // number would release all that the peer still holds, of which the gateway may have handed
  // on nothing yet and saved only part. The peer's oldest unacknowledged number,
  // `peer_send_base`, releases nothing in any numbering; it holds until a save records the move.
  void moved(std::optional<std::uint32_t> peer_send_base);
  // A move that no completed save records yet.
  bool move_unsaved() const { return move_limit_.has_value(); }

  // Acknowledgements sent, by the frames that carry them.
  void sent(const quorvel_transport::LinkFrame& frame);
  // What went out says nothing about the next link.
  void forget_sent() { last_sent_.reset(); }
  // A pure ACK that the limit lowers to what was last sent adds nothing: the peer would count
  // it as a duplicate that asks for a retransmission.
  bool repeats_last(const quorvel_transport::LinkFrame& pure_ack, std::uint32_t recv_base) const;
  // The limit has moved past the last acknowledgement sent (or none went out yet): what a save
  // or a hand-on has just made safe goes out now, not with the next frame.
  bool news(std::uint32_t recv_base) const;

 private:
  bool persist_;
  std::uint32_t saved_;  // the receive base that the last completed save holds
  // Handed on up to here, in the numbering since the last move.
  std::optional<std::uint32_t> released_;
  std::optional<std::uint32_t> move_limit_;
  std::uint64_t moves_ = 0;
  std::optional<std::uint32_t> last_sent_;
};

}  // namespace quorvel_api
