// Two gateways over the simulated cable carrying their applications' datagrams: sizes, order,
// a lossy cable, restarts, a replugged adapter, statistics and the metrics file.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "quorvel_testing/metrics_format.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

// Stops a gateway the way an operator does and checks that it ended well.
void stop_gateway(Process& p) {
  stop(p);
  EXPECT_TRUE(p.out().ends_with("网关已停止。\n"));
}

std::vector<std::int64_t> seqs_of(const UdpApp& app) {
  std::vector<std::int64_t> out;
  for (const auto& r : app.received()) out.push_back(seq_of(r.message));
  return out;
}

// Sends numbered datagrams [first, last) from `from` to `port`, keeping at most `window`
// of them ahead of what `to` has received or its socket dropped (the applications' own flow
// control).
void send_numbered(UdpApp& from, std::uint16_t port, const UdpApp& to, std::uint32_t first,
                   std::uint32_t last, std::size_t window, std::size_t received_before = 0) {
  const std::size_t dropped_before = udp_drops(to.port()).value_or(0);
  std::size_t dropped = 0;
  for (std::uint32_t seq = first; seq < last; ++seq) {
    const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
    while (seq - first >= to.count() - received_before + dropped + window &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      dropped = udp_drops(to.port()).value_or(0) - dropped_before;
    }
    ASSERT_TRUE(from.send(port, numbered_datagram(seq)));
  }
}

enum class Outcome : std::uint8_t { Whole, LostByTheHarness, Failed };

// Waits until `app` has every message of `sent`, then checks that each came whole, once, in
// order. Nothing sends again what an application's socket dropped: once it has, and nothing has
// come for a while, the rest will not come either. A shortfall is the harness's when the socket
// dropped there while the machine was to blame (`why` tells); any other is the gateway's.
Outcome expect_received(const UdpApp& app, const std::vector<Bytes>& sent, const SocketDrops& judge,
                        std::string& why) {
  const auto deadline = Steady::now() + DELIVERY;
  auto last_arrival = Steady::now();
  std::size_t seen = app.count();
  while (app.count() < sent.size() && Steady::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (app.count() != seen) {
      seen = app.count();
      last_arrival = Steady::now();
    }
    if (udp_drops(app.port()).value_or(0) > 0 && Steady::now() - last_arrival > 3s) break;
  }
  if (app.count() < sent.size()) {
    const auto judged = judge_socket_drops(app, judge);
    why = fmt::format("{} of {} messages came; {}", app.count(), sent.size(),
                      judged.any() ? judged.why : "the application's socket dropped none");
    if (judged.all_excused()) return Outcome::LostByTheHarness;
    ADD_FAILURE() << why;
    return Outcome::Failed;
  }
  const auto got = app.received();
  EXPECT_EQ(got.size(), sent.size()) << "more than was sent";
  for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i) {
    EXPECT_TRUE(got[i].crc_ok) << i;
    EXPECT_EQ(got[i].message.size(), sent[i].size()) << i;
    EXPECT_TRUE(got[i].message == sent[i]) << "message " << i << " differs";
  }
  EXPECT_EQ(app.repeated_chunks(), 0u) << "chunk datagrams came again";
  return ::testing::Test::HasFailure() ? Outcome::Failed : Outcome::Whole;
}

