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

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

constexpr auto STARTUP = 30s;
constexpr auto DELIVERY = 60s;
const std::string RUNNING = "Gateway running: UDP :";
const std::string CONNECTED = "Quorvel connected";

// Stops a gateway the way an operator does and checks that it ended well.
void stop(Process& p) {
  p.signal(SIGINT);
  const auto status = p.wait_for(20s);
  ASSERT_TRUE(status.has_value()) << p.err();
  EXPECT_EQ(*status, 0) << p.err();
  EXPECT_TRUE(p.out().ends_with("网关已停止。\n"));
}

// Starts both gateways (with `args` each) and waits until each runs its loop.
void start_both(GatewayPair& pair, std::unique_ptr<Process>& a, std::unique_ptr<Process>& b,
                const std::vector<std::string>& args = {}) {
  a = pair.start(pair.a(), args);
  b = pair.start(pair.b(), args);
  ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
}

std::vector<std::int64_t> seqs_of(const UdpApp& app) {
  std::vector<std::int64_t> out;
  for (const auto& r : app.received()) out.push_back(seq_of(r.message));
  return out;
}

// Sends numbered datagrams [first, last) from `from` to `port`, keeping at most `window`
// of them ahead of what `to` has received (the applications' own flow control).
void send_numbered(UdpApp& from, std::uint16_t port, const UdpApp& to, std::uint32_t first,
                   std::uint32_t last, std::size_t window, std::size_t received_before = 0) {
  for (std::uint32_t seq = first; seq < last; ++seq) {
    const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
    while (seq - first >= to.count() - received_before + window &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(from.send(port, numbered_datagram(seq)));
  }
}

// Each application's messages, as the other application received them. When some never came
// and `lost_to_the_machine` says the application's own socket dropped them while the machine
// was to blame, the case is left undecided (skipped, with the figures).
template <class Verdict>
void expect_received(const UdpApp& app, const std::vector<Bytes>& sent,
                     Verdict lost_to_the_machine) {
  if (!app.wait_for_count(sent.size(), DELIVERY) && lost_to_the_machine(app))
    GTEST_SKIP() << "the test's own reader or the gateways were kept from the processors: "
                 << app.drop_report();
  ASSERT_EQ(app.count(), sent.size()) << "; " << app.drop_report();
  const auto got = app.received();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].crc_ok) << i;
    EXPECT_EQ(got[i].message.size(), sent[i].size()) << i;
    EXPECT_TRUE(got[i].message == sent[i]) << "message " << i << " differs";
  }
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

// The numbers in [from, to), in arrival order.
std::vector<std::int64_t> in_range(const std::vector<std::int64_t>& seqs, std::int64_t from,
                                   std::int64_t to) {
  std::vector<std::int64_t> out;
  for (const auto s : seqs)
    if (s >= from && s < to) out.push_back(s);
  return out;
}

// Waits until `count` numbers of [from, from + count) have arrived, then checks they came in
// order and once each.
void expect_stream(const UdpApp& app, std::int64_t from, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
  auto got = in_range(seqs_of(app), from, from + static_cast<std::int64_t>(count));
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = in_range(seqs_of(app), from, from + static_cast<std::int64_t>(count));
  }
  ASSERT_EQ(got.size(), count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], from + static_cast<std::int64_t>(i));
}

// The line rate of the adapters, the pace at which a large message is handed on.
constexpr double LINE_BYTES_PER_S = 100e6 / 8;

