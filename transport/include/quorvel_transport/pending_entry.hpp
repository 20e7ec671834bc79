#pragma once
// One DATA payload the peer has not acknowledged yet; the unit of the send window and of
// the snapshot's pending list.
#include <cstdint>
#include <vector>

namespace quorvel_transport {

struct PendingEntry {
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;  // at most 1400 bytes

  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

}  // namespace quorvel_transport