// A case that crosses large messages with its own pair, again while the harness lost them, at
// most `tries` times: one that never measured fails, as does any loss of the gateway's.
template <class Once>
void try_until_measured(Once once, int tries) {
  Outcome result = Outcome::LostByTheHarness;
  std::string why;
  for (int k = 0; k < tries && result == Outcome::LostByTheHarness; ++k) {
    if (k > 0) std::printf("[ harness  ] try %d, after: %s\n", k + 1, why.c_str());
    result = once(why);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_NE(result, Outcome::LostByTheHarness) << "the harness lost messages in every try: " << why;
}

constexpr std::int64_t PROBE_BASE = 700000;

// Sends probes (numbered from PROBE_BASE) until one comes through: the link carries traffic
// again. A restarted gateway may report a connection that dies before it carries anything.
bool wait_until_flowing(UdpApp& from, std::uint16_t port, const UdpApp& to) {
  const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
  for (std::uint32_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
    from.send(port, numbered_datagram(static_cast<std::uint32_t>(PROBE_BASE) + k));
    std::this_thread::sleep_for(100ms);
    for (const auto s : seqs_of(to))
      if (s >= PROBE_BASE && s < PROBE_BASE + 100000) return true;
  }
  return false;
}

// At the line's pace an application with the default buffer must read within a few
// milliseconds; on a busy machine the test's own reader sometimes does not, or the gateways were
// not run and hand on at once what came meanwhile. Those tries are the harness's.
constexpr int TRIES = 3;

Outcome every_size_both_ways(std::string& why) {
  // At the adapters' own rate: an uncapped cable hands a large message on faster than any real
  // link, and faster than an application with the default buffer may be asked to read.
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  start_both(pair, a, b);
  if (::testing::Test::HasFatalFailure()) return Outcome::Failed;
  const StallWatch& watch = pair.stalls();
  const SocketDrops judge_a(*pair.a().app, CHUNKS_PER_S_AT_LINE, CHUNK_DATAGRAM, &watch);
  const SocketDrops judge_b(*pair.b().app, CHUNKS_PER_S_AT_LINE, CHUNK_DATAGRAM, &watch);
  std::vector<Bytes> from_a;
  std::vector<Bytes> from_b;
  const auto expect_both = [&] {
    for (auto result : {expect_received(*pair.b().app, from_a, judge_b, why),
                        expect_received(*pair.a().app, from_b, judge_a, why)})
      if (result != Outcome::Whole) return result;
    return Outcome::Whole;
  };

  const std::vector<std::size_t> sizes{0, 1, 1400, 1401, 65000, 65507};
  const auto send_sizes = [&](Side& side, std::uint32_t seed, std::vector<Bytes>& sent) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(plain_datagram(sizes[i], seed + static_cast<std::uint32_t>(i)));
      ASSERT_TRUE(side.app->send(side.local_port, sent.back()));
      std::this_thread::sleep_for(2ms);
    }
  };
  const auto send_large = [&](Side& side, std::uint32_t seed, std::vector<Bytes>& sent) {
    sent.push_back(plain_datagram(10'000'000, seed));
    side.app->send_chunked(side.local_port, sent.back(), static_cast<std::uint16_t>(seed), 1ms);
  };
  // Every datagram size in both directions at once.
  std::thread ta([&] { send_sizes(pair.a(), 100, from_a); });
  std::thread tb([&] { send_sizes(pair.b(), 200, from_b); });
  ta.join();
  tb.join();
  Outcome result = expect_both();
  // The 10 MB message one way while datagrams flow the other, then the other way round. (Two
  // such messages at the same moment exceed what either side can take in while it sends.)
  for (int turn = 0; turn < 2 && result == Outcome::Whole; ++turn) {
    Side& big = turn == 0 ? pair.a() : pair.b();
    Side& small = turn == 0 ? pair.b() : pair.a();
    auto& big_sent = turn == 0 ? from_a : from_b;
    auto& small_sent = turn == 0 ? from_b : from_a;
    std::thread ts(
        [&] { send_sizes(small, 400 + 10 * static_cast<std::uint32_t>(turn), small_sent); });
    send_large(big, 300 + static_cast<std::uint32_t>(turn), big_sent);
    ts.join();
    result = expect_both();
  }
  stop_gateway(*a);
  stop_gateway(*b);
  if (result == Outcome::Whole) expect_no_chunk_came_again(pair);
  return result;
}

TEST(Traffic, EverySizeArrivesIntactInBothDirections) {
  try_until_measured(every_size_both_ways, TRIES);
}

Outcome chunked_messages_both_ways(std::string& why) {
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  start_both(pair, a, b);
  if (::testing::Test::HasFatalFailure()) return Outcome::Failed;
  const StallWatch& watch = pair.stalls();
  const std::vector<std::size_t> sizes{300'000, 1'000'000, 10'000'000};
  std::vector<Bytes> from_a;
  std::vector<Bytes> from_b;
  // 1 ms after each chunk datagram, as the other tests send: about 500 Mbit/s, more than the
  // line takes, but no faster than the gateway's receive socket (32 MiB asked for, rmem_max
  // granted) absorbs while a turn of its loop is busy elsewhere. A loss there would be the
  // sender's, and the last check below tells it apart.
  const auto send_all = [&](Side& side, std::uint32_t seed, std::vector<Bytes>& sent) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(plain_datagram(sizes[i], seed + static_cast<std::uint32_t>(i)));
      side.app->send_chunked(side.local_port, sent.back(), static_cast<std::uint16_t>(seed + i),
                             1ms);
    }
  };
  std::thread ta([&] { send_all(pair.a(), 500, from_a); });
  std::thread tb([&] { send_all(pair.b(), 600, from_b); });
  ta.join();
  tb.join();
  Outcome result = Outcome::Whole;
  for (const auto& [to, sent] : {std::pair{&pair.b(), &from_a}, std::pair{&pair.a(), &from_b}}) {
    SCOPED_TRACE(fmt::format("side {}", to->role));
    const SocketDrops judge(*to->app, CHUNKS_PER_S_AT_LINE, CHUNK_DATAGRAM, &watch);
    if (const auto r = expect_received(*to->app, *sent, judge, why); r != Outcome::Whole)
      result = result == Outcome::Failed ? result : r;
    EXPECT_EQ(udp_drops(to->local_port), 0u) << "the gateway's receive socket dropped some";
  }
  stop_gateway(*a);
  stop_gateway(*b);
  if (result == Outcome::Whole) expect_no_chunk_came_again(pair);
  return result;
}

