// One side stopped or killed and started again in the same folder, round after round, as users
// do, while a numbered stream runs from a's application to b's: what the application handed to a
// running gateway arrives once, a graceful stop leaves the peer nothing to send again, a
// reconnect resumes at once, and a stop during a large message's hand-on finishes it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

// The pace of the users' streams these rounds stand for.
constexpr int PER_SECOND = 200;
// Numbers of one round of a stream start here times the round.
constexpr std::uint32_t ROUND_BASE = 100000;

// Datagrams that a sender's pending queue logged dropping: one for a line that counts none, else
// the count since the line before.
std::size_t logged_queue_drops(const std::string& log) {
  const std::string line = "[TX] Dropped UDP datagram: pending queue limit reached";
  std::size_t drops = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    const auto end = log.find('\n', at);
    const auto count = log.find(" drops since the last line", at);
    const auto open = log.rfind('(', count);
    drops += count < end && open != std::string::npos && open > at
                 ? std::strtoul(log.c_str() + open + 1, nullptr, 10)
                 : 1;
  }
  return drops;
}

// Checks the stream [from, to) once it has arrived: what a's pending queue logged dropping may be
// missing, and nothing else; repeats only as `rules` allow.
void expect_stream_less_queue_drops(const UdpApp& app, std::uint32_t from, std::uint32_t to,
                                    std::size_t dropped, const StreamRules& rules) {
  if (dropped == 0) {
    expect_stream(app, from, to, rules);
    return;
  }
  expect_repeats(app, from, to, rules);
  std::vector<bool> seen(to - from);
  for (const auto& a : arrivals(app, from, to)) seen[static_cast<std::size_t>(a.seq - from)] = true;
  std::string gaps;
  for (std::uint32_t k = 0; k < seen.size(); ++k) {
    if (seen[k] || (k > 0 && !seen[k - 1])) continue;
    std::uint32_t end = k;
    while (end < seen.size() && !seen[end]) ++end;
    gaps += fmt::format(" {}-{}", from + k, from + end - 1);
  }
  EXPECT_LE(to - from - distinct(app, from, to), dropped)
      << "lost beyond a's logged drops; missing:" << gaps;
}

// Waits until every number of [from, to) but `may_miss` has reached `app`, at most `timeout`.
bool all_arrived(const UdpApp& app, std::uint32_t from, std::uint32_t to,
                 std::chrono::milliseconds timeout, std::size_t may_miss = 0) {
  return wait_until([&] { return distinct(app, from, to) + may_miss >= to - from; }, timeout);
}

// Restarts of the initiator. Each round a's application sends while a runs, from the moment a
// reports "Gateway running", and waits for it to arrive before a goes down again: nothing is
// then a's to lose at the stop, and every number must arrive once.
TEST(Restart, EverythingSentToARestartedInitiatorArrivesOnce) {
  const struct {
    const char* name;
    int signal;
    std::vector<std::string> args;
    CableOptions cable;
    int rounds;
  } cases[] = {
      // A new session each run, which the responder must not measure against the last one's
      // numbers.
      {"killed, without a snapshot", SIGKILL, {"--no-persist"}, {}, 5},
      // With a's frames lost, its FIN is lost in some of the stops, and the responder learns of
      // the restart only from the new run's handshake.
      {"Ctrl+C, snapshot kept, 30% of a's frames lost",
       SIGINT,
       {},
       {.loss = 0.3, .seed = 17, .faults_from_a_only = true},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayPair pair(c.cable);
    auto a = pair.start(pair.a(), c.args);
    auto b = pair.start(pair.b());
    ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    UdpApp& app_b = *pair.b().app;
    std::vector<std::uint32_t> sent;
    for (int round = 0; round < c.rounds; ++round) {
      if (round > 0) {
        a->signal(c.signal);
        const auto status = a->wait_for(20s);
        ASSERT_TRUE(status.has_value()) << a->err();
        EXPECT_EQ(*status, c.signal == SIGKILL ? 128 + SIGKILL : 0) << a->err();
        a = pair.start(pair.a(), c.args);
        ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
      }
      const std::uint32_t base = ROUND_BASE * static_cast<std::uint32_t>(round);
      {
        Stream stream(*pair.a().app, pair.a().local_port, PER_SECOND, 64, base);
        // Rounds of different lengths, so that the restarts meet the link in other states.
        std::this_thread::sleep_for(600ms + 150ms * (round % 4));
        stream.stop();
        sent.push_back(stream.sent());
      }
      const bool arrived = all_arrived(app_b, base, base + sent.back(), 10s);
      std::printf("[ figures  ] round %d: %u sent, %zu arrived%s\n", round, sent.back(),
                  distinct(app_b, base, base + sent.back()), arrived ? "" : " (the rest lost)");
    }
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      const std::uint32_t base = ROUND_BASE * static_cast<std::uint32_t>(round);
      expect_stream(app_b, base, base + sent[static_cast<std::size_t>(round)]);
    }
    stop(*a);
    stop(*b);
  }
}

