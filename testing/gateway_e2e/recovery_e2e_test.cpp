// Two gateways under steady streams: a receiver killed at any moment loses nothing, a restart
// of either side is over within seconds, a backlog drains, simultaneous large messages pass,
// and a lossless cable sees no retransmission. Those bound by a timing run alone.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "quorvel_testing/metrics_format.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

// Repeats of a restart: numbers that arrived again after `restart`, each one of the `bound`
// numbers that last arrived before it. Checks both and gives the number of repeats.
std::size_t repeats_after(const std::vector<Arrival>& got, Steady::time_point restart,
                          Steady::time_point next_restart, std::size_t bound) {
  std::vector<std::int64_t> before;
  std::map<std::int64_t, int> seen;
  std::size_t repeats = 0;
  for (const auto& a : got) {
    if (a.at < restart) {
      if (seen[a.seq]++ == 0) before.push_back(a.seq);
      continue;
    }
    if (a.at >= next_restart) break;
    if (seen[a.seq]++ == 0) continue;
    ++repeats;
    const auto last = before.end() - static_cast<std::ptrdiff_t>(std::min(bound, before.size()));
    EXPECT_NE(std::find(last, before.end(), a.seq), before.end())
        << a.seq << " came again, but it was not among the last " << bound << " before the kill";
    EXPECT_LE(seen[a.seq], 2) << a.seq << " came more than twice";
  }
  return repeats;
}

// At most what one turn of the killed receiver forwarded arrives again.
constexpr std::size_t LAST_TURN = 64;

TEST(Recovery, KilledReceiverLosesNothingAndRepeatsAtMostItsLastTurn) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_b = *pair.b().app;

  Stream stream(*pair.a().app, pair.a().local_port, 200, 64);
  std::vector<Steady::time_point> restarts;
  // Kills at different moments of the stream, each after deliveries have resumed.
  for (const auto offset : {300ms, 170ms, 430ms}) {
    const std::size_t flowing = app_b.count() + 20;
    ASSERT_TRUE(wait_until([&] { return app_b.count() >= flowing; }, DELIVERY)) << b->err();
    std::this_thread::sleep_for(offset);
    b->signal(SIGKILL);
    ASSERT_EQ(b->wait(), 128 + SIGKILL);
    restarts.push_back(Steady::now());
    b = pair.start(pair.b());
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    EXPECT_NE(b->err().find("Restoring session from snapshot"), std::string::npos) << b->err();
  }
  const std::size_t flowing = app_b.count() + 20;
  ASSERT_TRUE(wait_until([&] { return app_b.count() >= flowing; }, DELIVERY)) << b->err();
  stream.stop();

  const auto got = expect_all_in_order(app_b, 0, stream.sent());
  restarts.push_back(Steady::time_point::max());
  for (std::size_t k = 0; k + 1 < restarts.size(); ++k) {
    const std::size_t repeats = repeats_after(got, restarts[k], restarts[k + 1], LAST_TURN);
    std::printf("[ figures  ] kill %zu: %zu datagrams came again\n", k + 1, repeats);
    EXPECT_LE(repeats, LAST_TURN) << "kill " << k;
  }
  // The sender's gateway kept its connection throughout.
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  EXPECT_EQ(count_of(a->err(), CONNECTED), 1u) << a->err();
  stop(*a);
  stop(*b);
}

