/*
 * Checks the send window. push numbers payloads consecutively from next_seq with 32-bit wrap.
 * acknowledge(ack) releases the entries before ack only when ack falls after base and no later
 * than next_seq, and grows cwnd. release_before makes the same release without growth, and restore
 * rebuilds the entries with fresh send times while keeping the congestion values.
 */
#include "quorvel_transport/send_window.hpp"

#include <gtest/gtest.h>

namespace quorvel_transport {
namespace {

const Instant T0 = Instant{} + std::chrono::hours(1);

// Payload i is the single byte i, all sent at T0.
SendWindow window_with(std::uint32_t first, std::uint32_t count) {
  SendWindow w(first);
  for (std::uint32_t i = 0; i < count; ++i) w.push({static_cast<std::uint8_t>(i)}, T0);
  return w;
}

TEST(SendWindow, StartsWithTheInitialValues) {
  const SendWindow w(77);
  EXPECT_EQ(w.base, 77u);
  EXPECT_EQ(w.next_seq, 77u);
  EXPECT_EQ(w.cwnd, 64u);
  EXPECT_EQ(w.ssthresh, 256u);
  EXPECT_EQ(w.ca_counter, 0u);
  EXPECT_EQ(w.peer_window, 512);
  EXPECT_EQ(w.max_window, 512);
  EXPECT_TRUE(w.entries.empty());
}

TEST(SendWindow, PushNumbersConsecutivelyAcrossTheWrap) {
  SendWindow w(0xFFFFFFFE);
  EXPECT_EQ(w.push({1}, T0), 0xFFFFFFFEu);
  EXPECT_EQ(w.push({2}, T0 + std::chrono::milliseconds(1)), 0xFFFFFFFFu);
  EXPECT_EQ(w.push({3}, T0), 0u);
  EXPECT_EQ(w.next_seq, 1u);
  EXPECT_EQ(w.in_flight(), 3u);
  ASSERT_NE(w.find(0xFFFFFFFF), nullptr);
  EXPECT_EQ(w.find(0xFFFFFFFF)->data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(w.find(0xFFFFFFFF)->sent_at, T0 + std::chrono::milliseconds(1));
  EXPECT_EQ(w.find(0xFFFFFFFF)->retries, 0u);
  EXPECT_EQ(w.find(1), nullptr);
}

TEST(SendWindow, AcknowledgeReleasesExactlyThePrecedingEntries) {
  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t ack;
    std::size_t released;
    std::uint32_t base_after;
  };
  // With first 10 and four entries next_seq is 14: acks at or before base 10, or past 14, release
  // nothing; across the wrap the entries are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, so ack 1 releases
  // three.
  const Case cases[] = {
      {"ack at base", 10, 4, 10, 0, 10},
      {"ack before base", 10, 4, 9, 0, 10},
      {"ack beyond next_seq", 10, 4, 15, 0, 10},
      {"ack far beyond", 10, 4, 10 + 0x7FFFFFF0u, 0, 10},
      {"partial", 10, 4, 12, 2, 12},
      {"ack at next_seq", 10, 4, 14, 4, 14},
      {"across the wrap", 0xFFFFFFFE, 4, 1, 3, 1},
      {"nothing in flight", 5, 0, 5, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window_with(c.first, c.count);
    const auto removed = w.acknowledge(c.ack);
    ASSERT_EQ(removed.size(), c.released);
    for (std::size_t i = 0; i < removed.size(); ++i)
      EXPECT_EQ(removed[i].seq, static_cast<std::uint32_t>(c.first + i));
    EXPECT_EQ(w.base, c.base_after);
    EXPECT_EQ(w.next_seq, static_cast<std::uint32_t>(c.first + c.count));
    EXPECT_EQ(w.entries.size(), c.count - c.released);
    if (!w.entries.empty()) {
      EXPECT_EQ(w.entries.front().seq, w.base);
    }
    // cwnd 64 is below ssthresh 256, so slow start adds one per released entry.
    EXPECT_EQ(w.cwnd, 64u + c.released);
  }
}

TEST(SendWindow, CongestionWindowGrowth) {
  {
    SCOPED_TRACE("slow start may pass ssthresh in one step");
    // cwnd 250 is below ssthresh 256 when the call starts, so all ten released entries count one
    // each, giving 260 rather than switching mode at 256.
    auto w = window_with(0, 10);
    w.cwnd = 250;
    w.acknowledge(10);
    EXPECT_EQ(w.cwnd, 260u);
    EXPECT_EQ(w.ca_counter, 0u);
  }
  {
    SCOPED_TRACE("congestion avoidance: one frame per cwnd acknowledged, across calls");
    // Above ssthresh, ca_counter counts released entries across calls and cwnd grows by one once
    // the counter reaches cwnd: 299 single releases leave it at 299, and the 300th lifts cwnd to
    // 301 and clears the counter.
    auto w = window_with(0, 300);
    w.cwnd = 300;
    for (std::uint32_t a = 1; a < 300; ++a) w.acknowledge(a);
    EXPECT_EQ(w.cwnd, 300u);
    EXPECT_EQ(w.ca_counter, 299u);
    w.acknowledge(300);
    EXPECT_EQ(w.cwnd, 301u);
    EXPECT_EQ(w.ca_counter, 0u);
  }
  {
    SCOPED_TRACE("capped at max_window");
    auto w = window_with(0, 100);
    // 500 + 100 would be 600, so the cap at max_window 512 applies.
    w.cwnd = 500;
    w.ssthresh = 1000;
    w.acknowledge(100);
    EXPECT_EQ(w.cwnd, 512u);
  }
  {
    SCOPED_TRACE("an ack that releases nothing changes nothing");
    auto w = window_with(0, 5);
    w.cwnd = 300;
    w.ca_counter = 7;
    // Ack 0 equals base and ack 6 lies past next_seq 5.
    w.acknowledge(0);
    w.acknowledge(6);
    EXPECT_EQ(w.cwnd, 300u);
    EXPECT_EQ(w.ca_counter, 7u);
  }
}

TEST(SendWindow, ReleaseBeforeLeavesTheCongestionWindowAlone) {
  auto w = window_with(100, 5);
  EXPECT_EQ(w.release_before(103).size(), 3u);
  EXPECT_EQ(w.base, 103u);
  EXPECT_EQ(w.cwnd, 64u);
  // 200 lies past next_seq 105, so nothing is released and base stays.
  EXPECT_TRUE(w.release_before(200).empty());
  EXPECT_EQ(w.base, 103u);
}

TEST(SendWindow, RestoreRebuildsEntriesAndKeepsCongestionValues) {
  SendWindow w(13);
  w.cwnd = 99;
  const Instant later = T0 + std::chrono::seconds(3);
  // The arguments are next_seq 13 and the entries with their numbers; base comes from the first
  // entry, 10.
  w.restore(13, {{10, {1}}, {11, {2, 2}}, {12, {3}}}, later);
  EXPECT_EQ(w.base, 10u);
  EXPECT_EQ(w.next_seq, 13u);
  ASSERT_EQ(w.entries.size(), 3u);
  EXPECT_EQ(w.entries[1].seq, 11u);
  EXPECT_EQ(w.entries[1].data, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(w.entries[1].sent_at, later);
  EXPECT_EQ(w.entries[1].retries, 0u);
  EXPECT_EQ(w.cwnd, 99u);

  // With no entries, base equals next_seq.
  w.restore(40, {}, later);
  EXPECT_EQ(w.base, 40u);
  EXPECT_EQ(w.next_seq, 40u);
  EXPECT_TRUE(w.entries.empty());
}

}  // namespace
}  // namespace quorvel_transport