// Graceful restarts of the receiver on a cable that loses its frames too, so that its last
// acknowledgement or its FIN is lost at some stops: a sends nothing again that b handed on, and
// what a accepted meanwhile waits in its pending queue.
TEST(Restart, GracefulRestartsOfTheReceiverOnALossyCableHandNothingOnTwice) {
  const struct {
    const char* name;
    double loss;
    int seed;
  } cases[] = {
      {"5% of each side's frames lost", 0.05, 3},
      {"20% of each side's frames lost", 0.2, 4},
  };
  constexpr int ROUNDS = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayPair pair(CableOptions{.loss = c.loss, .seed = c.seed});
    std::unique_ptr<Process> a, b;
    ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
    UdpApp& app_b = *pair.b().app;
    StallWatch watch({a->pid(), b->pid()});
    Stream stream(*pair.a().app, pair.a().local_port, PER_SECOND, 64);
    const auto started = Steady::now();
    for (int round = 0; round < ROUNDS; ++round) {
      std::this_thread::sleep_for(400ms + 100ms * (round % 4));
      const auto stopping = Steady::now();
      ASSERT_NO_FATAL_FAILURE(stop(*b));
      const auto stopped = Steady::now();
      b = pair.start(pair.b());
      watch.add(b->pid());
      ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
      std::printf("[ figures  ] stop %d took %.2f s, the next run was up %.2f s later\n", round + 1,
                  seconds(stopped - stopping), seconds(Steady::now() - stopped));
    }
    std::this_thread::sleep_for(300ms);
    stream.stop();
    const std::uint32_t sent = stream.sent();
    // The drops of the last second are counted in the next line.
    std::this_thread::sleep_for(1500ms);
    const std::size_t dropped = logged_queue_drops(a->err());
    all_arrived(app_b, 0, sent, DELIVERY, dropped);
    std::printf(
        "[ figures  ] %d stops in %.1f s: %u sent, %zu arrived, %zu dropped by a's "
        "pending queue\n",
        ROUNDS, seconds(Steady::now() - started), sent, distinct(app_b, 0, sent), dropped);
    const SocketDrops judge(app_b, PER_SECOND, 64, &watch);
    expect_stream_less_queue_drops(app_b, 0, sent, dropped, StreamRules::less_socket_drops(judge));
    stop(*a);
    stop(*b);
  }
}