TEST(Recovery, EitherSideIsBackWithinTwoSecondsOfARestart) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  const struct {
    char side;
    int signal;
  } cases[] = {{'a', SIGINT}, {'a', SIGKILL}, {'b', SIGINT}, {'b', SIGKILL}};
  std::uint32_t probe = 1'000'000;
  for (const auto& c : cases) {
    const std::string name =
        fmt::format("{} by {}", c.side, c.signal == SIGINT ? "SIGINT" : "SIGKILL");
    SCOPED_TRACE(name);
    Side& side = c.side == 'a' ? pair.a() : pair.b();
    Side& other = c.side == 'a' ? pair.b() : pair.a();
    auto& restarted = c.side == 'a' ? a : b;
    restarted->signal(c.signal);
    ASSERT_TRUE(restarted->wait_for(20s).has_value());

    const auto started = Steady::now();
    restarted = pair.start(side);
    ASSERT_TRUE(restarted->wait_for_err(CONNECTED, STARTUP)) << restarted->err();
    const auto connected = Steady::now();
    // Datagrams both ways, from now on, until one has come through each way.
    const std::uint32_t first = probe;
    bool there = false, back = false;
    const auto deadline = Steady::now() + DELIVERY;
    while (!(there && back) && Steady::now() < deadline) {
      side.app->send(side.local_port, numbered_datagram(probe++));
      other.app->send(other.local_port, numbered_datagram(probe++));
      std::this_thread::sleep_for(5ms);
      there = there || !arrivals(*other.app, first, probe).empty();
      back = back || !arrivals(*side.app, first, probe).empty();
    }
    const auto flowing = Steady::now();
    ASSERT_TRUE(there && back) << restarted->err();
    std::printf(
        "[ figures  ] restart of %s: connected %.2f s after start, traffic %.2f s after "
        "start\n",
        name.c_str(), seconds(connected - started), seconds(flowing - started));
    EXPECT_LE(flowing - connected, SLOWDOWN * 2s);
    EXPECT_LE(flowing - started, SLOWDOWN * 2s);
    probe += 1000;
  }
  stop(*a);
  stop(*b);
}

TEST(Recovery, BacklogAfterARestartDrainsWithinSecondsAndTheRateHolds) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_b = *pair.b().app;

  // What piles up while the receiver is down must fit the sender's pending queue.
  constexpr int RATE = 250;
  Stream stream(*pair.a().app, pair.a().local_port, RATE, 1400);
  ASSERT_TRUE(wait_until([&] { return app_b.count() >= 50; }, DELIVERY)) << b->err();
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  std::this_thread::sleep_for(2s);
  const auto restart = Steady::now();
  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  // Caught up by five seconds after the restart; then two seconds at the offered rate.
  const auto caught_up = restart + SLOWDOWN * 5s;
  std::this_thread::sleep_until(caught_up + 2s);
  stream.stop();

  const auto got = expect_all_in_order(app_b, 0, stream.sent());
  std::map<std::int64_t, Steady::time_point> first_arrival;
  for (const auto& x : got) first_arrival.emplace(x.seq, x.at);
  std::size_t on_time = 0, late = 0;
  Steady::duration worst{};
  for (const auto& [seq, at] : first_arrival) {
    const auto sent = stream.sent_at(static_cast<std::uint32_t>(seq));
    if (sent < caught_up) continue;
    worst = std::max(worst, at - sent);
    (at - sent <= 1s ? on_time : late) += 1;
  }
  std::printf(
      "[ figures  ] after the restart: %zu datagrams sent from 5 s on, %zu late, worst "
      "delay %.3f s\n",
      on_time + late, late, seconds(worst));
  EXPECT_EQ(late, 0u) << "the backlog still held the stream back 5 s after the restart";
  EXPECT_GE(on_time, static_cast<std::size_t>(RATE * 2 * 0.9));
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  stop(*a);
  stop(*b);
}

enum class Crossing : std::uint8_t { Arrived, LostByTheHarness, Failed };

