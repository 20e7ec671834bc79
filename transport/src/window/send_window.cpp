/*
 * Queues unacknowledged entries in sequence order, with base as the oldest sequence and next_seq
 * as the next to assign. acknowledge releases entries through release_before and grows cwnd. Below
 * ssthresh it adds the number released; above it, ca_counter collects releases and cwnd grows by
 * one for each cwnd released.
 */
#include "quorvel_transport/send_window.hpp"

#include <algorithm>
#include <limits>

namespace quorvel_transport {

std::uint32_t SendWindow::push(std::vector<std::uint8_t> data, Instant now) {
  const std::uint32_t seq = next_seq;
  entries.push_back(SendEntry{std::move(data), now, seq, 0});
  ++next_seq;
  return seq;
}

SendEntry* SendWindow::find(std::uint32_t seq) {
  for (auto& e : entries)
    if (e.seq == seq) return &e;
  return nullptr;
}

std::vector<SendEntry> SendWindow::release_before(std::uint32_t seq) {
  std::vector<SendEntry> removed;
  // An acknowledgement beyond next_seq releases nothing.
  if (seq_before(next_seq, seq)) return removed;  // beyond anything sent
  // Releases every entry before seq: with seq 7 and entries 5, 6, 8, it releases 5 and 6.
  while (!entries.empty() && seq_diff(seq, entries.front().seq) > 0) {
    removed.push_back(std::move(entries.front()));
    entries.pop_front();
    ++base;
  }
  return removed;
}

std::vector<SendEntry> SendWindow::acknowledge(std::uint32_t ack) {
  auto removed = release_before(ack);
  const auto k = static_cast<std::uint32_t>(removed.size());
  if (k == 0) return removed;
  constexpr auto MAX = std::numeric_limits<std::uint32_t>::max();
  if (cwnd < ssthresh) {
    // With cwnd 4, ssthresh 8 and 6 released, cwnd becomes 10, still subject to max_window below.
    cwnd = cwnd > MAX - k ? MAX : cwnd + k;  // one step may pass ssthresh
  } else {
    ca_counter = ca_counter > MAX - k ? MAX : ca_counter + k;
    // With cwnd 10, ca_counter 9 and 3 released, the counter reaches 12, so cwnd becomes 11 and
    // the counter restarts at 0.
    if (ca_counter >= cwnd) {
      ca_counter = 0;
      if (cwnd < MAX) ++cwnd;
    }
  }
  cwnd = std::min<std::uint32_t>(cwnd, max_window);
  return removed;
}

void SendWindow::restore(std::uint32_t next, std::vector<PendingEntry> pending, Instant now) {
  base = pending.empty() ? next : pending.front().seq;
  next_seq = next;
  entries.clear();
  for (auto& p : pending) entries.push_back(SendEntry{std::move(p.data), now, p.seq, 0, true});
}

}  // namespace quorvel_transport