// After a full reconnect (b killed without a snapshot, and a's link given up) what a holds for b
// goes at once: the first hand-on follows b's "Gateway running" within the time-out floor and a
// little. A try in which a gateway's thread waited for a processor meanwhile measures the machine.
TEST(Restart, AfterAFullReconnectTheFirstHandOnComesAtOnce) {
  constexpr auto BOUND = 200ms;
  constexpr auto STALL = 20ms;
  constexpr int ROUNDS = 3;
  GatewayPair pair;
  auto a = pair.start(pair.a());
  auto b = pair.start(pair.b(), {"--no-persist"});
  ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  UdpApp& app_b = *pair.b().app;
  StallWatch watch({a->pid(), b->pid()});
  Stream stream(*pair.a().app, pair.a().local_port, PER_SECOND, 64);
  std::vector<Steady::time_point> kills;
  int clean = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    ASSERT_TRUE(app_b.wait_for_count(app_b.count() + 20, DELIVERY)) << b->err() << a->err();
    b->signal(SIGKILL);
    ASSERT_EQ(b->wait(), 128 + SIGKILL);
    kills.push_back(Steady::now());
    ASSERT_TRUE(a->wait_for_err(DISCONNECTED, 10s, round)) << a->err();
    const std::size_t before = app_b.reads().size();
    b = pair.start(pair.b(), {"--no-persist"});
    watch.add(b->pid());
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    const auto running = Steady::now();
    ASSERT_TRUE(app_b.wait_for_count(app_b.count() + 1, DELIVERY)) << b->err() << a->err();
    const auto first = app_b.reads().at(before).queued;
    const auto stalled = watch.longest_wait(running - BOUND, first);
    const bool void_try = stalled >= STALL;
    std::printf(
        "[ figures  ] round %d: first hand-on %.0f ms after \"Gateway running\"; a "
        "gateway thread waited up to %lld ms for a processor%s\n",
        round, 1e3 * seconds(first - running), static_cast<long long>(stalled.count()),
        void_try ? " (void)" : "");
    // The backlog that a's queue held drains before the next kill: without a snapshot, what b
    // has taken and acknowledged but not yet handed on is lost at a kill, as the README says.
    std::this_thread::sleep_for(1s);
    if (void_try) continue;
    ++clean;
    EXPECT_LE(first - running, BOUND) << "round " << round;
  }
  EXPECT_GT(clean, 0) << "the machine spoiled every round";
  stream.stop();
  // What b handed on just before each kill may come again; only what a's queue could not hold
  // while b was away may be missing. The drops of the last second are counted in the next line.
  std::this_thread::sleep_for(1500ms);
  // While the link is down a full pending queue leaves the rest in a's socket, and the system
  // drops what that cannot hold; both are the outage's, not the gateway's loss.
  const std::size_t queue_drops = logged_queue_drops(a->err());
  const std::size_t socket_drops =
      static_cast<std::size_t>(udp_drops(pair.a().local_port).value_or(0));
  // So is what b's application socket dropped while a's backlog came at the line's rate: the
  // harness's, counted and told.
  const auto app_drops = static_cast<std::size_t>(udp_drops(app_b.port()).value_or(0));
  const std::size_t dropped = queue_drops + socket_drops + app_drops;
  all_arrived(app_b, 0, stream.sent(), DELIVERY, dropped);
  std::printf(
      "[ figures  ] %u sent, %zu arrived, %zu dropped by a's pending queue, %zu by its socket, "
      "%zu by b's application socket\n",
      stream.sent(), distinct(app_b, 0, stream.sent()), queue_drops, socket_drops, app_drops);
  expect_stream_less_queue_drops(app_b, 0, stream.sent(), dropped,
                                 StreamRules::after_kills(kills, RECEIVE_WINDOW));
  stop(*a);
  stop(*b);
}

// A graceful stop that comes while a large message is handed on sends the rest first, at the
// line's pace, so that the application has it whole before the exit, and the next run hands
// nothing of it on again.
TEST(Restart, AReceiverStoppedDuringALargeMessagesHandOnGivesItWholeOnce) {
  constexpr std::size_t SIZE = 5'000'000;
  constexpr std::size_t CHUNKS_BEFORE_THE_STOP = 3;
  bool in_time = false;
  for (int attempt = 1; attempt <= 3 && !in_time && !HasFailure(); ++attempt) {
    GatewayPair pair(CableOptions{.rate_mbps = 100});
    std::unique_ptr<Process> a, b;
    ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
    UdpApp& app = *pair.b().app;
    const Bytes message = plain_datagram(SIZE, 29);
    pair.a().app->send_chunked(pair.a().local_port, message, 9, 1ms);
    ASSERT_TRUE(wait_until([&] { return app.reads().size() >= CHUNKS_BEFORE_THE_STOP; }, DELIVERY))
        << b->err() << a->err();
    b->signal(SIGINT);
    const std::size_t at_stop = app.reads().size();
    const auto status = b->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << b->err();
    EXPECT_EQ(*status, 0) << b->err();
    const std::size_t chunks = (SIZE + CHUNK_DATAGRAM - 13) / (CHUNK_DATAGRAM - 12);
    in_time = at_stop < chunks;
    std::printf(
        "[ figures  ] attempt %d: stopped %zu chunks into %zu; %zu handed on by the "
        "exit%s\n",
        attempt, at_stop, chunks, app.reads().size(),
        in_time ? "" : " (the hand-on ended before the stop)");
    if (!in_time) continue;
    // Read after the exit: the reader takes what the socket still holds within its poll.
    std::this_thread::sleep_for(100ms);
    const auto before_restart = app.received();
    EXPECT_EQ(before_restart.size(), 1u) << "the message was not whole by the exit\n" << b->err();
    b = pair.start(pair.b());
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    ASSERT_TRUE(app.wait_for_count(1, DELIVERY)) << b->err() << a->err();
    // A copy would follow at once, paced as the first.
    std::this_thread::sleep_for(2s + std::chrono::duration<double>(SIZE / LINE_100_BYTES_PER_S));
    const auto got = app.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].crc_ok);
    EXPECT_TRUE(got[0].message == message);
    EXPECT_EQ(app.repeated_chunks(), 0u) << "chunks came again after the restart";
    EXPECT_EQ(app.open_series(), 0u);
    stop(*a);
    stop(*b);
  }
  EXPECT_TRUE(in_time) << "every stop came after the hand-on had ended";
}

}  // namespace