TEST(Traffic, ChunkedMessagesBothWaysReachApplicationsWithDefaultBuffersWhole) {
  try_until_measured(chunked_messages_both_ways, TRIES);
}

// A try whose application's socket dropped while the machine was to blame is void.
void lossy_cable_once() {
  GatewayPair pair(CableOptions{.loss = 0.05, .corrupt = 0.02, .duplicate = 0.02, .seed = 11});
  // Each turn of the receiving loop delivers at most one message, and an idle poll waits the
  // USB receive time-out: the shortest one keeps this run short.
  const std::string fast_poll = "QUORVEL_POLL_TIMEOUT_MS=1";
  auto a = pair.start(pair.a(), {"--no-persist"}, {"QUORVEL_STATS_INTERVAL_MS=+300", fast_poll});
  auto b = pair.start(pair.b(), {"--no-persist"}, {fast_poll});
  ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();

  constexpr std::uint32_t COUNT = 10000;
  const auto started = std::chrono::steady_clock::now();
  UdpApp& app_b = *pair.b().app;
  send_numbered(*pair.a().app, pair.a().local_port, app_b, 0, COUNT, 512);
  wait_until(
      [&] { return distinct(app_b, 0, COUNT) + udp_drops(app_b.port()).value_or(0) >= COUNT; },
      DELIVERY);
  std::this_thread::sleep_for(300ms);  // a duplicate would come now
  const auto ended = std::chrono::steady_clock::now();
  const auto seconds = std::chrono::duration<double>(ended - started).count();
  expect_stream(app_b, 0, COUNT);
  EXPECT_EQ(app_b.count(), distinct(app_b, 0, COUNT)) << "more than was sent";
  stop_gateway(*a);
  stop_gateway(*b);

  // Statistics every 300 ms while traffic ran, in the log and in the metrics file.
  const std::string err = a->err();
  const std::size_t stats_lines = count_of(err, "[STATS] TX: ");
  EXPECT_EQ(count_of(err, "[STATS+] cwnd="), stats_lines);
  // A line late by the time the gateway's threads waited for a processor spoils the try.
  const double stalled =
      std::chrono::duration<double>(pair.stalls().stalled_for(started, ended)).count();
  if (stats_lines + 1 < static_cast<std::size_t>(seconds / 0.3)) {
    const std::string why = fmt::format(
        "{} statistics lines in {:.1f} s, {:.1f} s of which the "
        "threads waited for a processor",
        stats_lines, seconds, stalled);
    if (stats_lines + 1 >= static_cast<std::size_t>((seconds - stalled) / 0.3))
      spoiled(why);
    else
      ADD_FAILURE() << why;
  }
  EXPECT_LE(stats_lines, static_cast<std::size_t>(seconds / 0.3) + 20) << seconds << " s";
  EXPECT_LE(count_of(b->err(), "[STATS] TX: "), static_cast<std::size_t>(seconds / 5) + 1)
      << "B keeps the 5 s default";
  const std::string metrics = read_file(pair.a().dir / "gateway_metrics.jsonl");
  std::size_t periodic = 0;
  std::size_t at = 0;
  for (auto nl = metrics.find('\n'); nl != std::string::npos;
       at = nl + 1, nl = metrics.find('\n', at)) {
    const std::string line = metrics.substr(at, nl - at);
    EXPECT_EQ(quorvel_testing::metrics_record_problem(line), "") << line;
    periodic += line.find("\"type\":\"periodic\"") != std::string::npos;
  }
  EXPECT_EQ(at, metrics.size()) << "the file ends with a whole line";
  EXPECT_EQ(periodic, stats_lines);
  EXPECT_NE(metrics.find("\"event\":\"started\""), std::string::npos);
  EXPECT_NE(metrics.find("\"event\":\"stopped\""), std::string::npos);
}

TEST(Traffic, LossyCableDeliversEverythingOnceAndInOrder) {
  until_clean([](Attempt&) { lossy_cable_once(); });
}

void killed_gateway_once() {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_a = *pair.a().app;
  UdpApp& app_b = *pair.b().app;

  send_numbered(app_a, pair.a().local_port, app_b, 0, 300, 32);
  b->signal(SIGKILL);
  EXPECT_EQ(b->wait(), 128 + SIGKILL);
  const auto killed = Steady::now();

  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  // A keeps its connection, and b's restored session takes it up again.
  ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << a->err();
  EXPECT_EQ(a->err().find("Gateway connection failed: "), std::string::npos) << a->err();
  send_numbered(app_a, pair.a().local_port, app_b, 100000, 100200, 32, app_b.count());
  expect_stream(app_b, 100000, 100200);
  // Before the kill every number, in order; what b handed on just before it may come again.
  expect_stream(app_b, 0, 300, StreamRules::after_kills({killed}, RECEIVE_WINDOW));
  stop_gateway(*a);
  stop_gateway(*b);
}