// Two 10 MB messages at once, one each way. Nothing sends again what an application's socket
// dropped, so a drop ends the wait; `why` says what the sockets did.
Crossing large_messages_cross(bool persist, std::string& why) {
  // The adapters' own line rate: an uncapped cable would hand on faster than any real link.
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  start_both(pair, a, b,
             persist ? std::vector<std::string>{} : std::vector<std::string>{"--no-persist"});
  if (::testing::Test::HasFatalFailure()) return Crossing::Failed;
  const StallWatch watch({a->pid(), b->pid()},
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             pair.a().app->buffer_time(LINE_100_BYTES_PER_S)));
  const Bytes from_a = plain_datagram(10'000'000, 31);
  const Bytes from_b = plain_datagram(10'000'000, 32);
  const auto started = Steady::now();
  std::thread ta([&] { pair.a().app->send_chunked(pair.a().local_port, from_a, 1, 1ms); });
  std::thread tb([&] { pair.b().app->send_chunked(pair.b().local_port, from_b, 2, 1ms); });
  ta.join();
  tb.join();
  const auto app_drops = [&] {
    return udp_drops(pair.a().app->port()).value_or(0) +
           udp_drops(pair.b().app->port()).value_or(0);
  };
  // With a snapshot every save rewrites the messages whole and each acknowledgement waits for
  // one, so two 10 MB messages take several times as long: about 20 s on two cores.
  const auto limit = SLOWDOWN * (persist ? 60s : 20s);
  const bool both =
      wait_until(
          [&] {
            return (pair.a().app->count() >= 1 && pair.b().app->count() >= 1) || app_drops() > 0;
          },
          limit) &&
      app_drops() == 0;
  std::printf("[ figures  ] two 10 MB messages at once (%s): %.1f s\n",
              persist ? "persistence on" : "--no-persist", seconds(Steady::now() - started));
  if (!both) {
    why = fmt::format("side a: {}; side b: {}; the gateways' sockets dropped {} and {}\n{}{}",
                      pair.a().app->drop_report(), pair.b().app->drop_report(),
                      udp_drops(pair.a().local_port).value_or(0),
                      udp_drops(pair.b().local_port).value_or(0), a->err(), b->err());
    why += fmt::format("\nthe gateways' threads waited for a processor up to {} ms in {} ms",
                       watch.worst_wait().count(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           pair.a().app->buffer_time(LINE_100_BYTES_PER_S))
                           .count());
    // A drop while reader and gateways were on time is a gateway that handed on faster than
    // the line.
    for (const Side* side : {&pair.a(), &pair.b()})
      if (udp_drops(side->app->port()).value_or(0) > 0 &&
          !side->app->dropped_while_machine_was_busy(LINE_100_BYTES_PER_S, watch.worst_wait()))
        return Crossing::Failed;
    return app_drops() > 0 ? Crossing::LostByTheHarness : Crossing::Failed;
  }
  for (const auto& [app, sent] :
       {std::pair{pair.b().app.get(), &from_a}, std::pair{pair.a().app.get(), &from_b}}) {
    const auto got = app->received();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) continue;
    EXPECT_TRUE(got[0].crc_ok);
    EXPECT_TRUE(got[0].message == *sent);
  }
  stop(*a);
  stop(*b);
  return Crossing::Arrived;
}

TEST(Recovery, LargeMessagesSentBothWaysAtTheSameInstantArrive) {
  // At the line's pace an application with the default buffer must read within about 10 ms;
  // on a busy machine (or instrumented) the test's own reader sometimes does not, or the
  // gateways were not run and hand on at once what came meanwhile. Its socket's drops then are
  // the harness's, and the case tries again; a drop while all were on time, or a message that
  // never came, is the gateway's.
  constexpr int TRIES = 3;
  std::vector<std::string> inconclusive;
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistence on" : "--no-persist");
    std::string why;
    Crossing result = Crossing::LostByTheHarness;
    for (int k = 0; k < TRIES && result == Crossing::LostByTheHarness && !HasFatalFailure(); ++k) {
      if (k > 0) std::printf("[ harness  ] try %d, after: %.300s\n", k + 1, why.c_str());
      result = large_messages_cross(persist, why);
    }
    EXPECT_NE(result, Crossing::Failed) << why;
    if (result == Crossing::LostByTheHarness)
      inconclusive.push_back(fmt::format("{}: {}", persist ? "persistence on" : "--no-persist",
                                         why.substr(0, why.find('\n'))));
  }
  if (!inconclusive.empty() && !HasFailure())
    GTEST_SKIP() << "the machine was to blame in every try: "
                 << fmt::format("{}", fmt::join(inconclusive, "; "));
}

// The periodic records of one side's metrics file.
std::vector<std::vector<quorvel_testing::Member>> periodic_records(const Side& side) {
  std::vector<std::vector<quorvel_testing::Member>> out;
  const std::string text = read_file(side.dir / "gateway_metrics.jsonl");
  std::size_t at = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
    const std::string line = text.substr(at, nl - at);
    EXPECT_EQ(quorvel_testing::metrics_record_problem(line), "") << line;
    auto record = quorvel_testing::parse_record(line);
    if (record && line.find("\"type\":\"periodic\"") != std::string::npos)
      out.push_back(std::move(*record));
  }
  return out;
}

