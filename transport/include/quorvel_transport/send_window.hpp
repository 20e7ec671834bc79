#pragma once
// The DATA payloads sent and not yet acknowledged, with the congestion window.
#include <cstdint>
#include <deque>
#include <vector>

#include "quorvel_transport/pending_entry.hpp"
#include "quorvel_transport/serial.hpp"

namespace quorvel_transport {

struct SendEntry {
  std::vector<std::uint8_t> data;
  Instant sent_at;  // last transmission
  std::uint32_t seq = 0;
  std::uint32_t retries = 0;  // 0: never sent again, the only entries that give RTT samples
  // Last sent before a restart or a reconnection: its round trip would span the outage, so it
  // gives no sample either.
  bool carried_over = false;
  // The peer asked for it (a NACK) or showed it missing (duplicate acknowledgements): a time-out
  // of it is a loss, never a hold.
  bool missed = false;
};

struct SendWindow {
  static constexpr std::uint32_t INITIAL_CWND = 64;
  static constexpr std::uint32_t INITIAL_SSTHRESH = 256;
  static constexpr std::uint16_t MAX_WINDOW = 512;

  std::deque<SendEntry> entries;  // oldest first, consecutive numbers from `base`
  std::uint32_t base = 0;
  std::uint32_t next_seq = 0;
  std::uint32_t cwnd = INITIAL_CWND;
  std::uint32_t ssthresh = INITIAL_SSTHRESH;
  std::uint32_t ca_counter = 0;
  std::uint16_t peer_window = MAX_WINDOW;
  std::uint16_t max_window = MAX_WINDOW;

  explicit SendWindow(std::uint32_t initial_seq = 0) : base(initial_seq), next_seq(initial_seq) {}

  // Appends the payload under `next_seq` and returns that number. Checks no limit.
  std::uint32_t push(std::vector<std::uint8_t> data, Instant now);
  SendEntry* find(std::uint32_t seq);
  // Releases the entries that precede `ack` and grows the congestion window by them; an ack
  // beyond `next_seq` releases nothing.
  std::vector<SendEntry> acknowledge(std::uint32_t ack);
  // Releases the entries that precede `seq` without touching the congestion window (the peer
  // is known to hold them, but this is no round trip).
  std::vector<SendEntry> release_before(std::uint32_t seq);
  // Rebuilds the entries from a snapshot; the congestion values are kept.
  void restore(std::uint32_t next, std::vector<PendingEntry> pending, Instant now);

  std::uint32_t in_flight() const { return next_seq - base; }
};

}  // namespace quorvel_transport