TEST(Traffic, EverySizeArrivesIntactInBothDirections) {
  // At the adapters' own rate: an uncapped cable hands a large message on faster than any real
  // link, and faster than an application with the default buffer may be asked to read.
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  const StallWatch watch({a->pid(), b->pid()},
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             pair.a().app->buffer_time(LINE_BYTES_PER_S)));
  const auto lost_to_the_machine = [&](const UdpApp& app) {
    return app.dropped_while_machine_was_busy(LINE_BYTES_PER_S, watch.worst_wait());
  };
  const auto expect_both = [&](const std::vector<Bytes>& to_b, const std::vector<Bytes>& to_a) {
    expect_received(*pair.b().app, to_b, lost_to_the_machine);
    if (!::testing::Test::IsSkipped()) expect_received(*pair.a().app, to_a, lost_to_the_machine);
    return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure();
  };

  const std::vector<std::size_t> sizes{0, 1, 1400, 1401, 65000, 65507};
  std::vector<Bytes> from_a;
  std::vector<Bytes> from_b;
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
  // Whether the large message now due at `to` was lost to that application's own socket while
  // the machine was to blame: the harness's loss. Any other loss is left to expect_received to
  // fail.
  const auto lost_by_the_reader = [&](const UdpApp& to, std::size_t due, std::uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
    auto last_arrival = std::chrono::steady_clock::now();
    std::size_t seen = to.count();
    while (to.count() < due && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      if (to.count() != seen) {
        seen = to.count();
        last_arrival = std::chrono::steady_clock::now();
      }
      // Nothing sends again what the socket dropped: once it has, and all is quiet, it is over.
      if (udp_drops(to.port()).value_or(0) > before &&
          std::chrono::steady_clock::now() - last_arrival > 3s)
        break;
    }
    return to.count() < due && udp_drops(to.port()).value_or(0) > before && lost_to_the_machine(to);
  };
  // Every datagram size in both directions at once.
  std::thread ta([&] { send_sizes(pair.a(), 100, from_a); });
  std::thread tb([&] { send_sizes(pair.b(), 200, from_b); });
  ta.join();
  tb.join();
  if (!expect_both(from_a, from_b)) return;
  // The 10 MB message one way while datagrams flow the other, then the other way round. (Two
  // such messages at the same moment exceed what either side can take in while it sends.)
  for (int turn = 0; turn < 2; ++turn) {
    Side& big = turn == 0 ? pair.a() : pair.b();
    Side& small = turn == 0 ? pair.b() : pair.a();
    auto& big_sent = turn == 0 ? from_a : from_b;
    auto& small_sent = turn == 0 ? from_b : from_a;
    std::thread ts(
        [&] { send_sizes(small, 400 + 10 * static_cast<std::uint32_t>(turn), small_sent); });
    UdpApp& to = *small.app;
    const std::uint64_t before = udp_drops(to.port()).value_or(0);
    to.reset_longest_wait();
    send_large(big, 300 + static_cast<std::uint32_t>(turn), big_sent);
    // A gateway whose send of a chunk datagram failed sends the whole message again, so the
    // message may still come after a drop: once it seems lost, the case is undecided.
    if (lost_by_the_reader(to, big_sent.size(), before)) {
      ts.join();
      stop(*a);
      stop(*b);
      GTEST_SKIP() << "turn " << turn << ": the 10 MB message was lost while the machine was "
                   << "to blame: " << to.drop_report();
    }
    ts.join();
    if (!expect_both(from_a, from_b)) return;
  }
  stop(*a);
  stop(*b);
}

TEST(Traffic, ChunkedMessagesBothWaysReachApplicationsWithDefaultBuffersWhole) {
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));

  const StallWatch watch({a->pid(), b->pid()},
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             pair.a().app->buffer_time(LINE_BYTES_PER_S)));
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
  // Nothing sends again a datagram that an application's socket dropped: once one has, and
  // nothing has come for a while, the rest will not come either.
  const auto app_drops = [&] {
    return udp_drops(pair.a().app->port()).value_or(0) +
           udp_drops(pair.b().app->port()).value_or(0);
  };
  const auto deadline = std::chrono::steady_clock::now() + DELIVERY;
  auto last_arrival = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  while (pair.a().app->count() < sizes.size() || pair.b().app->count() < sizes.size()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (app_drops() > 0 && now - last_arrival > 3s)) break;
    std::this_thread::sleep_for(20ms);
    if (const std::size_t n = pair.a().app->count() + pair.b().app->count(); n != seen) {
      seen = n;
      last_arrival = std::chrono::steady_clock::now();
    }
  }
  // What an application's socket dropped while the machine was to blame is the harness's: the
  // case cannot tell then, and says so.
  std::string late_readers;
  for (const Side* to : {&pair.a(), &pair.b()})
    if (to->app->count() < sizes.size() &&
        to->app->dropped_while_machine_was_busy(LINE_BYTES_PER_S, watch.worst_wait()))
      late_readers += fmt::format(" side {}: {};", to->role, to->app->drop_report());
  for (const auto& [to, sent] : {std::pair{&pair.b(), &from_a}, std::pair{&pair.a(), &from_b}}) {
    SCOPED_TRACE(fmt::format("side {}", to->role));
    const auto got = to->app->received();
    if (!late_readers.empty()) {
      // Whatever came is whole.
      for (const auto& r : got) EXPECT_TRUE(r.crc_ok);
    } else {
      EXPECT_EQ(got.size(), sent->size()) << "messages whole; " << to->app->drop_report();
      for (std::size_t i = 0; i < std::min(got.size(), sent->size()); ++i) {
        EXPECT_TRUE(got[i].crc_ok) << i;
        EXPECT_TRUE(got[i].message == (*sent)[i])
            << "message " << i << ": " << got[i].message.size() << " bytes, not "
            << (*sent)[i].size();
      }
    }
    EXPECT_EQ(udp_drops(to->local_port), 0u) << "the gateway's receive socket dropped some";
  }
  stop(*a);
  stop(*b);
  if (!late_readers.empty())
    GTEST_SKIP() << "the test's own readers or the gateways were kept from the processors:"
                 << late_readers;
}

