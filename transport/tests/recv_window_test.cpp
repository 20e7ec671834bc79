/*
 * Checks the receive window through its public calls. It is a 512-slot range starting at base that
 * takes each sequence number once, hands the in-order run from base to drain and moves base past
 * it, and reports the cumulative ack, gaps, missing numbers and free slots. Bases near the top of
 * the 32-bit range check that the comparisons wrap.
 */
#include "quorvel_transport/recv_window.hpp"

#include <gtest/gtest.h>

namespace quorvel_transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each payload is the single byte of its offset, so a drained payload shows which slot it came
// from; every insert here is expected to succeed.
RecvWindow with_slots(std::uint32_t base, std::initializer_list<std::uint32_t> offsets) {
  RecvWindow w(base);
  for (auto o : offsets) EXPECT_TRUE(w.insert(base + o, {static_cast<std::uint8_t>(o)}));
  return w;
}

TEST(RecvWindow, NewWindowIsEmpty) {
  const RecvWindow w(0);
  EXPECT_EQ(w.cumulative_ack(), 0u);
  EXPECT_EQ(w.free_slots(), 512);
  EXPECT_FALSE(w.has_gap());
  EXPECT_TRUE(w.missing().empty());
}

TEST(RecvWindow, InsertAcceptsOnlyEmptySlotsInsideTheWindow) {
  // At base 0xFFFFFF00 the last slot, base + 511, wraps to 0xFF, and for base 0 the number base -
  // 1 wraps to 0xFFFFFFFF; both must still be judged relative to base.
  for (const std::uint32_t base : {0u, 1000u, 0xFFFFFF00u}) {
    SCOPED_TRACE(base);
    RecvWindow w(base);
    EXPECT_TRUE(w.insert(base + 511, {1}));
    EXPECT_FALSE(w.insert(base + 512, {2}));
    EXPECT_FALSE(w.insert(base - 1, {3}));
    EXPECT_TRUE(w.insert(base + 3, {4}));
    EXPECT_FALSE(w.insert(base + 3, {5}));
    // Only slots 511 and 3 are held: the rejected inserts took no slot, so 512 - 2 = 510.
    EXPECT_EQ(w.free_slots(), 510);
    EXPECT_TRUE(w.insert(base, {6}));
    const auto out = w.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Bytes{6});
    // Draining slot base moved base to base + 1, so the delivered number now lies before the
    // window.
    EXPECT_FALSE(w.insert(base, {7}));  // already delivered
  }
}

TEST(RecvWindow, BoundedDrainStopsAtTheLimitAndKeepsTheRest) {
  struct Case {
    std::size_t limit;
    std::size_t taken;
    std::uint32_t base_after;
  };
  // Slots 0, 1 and 2 form the in-order run and slot 4 sits behind a hole, so a limit of 9 still
  // yields only three payloads and base stops at 13.
  for (const Case c : {Case{0, 0, 10}, Case{2, 2, 12}, Case{3, 3, 13}, Case{9, 3, 13}}) {
    SCOPED_TRACE(c.limit);
    auto w = with_slots(10, {0, 1, 2, 4});
    const auto out = w.drain(c.limit);
    ASSERT_EQ(out.size(), c.taken);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], Bytes{std::uint8_t(i)});
    EXPECT_EQ(w.base(), c.base_after);
    EXPECT_EQ(w.cumulative_ack(), 13u);  // what stays is still held in order
    // Drained slots are freed, e.g. a limit of 2 leaves 512 - 4 + 2 = 510.
    EXPECT_EQ(w.free_slots(), 512 - 4 + c.taken);
  }
}

