/*
 * Keeps out-of-order payloads in a ring of SIZE slots: slot(i) holds sequence base_ + i, head_
 * marks where offset 0 sits, and filled_ counts occupied slots. insert places a payload by its
 * offset. drain hands out the contiguous run from the base and moves base_ forward.
 * cumulative_ack, has_gap and missing read the same slots to report what has arrived and what
 * should be asked for again.
 */
#include "quorvel_transport/recv_window.hpp"

namespace quorvel_transport {

RecvWindow::RecvWindow(std::uint32_t base) : slots_(SIZE), base_(base) {}

bool RecvWindow::insert(std::uint32_t seq, std::vector<std::uint8_t> payload) {
  const std::uint32_t i = seq - base_;  // a number before base gives a huge offset
  // Offsets of SIZE or more, including those of numbers before the base, are refused.
  if (i >= SIZE) return false;
  auto& s = slot(i);
  // A duplicate keeps the first copy and reports false.
  if (s) return false;
  s = std::move(payload);
  ++filled_;
  return true;
}

std::uint32_t RecvWindow::cumulative_ack() const {
  // Counts the filled run from the base: with base 10 and offsets 0 and 1 filled but 2 empty, the
  // result is 12.
  std::uint32_t run = 0;
  while (run < SIZE && slot(run)) ++run;
  return base_ + run;
}

std::uint16_t RecvWindow::free_slots() const {
  return filled_ >= SIZE ? 0 : static_cast<std::uint16_t>(SIZE - filled_);
}

std::vector<std::vector<std::uint8_t>> RecvWindow::drain() {
  return drain(SIZE);
}

std::vector<std::vector<std::uint8_t>> RecvWindow::drain(std::size_t limit) {
  std::vector<std::vector<std::uint8_t>> out;
  // Stops at the first empty slot, so only in-order payloads leave.
  while (out.size() < limit && filled_ > 0 && slot(0)) {
    auto& s = slot(0);
    out.push_back(std::move(*s));
    s.reset();
    head_ = (head_ + 1) % SIZE;
    ++base_;
    --filled_;
  }
  return out;
}

bool RecvWindow::has_gap() const {
  if (filled_ == 0) return false;
  std::size_t first_empty = 0;
  while (first_empty < SIZE && slot(first_empty)) ++first_empty;
  // A full run with no empty slot has no gap.
  if (first_empty == SIZE) return false;
  // Every filled slot lies before the first empty one exactly when the run from 0 holds them all.
  return first_empty < filled_;
}

std::vector<std::uint32_t> RecvWindow::missing() const {
  std::vector<std::uint32_t> list;
  for (std::size_t i = 0; i < SIZE; ++i) {
    if (slot(i)) continue;
    list.push_back(base_ + static_cast<std::uint32_t>(i));
    // Stops early once more than eight numbers are listed and both this slot and the one before it
    // are empty.
    if (i > 0 && !slot(i - 1) && list.size() > 8) break;
  }
  std::size_t last = SIZE;
  for (std::size_t i = SIZE; i-- > 0;) {
    if (slot(i)) {
      last = i;
      break;
    }
  }
  if (last == SIZE) return {};
  // Empty slots at or after the last filled one are not gaps yet: with base 10 and offsets 0 and 3
  // filled, only 11 and 12 remain.
  std::erase_if(list, [&](std::uint32_t seq) { return seq - base_ >= last; });
  return list;
}

void RecvWindow::rebase(std::uint32_t new_base) {
  for (auto& s : slots_) s.reset();
  head_ = 0;
  filled_ = 0;
  base_ = new_base;
}

void RecvWindow::discard_from(std::uint32_t seq) {
  // A number before the base clears the whole window; the base itself does not move.
  const std::uint32_t from = seq_before(seq, base_) ? 0 : seq - base_;
  for (std::size_t i = from; i < SIZE; ++i) {
    auto& s = slot(i);
    if (s) {
      s.reset();
      --filled_;
    }
  }
}

}  // namespace quorvel_transport
