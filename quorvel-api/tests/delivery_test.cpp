/*
 * Tests PacedDelivery, which hands a message's forwarding datagrams to a caller-supplied
 * DatagramSender over time. start() loads the datagrams with how long the link took to carry them
 * and a start instant. send_due() sends whatever is due at the instant it is given and reports a
 * DeliveryProgress, and next_due() says when to call again. hurry(), drop() and time_left()
 * reshape, end or measure the schedule. The App fake records each attempt with its virtual instant
 * and can refuse one, so tests check order, timing, byte counts and the resend after a failure.
 */
#include "quorvel_api/delivery.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_api/gateway.hpp"

namespace {

using namespace quorvel_api;
using namespace std::chrono_literals;
using Clock = PacedDelivery::Clock;
using quorvel_platform::OsError;

// An instant well past the clock's epoch, so it never equals App's default-constructed now.
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// Deterministic filler bytes that depend on the index and seed, so different seeds give different
// messages.
Bytes message_of(std::size_t len, std::uint8_t seed) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  if (len > 0 && b[0] == 0x02) b[0] = 0x03;
  return b;
}

// Splits the message the way the gateway does, using the seed as the message id too.
std::vector<Bytes> datagrams_of(std::size_t len, std::uint8_t seed = 1) {
  std::uint32_t msg_id = seed;
  return forwarding_datagrams(message_of(len, seed), msg_id);
}

// The application's socket: every attempt with its instant, refusing the n-th (from 1).
struct App {
  // The error every refused attempt returns; the tests compare the reported failure's code and
  // text with it.
  static inline const OsError REFUSED{105, "No buffer space available"};
  struct Attempt {
    Bytes datagram;
    Clock::time_point at;
  };
  std::vector<Attempt> attempts;
  // Zero never equals the attempt count after a push_back, so by default nothing is refused.
  std::size_t refuse_attempt = 0;
  // The instant stamped on each attempt; call() sets it before every send_due.
  Clock::time_point now{};

  DatagramSender sender() {
    // Records the attempt before deciding, so the refused attempt itself appears in attempts.
    return [this](ByteView datagram) -> std::expected<std::size_t, OsError> {
      attempts.push_back({Bytes(datagram.begin(), datagram.end()), now});
      if (attempts.size() == refuse_attempt) return std::unexpected(REFUSED);
      return datagram.size();
    };
  }
  // Setting now first makes each attempt carry the instant that send_due was given.
  DeliveryProgress call(PacedDelivery& d, Clock::time_point at, const DatagramSender& send) {
    now = at;
    return d.send_due(at, send);
  }
};

// When datagram k is due in a schedule that began at `start`.
Clock::time_point due(Clock::time_point start, std::size_t k, Clock::duration interval) {
  // The interval is multiplied by k itself, not by k minus the burst. With a burst of 2 and a 3 ms
  // interval, datagrams 0 and 1 are due at start, 2 at +6 ms and 3 at +9 ms.
  return k < DELIVERY_BURST_DATAGRAMS ? start : start + interval * static_cast<Clock::rep>(k);
}

// Calls send_due every `turn`, or at each next_due() when `turn` is zero (checking that a call
// just before it sends nothing), until the message is done. Gives the calls' progress.
std::vector<DeliveryProgress> drive(PacedDelivery& d, App& app, Clock::time_point from,
                                    Clock::duration turn) {
  const DatagramSender send = app.sender();
  std::vector<DeliveryProgress> calls;
  Clock::time_point t = from;
  // The guard caps the loop, so a schedule that never finishes fails the test instead of hanging.
  for (int guard = 0; guard < 100000; ++guard) {
    calls.push_back(app.call(d, t, send));
    // A failure also ends the drive; judging it is left to the caller.
    if (calls.back().done || calls.back().failure) return calls;
    if (turn > Clock::duration::zero()) {
      t += turn;
      continue;
    }
    const auto next = d.next_due();
    // If nothing is due while the message is unfinished, the loop breaks into the "never done"
    // failure.
    if (!next) break;
    const std::size_t before = app.attempts.size();
    // A probe 1 ns before the due instant must send nothing and report zero bytes, showing
    // send_due never sends early.
    const auto early = app.call(d, *next - 1ns, send);
    EXPECT_EQ(app.attempts.size(), before) << "sent before it was due";
    EXPECT_EQ(early.delivered_bytes, 0u);
    t = *next;
  }
  ADD_FAILURE() << "never done";
  return calls;
}