std::string member(const std::vector<quorvel_testing::Member>& record, const std::string& key) {
  for (const auto& m : record)
    if (m.key == key) return m.text;
  return "";
}

// The retransmission time-out never falls below this once a round trip was measured.
constexpr std::chrono::milliseconds LEAST_RTO{100};

// A frame carrying data never counts as a duplicate acknowledgement, and the save behind each
// acknowledgement is never taken for a loss: nothing is sent twice.
void expect_no_retransmission(bool persist) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  const std::vector<std::string> args =
      persist ? std::vector<std::string>{} : std::vector<std::string>{"--no-persist"};
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b, args, {"QUORVEL_STATS_INTERVAL_MS=500"}));
  const StallWatch watch({a->pid(), b->pid()}, LEAST_RTO);
  std::optional<SyncWatch> disk;
  if (persist) disk.emplace(pair.b().dir);
  constexpr int RATE = 1000;
  Stream there(*pair.a().app, pair.a().local_port, RATE, 1400);
  Stream back(*pair.b().app, pair.b().local_port, RATE, 1400);
  std::this_thread::sleep_for(3s);
  there.stop();
  back.stop();
  expect_in_order_less_socket_drops(*pair.b().app, 0, there.sent());
  expect_in_order_less_socket_drops(*pair.a().app, 0, back.sent());
  // One more report on each side after the last datagram.
  ASSERT_TRUE(
      a->wait_for_err("[STATS+]", 5s, static_cast<int>(count_of(a->err(), "[STATS+]")) + 1));
  ASSERT_TRUE(
      b->wait_for_err("[STATS+]", 5s, static_cast<int>(count_of(b->err(), "[STATS+]")) + 1));
  stop(*a);
  stop(*b);

  // Gateways kept from the processors, within the least retransmission time-out, for as long
  // as that time-out may retransmit for a reason of the machine's, or a disk so slow that the
  // two saves an acknowledgement may wait for took that long; only then are retransmissions
  // let pass, and told.
  const auto stall = watch.worst_wait();
  const auto sync = disk ? disk->worst_sync() : std::chrono::milliseconds::zero();
  disk.reset();
  const bool machine_stalled = stall >= LEAST_RTO || 2 * sync >= LEAST_RTO;
  std::printf(
      "[ figures  ] the gateways' threads waited for a processor up to %lld ms in %lld ms; the "
      "disk's slowest sync took %lld ms\n",
      static_cast<long long>(stall.count()), static_cast<long long>(LEAST_RTO.count()),
      static_cast<long long>(sync.count()));
  for (const Side* side : {&pair.a(), &pair.b()}) {
    SCOPED_TRACE(side->role);
    const auto records = periodic_records(*side);
    ASSERT_GE(records.size(), 6u);
    std::uint64_t sent = 0;
    for (const auto& r : records) {
      if (machine_stalled && member(r, "retransmit_total") != "0")
        std::printf(
            "[ harness  ] side %c: retransmit_total %s after processor waits of %lld ms, syncs "
            "of %lld ms\n",
            side->role, member(r, "retransmit_total").c_str(),
            static_cast<long long>(stall.count()), static_cast<long long>(sync.count()));
      else
        EXPECT_EQ(member(r, "retransmit_total"), "0")
            << "the gateways waited for a processor " << stall.count() << " ms at most in "
            << LEAST_RTO.count() << " ms, the disk's slowest sync took " << sync.count()
            << " ms; rtt_ms " << member(r, "rtt_ms") << ", rto_ms " << member(r, "rto_ms")
            << ", nack_total " << member(r, "nack_total") << ", cwnd " << member(r, "cwnd");
      sent += std::stoull(member(r, "tx_packets"));
    }
    EXPECT_GE(sent, static_cast<std::uint64_t>(side->role == 'a' ? there.sent() : back.sent()));
  }
}

TEST(Recovery, LosslessTwoWayStreamRetransmitsNothing) {
  // Instrumented, the programs can stall past the retransmission time-out: a loss to the
  // sender, though none to the cable.
  if (SLOWDOWN > 1) GTEST_SKIP() << "timing-bound: release builds only";
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistence on" : "--no-persist");
    expect_no_retransmission(persist);
  }
}

}  // namespace