TEST(Traffic, KilledGatewayComesBackAndTrafficFlowsAgain) {
  until_clean([](Attempt&) { killed_gateway_once(); });
}

void graceful_restarts_once() {
  // A lossy cable: a stop that gave up what its peer had not acknowledged would lose what the
  // cable lost and was not yet sent again. Lossy one way only, so that the sender's window
  // holds only what its peer has not got, and never waits for a lost acknowledgement.
  GatewayPair pair(CableOptions{.loss = 0.2, .seed = 5, .faults_from_a_only = true});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_a = *pair.a().app;
  UdpApp& app_b = *pair.b().app;

  // The sender stops while its datagrams are under way, then the receiver; each round
  // numbers its datagrams from a base of its own.
  const std::uint32_t bases[] = {0, 200000};
  std::uint32_t ends[2] = {};
  {
    // At most four under way, fewer than the smallest window takes, so that none waits in
    // the pending queue, which a stop gives up. The stop comes while one of them was lost on
    // the cable and is not yet sent again (a loss the receiver reports is sent again at once,
    // so a wait of 30 ms is the time-out's): the application waits for it.
    std::uint32_t next = bases[0];
    const auto started = Steady::now();
    auto last_arrival = started;
    std::size_t seen = 0;
    for (;;) {
      const std::size_t got = distinct(app_b, bases[0], next);
      const auto now = Steady::now();
      if (got != seen) last_arrival = now;
      seen = got;
      const bool held_back = next - bases[0] - got == 4 && now - last_arrival >= 30ms;
      if ((now - started >= 300ms && held_back) || now - started >= 10s) break;
      if (next - bases[0] - got < 4) app_a.send(pair.a().local_port, numbered_datagram(next++));
      std::this_thread::sleep_for(1ms);
    }
    ends[0] = next;
    // Taken from the socket: the gateway's to keep.
    EXPECT_TRUE(wait_until([&] { return udp_queued(pair.a().local_port) == 0u; }, 1s));
    ASSERT_NO_FATAL_FAILURE(stop_gateway(*a));
    a = pair.start(pair.a());
    ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
    ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << b->err();
  }
  {
    std::atomic<bool> sending{true};
    std::uint32_t next = bases[1];
    // No more than a's pending queue (1024 datagrams) holds, however long the machine makes
    // the stop and the restart.
    std::thread sender([&] {
      while (sending && next - bases[1] < 900) {
        app_a.send(pair.a().local_port, numbered_datagram(next++));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(stop_gateway(*b));
    sending = false;
    sender.join();
    ends[1] = next;
    b = pair.start(pair.b());
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << a->err();
  }
  send_numbered(app_a, pair.a().local_port, app_b, 500000, 500100, 32, app_b.count());
  expect_stream(app_b, 500000, 500100);
  // Every round's datagrams, each once, in order.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    expect_stream(app_b, bases[round], ends[round]);
  }
  EXPECT_EQ(a->err().find("Dropped UDP datagram"), std::string::npos) << a->err();
  stop_gateway(*a);
  stop_gateway(*b);
}

TEST(Traffic, GracefulRestartsLoseNothingTheGatewayAccepted) {
  until_clean([](Attempt&) { graceful_restarts_once(); });
}

void replug_once() {
  // A's adapter drops off the bus at its 300th bulk OUT transfer and comes back 300 ms later.
  GatewayPair pair(CableOptions{}, "unplug=bulk_out:300 replug_ms=300");
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_a = *pair.a().app;
  UdpApp& app_b = *pair.b().app;

  std::atomic<bool> sending{true};
  std::uint32_t next = 0;
  std::thread sender([&] {
    while (sending) {
      app_a.send(pair.a().local_port, numbered_datagram(next++));
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool lost = a->wait_for_err("Link disconnected; exiting connection loop for restart", 60s);
  sending = false;
  sender.join();
  ASSERT_TRUE(lost) << a->err();
  ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << a->err();
  EXPECT_NE(a->err().find("Gateway connection failed: not connected; retrying"), std::string::npos);
  EXPECT_GE(count_of(a->err(), CONNECTED), 2u) << "a new connection";
  send_numbered(app_a, pair.a().local_port, app_b, 900000, 900200, 32, app_b.count());
  expect_stream(app_b, 900000, 900200);
  stop_gateway(*a);
  stop_gateway(*b);
}

TEST(Traffic, ReplugAfterAnUnplugStartsANewConnection) {
  until_clean([](Attempt&) { replug_once(); });
}

}  // namespace