// The rows imply the spacing is carried_in divided by the datagram count (30 ms over 10 gives 3
// ms). A long carried_in is capped at the slowest pace (10400 us here), and an unknown time of
// zero uses the line's pace (5200 us). A single datagram leaves at once.
TEST(PacedDelivery, SpacesDatagramsAtTheLinksPaceAfterAFirstBurst) {
  const struct Case {
    const char* name;
    std::size_t len;
    Clock::duration carried_in;
    Clock::duration turn;  // zero: a call at each due instant; else shorter than the spacing
    Clock::duration spacing;
  } cases[] = {
      {"burst, then 3 ms apart", 10 * CHUNK_SIZE, 30ms, 0ns, 3ms},
      {"10 MB carried in 600 ms, 2 ms turns", 10'000'000, 600ms, 2ms, 3'896'103ns},
      {"turns 2 ms apart, datagrams 5 ms apart", 10 * CHUNK_SIZE, 50ms, 2ms, 5ms},
      {"carried at about two thirds of the line's rate: its own pace", 10 * CHUNK_SIZE, 80ms, 2ms,
       8ms},
      {"carried far slower: half the line's pace", 300'000, 1s, 0ns, 10400us},
      {"unknown time: the line's pace", MAX_REASSEMBLED_MESSAGE_LEN, 0ns, 2ms, 5200us},
      {"two chunk datagrams leave together", 2 * CHUNK_SIZE, 10ms, 0ns, 5ms},
      {"one datagram leaves at once", 1000, 50ms, 0ns, 0ns},
      {"65000 bytes, time unknown: at once", 65000, 0ns, 0ns, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> datagrams = datagrams_of(c.len);
    const std::size_t n = datagrams.size();
    PacedDelivery delivery;
    delivery.start(datagrams, c.carried_in, T0);
    EXPECT_TRUE(delivery.active());
    // A freshly started delivery is due immediately, at its start instant.
    EXPECT_EQ(delivery.next_due(), T0);
    App app;
    const auto calls = drive(delivery, app, T0, c.turn);

    ASSERT_EQ(app.attempts.size(), n);
    std::uint64_t bytes = 0;
    for (const auto& call : calls) {
      bytes += call.delivered_bytes;
      EXPECT_FALSE(call.failure);
    }
    // Summing delivered_bytes over all calls gives the message length, not the total datagram
    // size.
    EXPECT_EQ(bytes, c.len) << "the received-bytes statistic counts the message once";
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_FALSE(calls[i].done) << i;
    EXPECT_TRUE(calls.back().done);
    EXPECT_FALSE(delivery.active());
    EXPECT_EQ(delivery.next_due(), std::nullopt);

    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(app.attempts[k].datagram == datagrams[k]) << "in order, as given";
      // Only the first burst may leave together: datagram k must leave after the one a full burst
      // earlier.
      if (k >= DELIVERY_BURST_DATAGRAMS) {
        EXPECT_GT(app.attempts[k].at, app.attempts[k - DELIVERY_BURST_DATAGRAMS].at)
            << "more at once than the first burst";
      }
      const auto want = due(T0, k, c.spacing);
      // Calls placed exactly on the due instants must send at them. With a fixed turn, each
      // datagram goes at the first turn at or after its due instant, less than one turn late.
      EXPECT_GE(app.attempts[k].at, want);
      if (c.turn == Clock::duration::zero()) {
        EXPECT_EQ(app.attempts[k].at, want);
      } else {
        EXPECT_LT(app.attempts[k].at, want + c.turn);
      }
    }
    // Handing on takes about as long as the link took, and never longer.
    const auto took = app.attempts.back().at - T0;
    if (c.carried_in > Clock::duration::zero()) {
      // The total is at most carried_in plus one turn.
      EXPECT_LE(took, c.carried_in + c.turn);
      // The lower bound only holds when the spacing is below the cap. For 30 ms over 10 datagrams,
      // the last leaves at 27 ms, at least 24 ms. A capped pace finishes well before carried_in,
      // so no lower bound is checked then.
      if (n > DELIVERY_BURST_DATAGRAMS && c.spacing < SLOWEST_TIME_PER_DATAGRAM) {
        EXPECT_GE(took, c.carried_in - 2 * c.spacing);
      }
    }
    // One datagram is sent at the start instant without waiting.
    if (n == 1) {
      EXPECT_EQ(took, Clock::duration::zero()) << "a single datagram waits for nothing";
    }
  }
}

// When calls come late, each call sends just one overdue datagram and the schedule restarts from
// that call.
TEST(PacedDelivery, LateCallSendsOneDatagramAndTheRestFollowsAtThePace) {
  const std::vector<Bytes> datagrams = datagrams_of(10 * CHUNK_SIZE);
  PacedDelivery delivery;
  delivery.start(datagrams, 30ms, T0);  // 3 ms apart
  App app;
  const DatagramSender send = app.sender();
  const auto sent_at = [&](Clock::time_point at) {
    const std::size_t before = app.attempts.size();
    const auto progress = app.call(delivery, at, send);
    EXPECT_EQ(progress.done, app.attempts.size() == datagrams.size());
    return app.attempts.size() - before;
  };
  // The burst of two leaves at T0; datagram 2 is then due at T0+6 ms.
  EXPECT_EQ(sent_at(T0), 2u);
  // 3 ms behind: one of the two overdue ones goes, the other an interval later.
  EXPECT_EQ(sent_at(T0 + 9ms), 1u);
  // At 9 ms, datagrams 2 (due 6 ms) and 3 (due 9 ms) are overdue; only 2 goes, and 3 is
  // rescheduled one interval after the call, at 12 ms.
  EXPECT_EQ(delivery.next_due(), T0 + 12ms);
  // A turn of 100 ms: several are overdue, one goes, and the rest keeps the pace from here.
  EXPECT_EQ(sent_at(T0 + 100ms), 1u);
  // After datagram 3 goes at 100 ms, the six left (4 to 9) follow 3 ms apart from there, each
  // silent 1 ns before its instant.
  for (const auto at : {103ms, 106ms, 109ms, 112ms, 115ms, 118ms}) {
    SCOPED_TRACE(at.count());
    EXPECT_EQ(delivery.next_due(), T0 + at);
    EXPECT_EQ(sent_at(T0 + at - 1ns), 0u);
    EXPECT_EQ(sent_at(T0 + at), 1u);
  }
  EXPECT_FALSE(delivery.active());
  ASSERT_EQ(app.attempts.size(), datagrams.size());
  for (std::size_t k = 0; k < datagrams.size(); ++k)
    EXPECT_TRUE(app.attempts[k].datagram == datagrams[k]) << k;
}

// A refused datagram fails that call; the next call resends the whole message from its first
// datagram.
TEST(PacedDelivery, RefusedDatagramSendsTheWholeMessageAgainAtTheNextCall) {
  const struct Case {
    const char* name;
    std::size_t len;
    std::size_t refused;  // counted from 1
  } cases[] = {
      {"a single datagram", 1000, 1},
      {"the second of the first burst", 10 * CHUNK_SIZE, 2},
      {"one in the middle", 10 * CHUNK_SIZE, 6},
      {"the last", 10 * CHUNK_SIZE, 10},
  };
  // With 10 datagrams, 50 ms gives 5 ms spacing; the single-datagram row never waits.
  constexpr auto CARRIED_IN = 50ms;  // 5 ms apart for 10 datagrams
  constexpr auto SPACING = 5ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> datagrams = datagrams_of(c.len);
    const std::size_t n = datagrams.size();
    PacedDelivery delivery;
    delivery.start(datagrams, CARRIED_IN, T0);
    App app;
    app.refuse_attempt = c.refused;
    const auto calls = drive(delivery, app, T0, 0ns);
    const DeliveryProgress& failed = calls.back();
    ASSERT_TRUE(failed.failure);
    // The failure names the refused datagram (counted from 1), the message's datagram count and
    // the sender's error.
    EXPECT_EQ(failed.failure->datagram, c.refused);
    EXPECT_EQ(failed.failure->count, n);
    EXPECT_EQ(failed.failure->error.code, App::REFUSED.code);
    EXPECT_EQ(failed.failure->error.text, App::REFUSED.text);
    EXPECT_FALSE(failed.done);
    ASSERT_EQ(app.attempts.size(), c.refused) << "nothing after the refused one";
    const Clock::time_point failed_at = app.attempts.back().at;
    // The datagrams of the failing call that went out before the refusal still count.
    std::uint64_t sent_before = 0;
    for (std::size_t k = 0; k + 1 < c.refused; ++k)
      if (app.attempts[k].at == failed_at) sent_before += delivered_bytes(datagrams[k]);
    EXPECT_EQ(failed.delivered_bytes, sent_before);
    EXPECT_TRUE(delivery.active());
    // The failure instant stays due, so a caller looping on next_due retries at once.
    EXPECT_EQ(delivery.next_due(), failed_at) << "the loop must not wait";

    // The retry comes 7 ms after the failure, so the timing checks below show the new schedule
    // starts at the retry call, not at the failure.
    const Clock::time_point again = failed_at + 7ms;
    const auto second = drive(delivery, app, again, 0ns);
    EXPECT_TRUE(second.back().done);
    EXPECT_FALSE(second.back().failure);
    // The whole message goes again: the refused attempts plus all n datagrams.
    ASSERT_EQ(app.attempts.size(), c.refused + n);
    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      const auto& attempt = app.attempts[c.refused + k];
      EXPECT_TRUE(attempt.datagram == datagrams[k]) << "from the first datagram again";
      EXPECT_EQ(attempt.at, due(again, k, SPACING)) << "on a schedule from the next call";
    }
  }
}