TEST(RecvWindow, DrainDeliversTheInOrderRunAndKeeps512Slots) {
  // Offsets 0, 1 and 3 from 0xFFFFFFFF are the numbers 0xFFFFFFFF, 0 and 2.
  auto w = with_slots(0xFFFFFFFF, {0, 1, 3});
  EXPECT_EQ(w.cumulative_ack(), 1u);  // 0xFFFFFFFF + 2, wrapped
  const auto out = w.drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Bytes{0});
  EXPECT_EQ(out[1], Bytes{1});
  EXPECT_EQ(w.base(), 1u);
  EXPECT_EQ(w.cumulative_ack(), 1u);
  EXPECT_EQ(w.free_slots(), 511);
  // Number 1 fills the hole left between the drained run and the payload held at 2.
  EXPECT_TRUE(w.insert(1, {9}));  // the former slot 3 is now slot 1
  EXPECT_EQ(w.cumulative_ack(), 3u);
  EXPECT_TRUE(w.insert(1 + 511, {10}));
  // The window still spans 512 numbers after base moved, so 1 + 512 is just past its end.
  EXPECT_FALSE(w.insert(1 + 512, {11}));
  const auto rest = w.drain();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1], Bytes{3});
}

TEST(RecvWindow, GapsAndMissingNumbers) {
  auto evens = std::vector<std::uint32_t>{};
  for (std::uint32_t i = 0; i <= 38; i += 2) evens.push_back(i);
  RecvWindow odd(500);
  for (std::uint32_t i = 1; i <= 39; i += 2) odd.insert(500 + i, {1});

  struct Case {
    const char* name;
    RecvWindow window;
    bool gap;
    std::vector<std::uint32_t> offsets;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"long empty run stops after nine", with_slots(7, {10}), true, {0, 1, 2, 3, 4, 5, 6, 7, 8}});
  // Twenty isolated holes from 500 to 538 are all listed, unlike the single long run in the first
  // case, which is cut at nine numbers.
  cases.push_back({"isolated holes do not stop the scan", std::move(odd), true, evens});
  cases.push_back({"only slot 5", with_slots(0xFFFFFFFD, {5}), true, {0, 1, 2, 3, 4}});
  // A run that starts at base with nothing after it has no gap and nothing missing.
  cases.push_back({"only slot 0", with_slots(3, {0}), false, {}});
  cases.push_back({"contiguous run", with_slots(3, {0, 1, 2}), false, {}});
  cases.push_back({"holes then a run", with_slots(0, {2, 3, 5}), true, {0, 1, 4}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.window.has_gap(), c.gap);
    std::vector<std::uint32_t> expected;
    // Expected numbers are base plus offset in 32-bit arithmetic, so the case at 0xFFFFFFFD lists
    // 0xFFFFFFFD through 1.
    for (auto o : c.offsets) expected.push_back(c.window.base() + o);
    EXPECT_EQ(c.window.missing(), expected);
  }
}

TEST(RecvWindow, FreeSlotsCountsFilledSlotsAnywhere) {
  auto w = with_slots(0, {0, 100, 511});
  EXPECT_EQ(w.free_slots(), 509);
  // Inserts at 0, 100 and 511 are refused as duplicates, which is why their results are not
  // checked here.
  for (std::uint32_t i = 0; i < 512; ++i) w.insert(i, {1});
  EXPECT_EQ(w.free_slots(), 0);
  EXPECT_EQ(w.cumulative_ack(), 512u);
  EXPECT_EQ(w.drain().size(), 512u);
  EXPECT_EQ(w.free_slots(), 512);
}

TEST(RecvWindow, RebaseEmptiesEverySlot) {
  auto w = with_slots(10, {0, 2});
  // Rebase discards held payloads without delivering them; the old number 12 then lies outside the
  // new window.
  w.rebase(3000);
  EXPECT_EQ(w.base(), 3000u);
  EXPECT_EQ(w.free_slots(), 512);
  EXPECT_TRUE(w.drain().empty());
  EXPECT_TRUE(w.insert(3000, {1}));
  EXPECT_FALSE(w.insert(12, {1}));
}

}  // namespace
}  // namespace quorvel_transport
