#pragma once
// Received DATA payloads held at their sequence positions until they can be delivered in order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel_transport/serial.hpp"

namespace quorvel_transport {

class RecvWindow {
 public:
  static constexpr std::uint16_t SIZE = 512;

  explicit RecvWindow(std::uint32_t base = 0);

  // False when the payload is a duplicate, already delivered or beyond the window.
  bool insert(std::uint32_t seq, std::vector<std::uint8_t> payload);
  // The next number still needed: `base` plus the run of filled slots from slot 0.
  std::uint32_t cumulative_ack() const;
  std::uint16_t free_slots() const;
  std::vector<std::vector<std::uint8_t>> drain();
  // At most `limit` payloads of the in-order run; the rest stays for a later drain.
  std::vector<std::vector<std::uint8_t>> drain(std::size_t limit);
  bool has_gap() const;
  // Numbers to ask for again, bounded once a long run of empty slots has been met.
  std::vector<std::uint32_t> missing() const;
  // Starts over at `new_base` with every slot empty (a peer that numbers differently).
  void rebase(std::uint32_t new_base);
  // Empties the slots of `seq` and every number after it.
  void discard_from(std::uint32_t seq);

  std::uint32_t base() const { return base_; }
  std::uint16_t size() const { return SIZE; }
  std::size_t filled() const { return filled_; }

 private:
  std::optional<std::vector<std::uint8_t>>& slot(std::size_t i) {
    return slots_[(head_ + i) % SIZE];
  }
  const std::optional<std::vector<std::uint8_t>>& slot(std::size_t i) const {
    return slots_[(head_ + i) % SIZE];
  }

  std::vector<std::optional<std::vector<std::uint8_t>>> slots_;  // ring of SIZE, slot 0 at head_
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
  std::uint32_t base_ = 0;
};

}  // namespace quorvel_transport