TEST(Traffic, LossyCableDeliversEverythingOnceAndInOrder) {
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
  send_numbered(*pair.a().app, pair.a().local_port, *pair.b().app, 0, COUNT, 512);
  ASSERT_TRUE(pair.b().app->wait_for_count(COUNT, DELIVERY)) << pair.b().app->count();
  std::this_thread::sleep_for(300ms);  // a duplicate would come now
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto got = seqs_of(*pair.b().app);
  ASSERT_EQ(got.size(), COUNT);
  for (std::uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(got[i], i) << "at " << i;
  stop(*a);
  stop(*b);

  // Statistics every 300 ms while traffic ran, in the log and in the metrics file.
  const std::string err = a->err();
  const std::size_t stats_lines = count_of(err, "[STATS] TX: ");
  EXPECT_EQ(count_of(err, "[STATS+] cwnd="), stats_lines);
  EXPECT_GE(stats_lines, static_cast<std::size_t>(seconds / 0.3) - 1) << seconds << " s";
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

TEST(Traffic, KilledGatewayComesBackAndTrafficFlowsAgain) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_a = *pair.a().app;
  UdpApp& app_b = *pair.b().app;

  send_numbered(app_a, pair.a().local_port, app_b, 0, 300, 32);
  b->signal(SIGKILL);
  EXPECT_EQ(b->wait(), 128 + SIGKILL);

  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  // A keeps its connection, and b's restored session takes it up again.
  ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << a->err();
  EXPECT_EQ(a->err().find("Gateway connection failed: "), std::string::npos) << a->err();
  send_numbered(app_a, pair.a().local_port, app_b, 100000, 100200, 32, app_b.count());
  expect_stream(app_b, 100000, 200);

  // Before the kill: every number, in order once repeats are left out. What b forwarded in the
  // turn of the kill may come again, once: some of the last numbers it delivered before it.
  std::vector<std::int64_t> once;
  std::vector<int> times(300);
  std::size_t repeats = 0;
  for (const auto s : in_range(seqs_of(app_b), 0, 300)) {
    ++times[static_cast<std::size_t>(s)];
    if (once.empty() || s > once.back()) {
      once.push_back(s);
      continue;
    }
    ++repeats;
    EXPECT_GT(s, once.back() - 64) << s << " came again long after it arrived";
    EXPECT_LE(times[static_cast<std::size_t>(s)], 2) << s;
  }
  EXPECT_LE(repeats, 64u);
  ASSERT_EQ(once.size(), 300u);
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i], static_cast<std::int64_t>(i));
  stop(*a);
  stop(*b);
}

TEST(Traffic, GracefulRestartsLoseNothingTheGatewayAccepted) {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_a = *pair.a().app;
  UdpApp& app_b = *pair.b().app;

  // The sender stops while its datagrams are under way, then the receiver; each round
  // numbers its datagrams from a base of its own.
  const std::uint32_t bases[] = {0, 200000};
  std::uint32_t ends[2] = {};
  for (int round = 0; round < 2; ++round) {
    Side& side = round == 0 ? pair.a() : pair.b();
    auto& stopped = round == 0 ? a : b;
    auto& other = round == 0 ? b : a;
    std::atomic<bool> sending{true};
    std::uint32_t next = bases[round];
    std::thread sender([&] {
      while (sending) {
        app_a.send(pair.a().local_port, numbered_datagram(next++));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    stop(*stopped);
    sending = false;
    sender.join();
    ends[round] = next;
    stopped = pair.start(side);
    ASSERT_TRUE(stopped->wait_for_err(RUNNING, STARTUP)) << stopped->err();
    ASSERT_TRUE(wait_until_flowing(app_a, pair.a().local_port, app_b)) << other->err();
  }
  send_numbered(app_a, pair.a().local_port, app_b, 500000, 500100, 32, app_b.count());
  expect_stream(app_b, 500000, 100);

  // Of each round's stream a gap-free beginning arrived, each datagram once: what the sender's
  // gateway had not yet taken from its socket is all that may be missing. Then the last stream.
  std::vector<std::int64_t> got;
  for (const auto s : seqs_of(app_b))
    if (s < PROBE_BASE || s >= PROBE_BASE + 100000) got.push_back(s);
  std::size_t i = 0;
  for (int round = 0; round < 2; ++round) {
    const std::size_t first = i;
    for (; i < got.size() && got[i] >= bases[round] && got[i] < ends[round]; ++i)
      ASSERT_EQ(got[i], bases[round] + static_cast<std::int64_t>(i - first)) << "round " << round;
    EXPECT_GT(i - first, 0u) << "round " << round;
  }
  EXPECT_EQ(got.size() - i, 100u) << "only the last stream follows";
  stop(*a);
  stop(*b);
}

TEST(Traffic, ReplugAfterAnUnplugStartsANewConnection) {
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
  expect_stream(app_b, 900000, 200);
  stop(*a);
  stop(*b);
}

}  // namespace
