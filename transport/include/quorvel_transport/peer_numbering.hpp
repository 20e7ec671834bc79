#pragma once
// Whose numbers a side may take from its peer at a handshake, and what it must keep for the peer
// when it goes.
//
// A receive position counts the DATA numbers of one peer session, and a peer's receive position
// counts ours. Numbers of another session mean nothing here: a peer that started afresh numbers
// from 0 again, so its numbers can fall anywhere in ours by chance. So the windows' numbers
// belong to the peer session they were last settled with (`Session::numbered_with`, which the
// snapshot records as its remote id), and a handshake with any other session keeps everything
// unacknowledged and counts that session's DATA from its oldest unacknowledged number.
//
// A SYN-ACK carries its sender's numbers before it has seen ours, and it may have settled with
// another session of ours since (one that a run without a snapshot started): a side releases
// nothing on a SYN-ACK, only on numbers that a peer sends after taking ours (the handshake ACK),
// and the peer's first acknowledgement releases the rest.
#include <cstdint>
#include <optional>

#include "quorvel_transport/session.hpp"

namespace quorvel_transport {

// What one side does with its peer's numbers.
struct SyncPlan {
  // Sending stream: the peer holds what precedes this number.
  std::optional<std::uint32_t> release_before;
  // Receiving stream: the window starts over here, forgetting what it held ...
  std::optional<std::uint32_t> rebase_to;
  // ... or keeps its base and forgets only the numbers from here on (never sent under them).
  std::optional<std::uint32_t> discard_from;
};

struct OwnNumbers {
  HandshakeSync sync;             // send base, next number, receive base
  std::uint32_t recv_cumulative;  // the receive window's in-order run ends here
};

// `same_session`: the peer's id is the one our windows were settled with. `after_ours`: the
// peer's numbers come after it took ours (a handshake ACK), not before (a SYN-ACK).
SyncPlan plan_sync(const OwnNumbers& own, const HandshakeSync& peer, bool same_session,
                   bool after_ours);

// A side that goes keeps its receive position (the snapshot is saved, never deleted) while the
// peer may still hold what it handed on: the peer learns of a hand-on only from an
// acknowledgement, which may be lost, and a side that came back without the position would take
// those payloads as new. Nothing is known to be at stake before any peer session was settled.
bool keeps_position(const Session& session);

}  // namespace quorvel_transport