TEST(PacedDelivery, IdleUntilStartedAndAfterADrop) {
  PacedDelivery delivery;
  App app;
  const DatagramSender send = app.sender();
  EXPECT_FALSE(delivery.active());
  EXPECT_EQ(delivery.next_due(), std::nullopt);
  // send_due on a delivery never started sends nothing and reports neither done nor failure.
  const auto idle = app.call(delivery, T0, send);
  EXPECT_FALSE(idle.done);
  EXPECT_FALSE(idle.failure);
  EXPECT_TRUE(app.attempts.empty());

  // A new start replaces a message part-way out, on a schedule of its own.
  const auto first = datagrams_of(10 * CHUNK_SIZE, 1);
  const auto second = datagrams_of(3 * CHUNK_SIZE, 2);
  // One call sends the first message's burst of two, leaving eight of its datagrams unsent.
  delivery.start(first, 100ms, T0);
  app.call(delivery, T0, send);
  ASSERT_EQ(app.attempts.size(), DELIVERY_BURST_DATAGRAMS);
  const Clock::time_point later = T0 + 1s;
  // Restarting replaces the first message outright. Three datagrams over 9 ms gives 3 ms spacing,
  // so after the second burst the third is due at later+6 ms.
  delivery.start(second, 9ms, later);
  EXPECT_EQ(delivery.next_due(), later);
  app.call(delivery, later, send);
  ASSERT_EQ(app.attempts.size(), 2 * DELIVERY_BURST_DATAGRAMS);
  // The attempts after the first burst are the second message's own, from its start; nothing more
  // of the first is sent.
  EXPECT_TRUE(app.attempts[2].datagram == second[0]);
  EXPECT_TRUE(app.attempts[3].datagram == second[1]);
  EXPECT_EQ(delivery.next_due(), later + 2 * 3ms);

  // After drop, even a call 10 s later sends nothing and reports zero bytes.
  delivery.drop();
  EXPECT_FALSE(delivery.active());
  EXPECT_EQ(delivery.next_due(), std::nullopt);
  const auto dropped = app.call(delivery, later + 10s, send);
  EXPECT_FALSE(dropped.done);
  EXPECT_EQ(dropped.delivered_bytes, 0u);
  EXPECT_EQ(app.attempts.size(), 2 * DELIVERY_BURST_DATAGRAMS);
}

}  // namespace

