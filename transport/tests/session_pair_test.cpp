/*
 * Runs two sessions end to end through the harness's seeded lossy cable on a virtual clock and
 * checks what a user sees. Every queued payload arrives once and in order under loss, corruption,
 * duplication and reordering. A lossless exchange needs no retransmission or NACK. Silence longer
 * than the heartbeat limit is detected, while a shorter one is bridged.
 */
#include <gtest/gtest.h>

#include "session_harness.hpp"

namespace quorvel_transport {
namespace {

using namespace harness;

// The harness hands outbox payloads to the session only as the window admits them.
void queue(Endpoint& e, const std::vector<Bytes>& payloads) {
  e.outbox.insert(e.outbox.end(), payloads.begin(), payloads.end());
}

TEST(SessionPair, PayloadsArriveInOrderExactlyOnce) {
  struct Case {
    const char* name;
    Faults faults;
    std::uint32_t count;
    std::size_t size;
  };
  const Case cases[] = {
      {"clean cable", {}, 3000, 1400},
      {"10% loss both ways", {.loss = 0.10}, 3000, 200},
      {"loss, corruption, duplication, reordering and delay",
       {.loss = 0.05,
        .corruption = 0.05,
        .duplication = 0.05,
        .reordering = 0.2,
        .delay = 2ms,
        .jitter = 5ms},
       2000,
       300},
  };
  for (const auto& c : cases) {
    // Each seed gives both cable directions their own random streams, so a failure repeats under
    // the same seed.
    for (const std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      SessionPair pair(c.faults, seed);
      pair.connect();
      ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
      const auto to_b = numbered_stream(1, 0, c.count, c.size);
      const auto to_a = numbered_stream(2, 0, c.count, c.size);
      queue(pair.a, to_b);
      queue(pair.b, to_a);
      // Both send windows must also be empty, so every payload is acknowledged and no
      // retransmission is still pending when the run stops.
      const bool done = pair.run_until(
          [&] {
            return pair.b.delivered.size() >= to_b.size() &&
                   pair.a.delivered.size() >= to_a.size() &&
                   pair.a.session.send_window.entries.empty() &&
                   pair.b.session.send_window.entries.empty();
          },
          600s);
      EXPECT_TRUE(done);
      EXPECT_EQ(pair.b.delivered, to_b);
      EXPECT_EQ(pair.a.delivered, to_a);
      EXPECT_TRUE(pair.established());
      EXPECT_FALSE(pair.a.left_at || pair.b.left_at);
      EXPECT_FALSE(pair.a.dead_at || pair.b.dead_at);
      if (c.faults.loss > 0) {
        // The bound is half the expected loss among the payloads alone, e.g. 3000 × 0.10 / 2 =
        // 150; the channels also lose ACKs and other frames, so the real count runs higher.
        EXPECT_GT(pair.ab.lost, static_cast<std::uint64_t>(c.count * c.faults.loss / 2));
        EXPECT_GT(pair.ba.lost, static_cast<std::uint64_t>(c.count * c.faults.loss / 2));
        EXPECT_GT(pair.a.session.retransmit_total, 0u);
        EXPECT_GT(pair.b.session.retransmit_total, 0u);
      }
      if (c.faults.corruption > 0) {
        // A flipped bit has to be refused when the frame is decoded, and the channel counts it as
        // malformed.
        EXPECT_GT(pair.ab.malformed + pair.ba.malformed, 0u);
      }
      // Delivery keeps going after the bulk: one more payload each way.
      pair.a.outbox.push_back(numbered_payload(1, c.count));
      ASSERT_TRUE(pair.run_until([&] { return pair.b.delivered.size() == to_b.size() + 1; }, 30s));
      EXPECT_EQ(pair.b.delivered.back(), numbered_payload(1, c.count));
    }
  }
}

TEST(SessionPair, LosslessTwoWayStreamNeverRetransmits) {
  struct Case {
    const char* name;
    std::uint32_t to_b, to_a;
    std::size_t size;
    std::chrono::microseconds delay;
  };
  const Case cases[] = {
      {"equal streams of full frames", 4000, 4000, 1400, 300us},
      {"equal streams of small frames", 4000, 4000, 64, 300us},
      {"a heavy and a light stream", 4000, 300, 1400, 300us},
      {"a longer cable", 4000, 4000, 600, 5ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only delay, no random faults, with a fixed seed.
    SessionPair pair({.delay = c.delay}, 5);
    pair.connect();
    ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
    const auto to_b = numbered_stream(1, 0, c.to_b, c.size);
    const auto to_a = numbered_stream(2, 0, c.to_a, c.size);
    queue(pair.a, to_b);
    queue(pair.b, to_a);
    ASSERT_TRUE(pair.run_until(
        [&] {
          return pair.b.delivered.size() == to_b.size() && pair.a.delivered.size() == to_a.size();
        },
        120s));
    EXPECT_EQ(pair.b.delivered, to_b);
    EXPECT_EQ(pair.a.delivered, to_a);
    for (const Endpoint* e : {&pair.a, &pair.b}) {
      EXPECT_EQ(e->session.retransmit_total, 0u);
      EXPECT_EQ(e->session.nack_total, 0u);
      // Both fast retransmit and a time-out lower ssthresh, so an unchanged value shows neither
      // happened, while cwnd grew past its start.
      EXPECT_EQ(e->session.send_window.ssthresh, SendWindow::INITIAL_SSTHRESH);
      EXPECT_GT(e->session.send_window.cwnd, SendWindow::INITIAL_CWND);
    }
  }
}

TEST(SessionPair, BlackoutLongerThanTheHeartbeatLimitIsDetected) {
  SessionPair pair({.loss = 0.05}, 7);
  pair.connect();
  ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
  queue(pair.a, numbered_stream(1, 0, 200));
  pair.run_for(2s);
  ASSERT_FALSE(pair.a.dead_at || pair.b.dead_at);

  // Both directions go silent at once, so each side stops hearing the other.
  pair.ab.blackout = pair.ba.blackout = true;
  ASSERT_TRUE(pair.run_until([&] { return pair.a.dead_at && pair.b.dead_at; }, 10s));
  for (const Endpoint* e : {&pair.a, &pair.b}) {
    const auto silence = *e->dead_at - e->session.last_frame_received;
    // Missed heartbeats are counted at heartbeat times from 2.5 s of silence on, and dead_at is
    // set at the fifth, which falls between 4.5 s and 5 s after the last frame.
    EXPECT_GE(silence, 4500ms);
    EXPECT_LT(silence, 5000ms);
  }
  // The silence is seen long before the retry limit would have ended the session.
  EXPECT_EQ(pair.a.session.state, SessionState::Established);
}

TEST(SessionPair, ShortBlackoutIsBridged) {
  SessionPair pair({}, 8);
  pair.connect();
  ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
  const auto to_b = numbered_stream(1, 0, 500);
  queue(pair.a, to_b);
  // The 5 ms let the first payloads go out before the cable goes dark.
  pair.run_for(5ms);
  pair.ab.blackout = pair.ba.blackout = true;
  // Two seconds stay below the 2.5 s of silence from which missed heartbeats are counted.
  pair.run_for(2000ms);
  pair.ab.blackout = pair.ba.blackout = false;
  ASSERT_TRUE(pair.run_until([&] { return pair.b.delivered.size() == to_b.size(); }, 60s));
  EXPECT_EQ(pair.b.delivered, to_b);
  EXPECT_FALSE(pair.a.dead_at || pair.b.dead_at);
  // Frames heard after the blackout clear the missed count.
  EXPECT_EQ(pair.a.session.missed_heartbeats, 0u);
}

}  // namespace
}  // namespace quorvel_transport
