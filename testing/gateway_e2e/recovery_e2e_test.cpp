// Two gateways under steady streams: a receiver killed at any moment loses nothing, a restart
// of either side is over within seconds, a backlog drains, simultaneous large messages pass,
// and a lossless cable sees no retransmission. Those bound by a timing run alone.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

TEST(Recovery, KilledReceiverLosesNothingAndRepeatsAtMostAWindow) {
  const struct {
    const char* name;
    int per_second;
    std::vector<std::string> env;  // the receiver's
  } cases[] = {
      {"the disk as it is", 200, {}},
      // The acknowledgements run ahead of the saves: what the killed receiver hands on again
      // is bounded by the window, not by its last save.
      {"every sync 200 ms slower", 200, slow_sync_env(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    until_clean([&](Attempt&) {
      GatewayPair pair;
      auto a = pair.start(pair.a());
      auto b = pair.start(pair.b(), {}, c.env);
      ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
      ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
      UdpApp& app_b = *pair.b().app;

      Stream stream(*pair.a().app, pair.a().local_port, c.per_second, 64);
      std::vector<Steady::time_point> kills;
      // Kills at different moments of the stream, each after deliveries have resumed.
      for (const auto offset : {300ms, 170ms, 430ms}) {
        const std::size_t flowing = app_b.count() + 20;
        ASSERT_TRUE(wait_until([&] { return app_b.count() >= flowing; }, DELIVERY)) << b->err();
        std::this_thread::sleep_for(offset);
        b->signal(SIGKILL);
        ASSERT_EQ(b->wait(), 128 + SIGKILL);
        kills.push_back(Steady::now());
        b = pair.start(pair.b(), {}, c.env);
        ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
        EXPECT_NE(b->err().find("Restoring session from snapshot"), std::string::npos) << b->err();
      }
      const std::size_t flowing = app_b.count() + 20;
      ASSERT_TRUE(wait_until([&] { return app_b.count() >= flowing; }, DELIVERY)) << b->err();
      stream.stop();

      expect_stream(app_b, 0, stream.sent(), StreamRules::after_kills(kills, RECEIVE_WINDOW));
      // The sender's gateway kept its connection throughout, and its queue held what came while
      // the receiver was away.
      EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
      EXPECT_EQ(a->err().find("Dropped UDP datagram"), std::string::npos);
      EXPECT_EQ(count_of(a->err(), CONNECTED), 1u) << a->err();
      stop(*a);
      stop(*b);
    });
  }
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

// Every datagram once and in order, caught up by 5 s after the restart, then each within 1 s.
// A lateness at least as long as a gateway thread's wait for a processor between its sending and
// its arrival spoils the try, as the socket's drops do where the machine is to blame.
void backlog_drains_once() {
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

  const auto got =
      expect_stream(app_b, 0, stream.sent(), StreamRules::after_kills({restart}, RECEIVE_WINDOW));
  std::map<std::int64_t, Steady::time_point> first_arrival;
  for (const auto& x : got) first_arrival.emplace(x.seq, x.at);
  std::size_t on_time = 0, late = 0, stalled = 0;
  Steady::duration worst{};
  std::string why;
  for (const auto& [seq, at] : first_arrival) {
    const auto sent = stream.sent_at(static_cast<std::uint32_t>(seq));
    if (sent < caught_up) continue;
    worst = std::max(worst, at - sent);
    if (at - sent <= 1s) {
      ++on_time;
      continue;
    }
    const auto wait = pair.stalls().longest_wait(sent, at);
    if (wait >= at - sent - 1s) {
      if (stalled++ == 0)
        why = fmt::format(
            "{} came {:.3f} s after it was sent, a gateway thread waited {} ms for a "
            "processor meanwhile",
            seq, seconds(at - sent), wait.count());
    } else {
      ++late;
    }
  }
  std::printf(
      "[ figures  ] after the restart: %zu datagrams sent from 5 s on, %zu late, %zu late "
      "behind a processor wait, worst delay %.3f s\n",
      on_time + late + stalled, late, stalled, seconds(worst));
  EXPECT_EQ(late, 0u) << "the backlog still held the stream back 5 s after the restart";
  if (stalled > 0) spoiled(why);
  const bool lost = Attempt::current() != nullptr && Attempt::current()->spoiled();
  if (!lost) {
    EXPECT_GE(on_time + stalled, static_cast<std::size_t>(RATE * 2 * 0.9));
  }
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  stop(*a);
  stop(*b);
}

TEST(Recovery, BacklogAfterARestartDrainsWithinSecondsAndTheRateHolds) {
  until_clean([](Attempt&) { backlog_drains_once(); });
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
  const StallWatch& watch = pair.stalls();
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
  // With a snapshot every save rewrites the messages whole and each piece's acknowledgement
  // waits for one, so two 10 MB messages take several times as long: about 20 s on two cores.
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
    // A drop while reader and gateways were on time is a gateway that handed on faster than
    // the line; a message that never came with no drop is the gateway's too.
    bool harness = app_drops() > 0;
    why.clear();
    for (const Side* side : {&pair.a(), &pair.b()}) {
      const SocketDrops judge(*side->app, CHUNKS_PER_S_AT_LINE, CHUNK_DATAGRAM, &watch);
      const auto judged = judge_socket_drops(*side->app, judge);
      if (judged.any() && !judged.all_excused()) harness = false;
      why += fmt::format("side {}: {}; ", side->role, judged.any() ? judged.why : "no drops");
    }
    why += fmt::format("the gateways' sockets dropped {} and {}\n{}{}",
                       udp_drops(pair.a().local_port).value_or(0),
                       udp_drops(pair.b().local_port).value_or(0), a->err(), b->err());
    return harness ? Crossing::LostByTheHarness : Crossing::Failed;
  }
  for (const auto& [app, sent] :
       {std::pair{pair.b().app.get(), &from_a}, std::pair{pair.a().app.get(), &from_b}}) {
    const auto got = app->received();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(app->repeated_chunks(), 0u);
    if (got.empty()) continue;
    EXPECT_TRUE(got[0].crc_ok);
    EXPECT_TRUE(got[0].message == *sent);
  }
  stop(*a);
  stop(*b);
  expect_no_chunk_came_again(pair);
  return Crossing::Arrived;
}

TEST(Recovery, LargeMessagesSentBothWaysAtTheSameInstantArrive) {
  // At the line's pace an application with the default buffer must read within a few ms; on a
  // busy machine (or instrumented) the test's own reader sometimes does not, or the gateways
  // were not run and hand on at once what came meanwhile. Its socket's drops then are the
  // harness's, and the case tries again; a drop while all were on time, or a message that
  // never came, is the gateway's. A case that never measured fails.
  constexpr int TRIES = 4;
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistence on" : "--no-persist");
    std::string why;
    Crossing result = Crossing::LostByTheHarness;
    for (int k = 0; k < TRIES && result == Crossing::LostByTheHarness && !HasFatalFailure(); ++k) {
      if (k > 0) std::printf("[ harness  ] try %d, after: %.400s\n", k + 1, why.c_str());
      result = large_messages_cross(persist, why);
    }
    EXPECT_EQ(result, Crossing::Arrived) << why;
  }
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

// The steady clock's instant of a metrics record's "ts", the UTC time of day in milliseconds.
Steady::time_point steady_of(const std::string& ts) {
  int h = 0, m = 0, sec = 0, ms = 0;
  std::sscanf(ts.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms);
  constexpr std::int64_t DAY = 86'400'000;
  const std::int64_t at = ((h * 60LL + m) * 60 + sec) * 1000 + ms;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::int64_t ago = (wall % DAY - at + DAY) % DAY;
  if (ago > DAY / 2) ago -= DAY;  // a record a moment ahead of this clock
  return Steady::now() - std::chrono::milliseconds(ago);
}

// The retransmission time-out never falls below this once a round trip was measured.
constexpr std::chrono::milliseconds LEAST_RTO{100};
constexpr auto STATS_INTERVAL = 500ms;

// A frame carrying data never counts as a duplicate acknowledgement, and no acknowledgement
// waits for a save of plain datagrams, whatever the disk: nothing is sent twice. Only a thread
// on the path kept from the processors, in the report's span, for a quarter of the least
// time-out (the path's threads, one after another) may make that time-out fire, and for no
// more than what was sent meanwhile: that spoils the try.
void expect_no_retransmission(const std::vector<std::string>& args, std::vector<std::string> env) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  env.push_back("QUORVEL_STATS_INTERVAL_MS=500");
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b, args, env));
  const StallWatch watch({a->pid(), b->pid()});
  constexpr int RATE = 1000;
  constexpr std::size_t SIZE = 1400;
  Stream there(*pair.a().app, pair.a().local_port, RATE, SIZE);
  Stream back(*pair.b().app, pair.b().local_port, RATE, SIZE);
  // Longer than a few seconds: an engine that stalls now and then must stall in it.
  std::this_thread::sleep_for(5s);
  there.stop();
  back.stop();
  // The harness's own threads count where its socket dropped, not where an acknowledgement
  // was late.
  const SocketDrops drops_b(*pair.b().app, RATE, SIZE, &pair.stalls());
  const SocketDrops drops_a(*pair.a().app, RATE, SIZE, &pair.stalls());
  expect_stream(*pair.b().app, 0, there.sent(), StreamRules::less_socket_drops(drops_b));
  expect_stream(*pair.a().app, 0, back.sent(), StreamRules::less_socket_drops(drops_a));
  // One more report on each side after the last datagram.
  ASSERT_TRUE(
      a->wait_for_err("[STATS+]", 5s, static_cast<int>(count_of(a->err(), "[STATS+]")) + 1));
  ASSERT_TRUE(
      b->wait_for_err("[STATS+]", 5s, static_cast<int>(count_of(b->err(), "[STATS+]")) + 1));
  stop(*a);
  stop(*b);

  for (const Side* side : {&pair.a(), &pair.b()}) {
    SCOPED_TRACE(side->role);
    const auto records = periodic_records(*side);
    ASSERT_GE(records.size(), 6u);
    std::uint64_t sent = 0, retransmitted = 0;
    for (const auto& r : records) {
      sent += std::stoull(member(r, "tx_packets"));
      const std::uint64_t total = std::stoull(member(r, "retransmit_total"));
      const std::uint64_t now = total - std::exchange(retransmitted, total);
      if (now == 0) continue;
      const auto at = steady_of(member(r, "ts"));
      const auto stalled = watch.longest_stall(at - STATS_INTERVAL - LEAST_RTO, at);
      // At most what was sent while the acknowledgements were held.
      const auto bound = static_cast<std::uint64_t>(
          RATE * std::chrono::duration<double>(stalled + LEAST_RTO).count());
      const std::string figures = fmt::format(
          "side {}: {} retransmitted in the report of {}; the gateways' threads waited for a "
          "processor, one after another, for up to {} ms then; rtt_ms {}, rto_ms {}, nack_total "
          "{}, cwnd {}",
          side->role, now, member(r, "ts"), stalled.count(), member(r, "rtt_ms"),
          member(r, "rto_ms"), member(r, "nack_total"), member(r, "cwnd"));
      if (4 * stalled >= LEAST_RTO && now <= bound)
        spoiled(figures);
      else
        ADD_FAILURE() << figures;
    }
    EXPECT_GE(sent, static_cast<std::uint64_t>(side->role == 'a' ? there.sent() : back.sent()));
  }
}

TEST(Recovery, LosslessTwoWayStreamRetransmitsNothing) {
  // Instrumented, the programs' own work stalls them past the retransmission time-out, which
  // no processor wait shows: a loss to the sender, though none to the cable.
  if (SLOWDOWN > 1) GTEST_SKIP() << "timing-bound: release builds only";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"--no-persist", {"--no-persist"}, {}},
      {"snapshot kept", {}, {}},
      {"snapshot kept, every sync 200 ms slower", {}, slow_sync_env(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    until_clean([&](Attempt&) { expect_no_retransmission(c.args, c.env); });
  }
}

}  // namespace