namespace {

// A stop hurries the rest of a slowly paced message to the line's pace, from the moment it
// comes, and says how long the rest will take.
TEST(PacedDelivery, HurriedTheRestGoesAtTheLinesPaceFromNow) {
  // Both paces are converted to Clock's duration so the products below compare exactly with
  // time_left.
  const auto line = std::chrono::duration_cast<Clock::duration>(LINE_TIME_PER_DATAGRAM);
  const auto slowest = std::chrono::duration_cast<Clock::duration>(SLOWEST_TIME_PER_DATAGRAM);
  PacedDelivery d;
  auto datagrams = datagrams_of(10 * CHUNK_SIZE);
  ASSERT_EQ(datagrams.size(), 10u);
  // 100 s over 10 datagrams is far past the cap, so the slowest pace applies.
  d.start(std::move(datagrams), 100s, T0);  // carried slowly: the slowest pace
  App app;
  app.call(d, T0, app.sender());
  ASSERT_EQ(app.attempts.size(), DELIVERY_BURST_DATAGRAMS);
  // After the burst, the last datagram (index 9) is due at T0 plus nine slowest intervals.
  EXPECT_EQ(d.time_left(T0), slowest * 9) << "until the last one goes";

  const Clock::time_point stop = T0 + 1ms;
  // hurry makes the rest due from the stop at the line's pace: eight datagrams at stop, then one
  // line interval apart, the last seven intervals on.
  d.hurry(stop);
  EXPECT_EQ(d.next_due(), stop);
  EXPECT_EQ(d.time_left(stop), line * 7);
  // Eight calls, one at each hurried due instant, send the remaining datagrams.
  for (std::size_t k = 0; k < 8; ++k)
    app.call(d, stop + line * static_cast<Clock::rep>(k), app.sender());
  ASSERT_EQ(app.attempts.size(), 10u);
  EXPECT_FALSE(d.active());
  // Once everything is sent, time_left is zero.
  EXPECT_EQ(d.time_left(stop), Clock::duration::zero());
}

}  // namespace
