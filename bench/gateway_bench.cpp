// Applications send datagrams through gateway a and b, which meet on the simulated cable,
// capped at the line rate (or not, for the headroom). Goodput counts the applications' bytes
// only, so the link's framing, the fragment headers, acknowledgements and retransmissions all
// show as the gap to the line rate. Lost datagrams are counted, not failed on, so that a slow
// or lossy loop still gives its figures.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "gateway_pair.hpp"
#include "quorvel_testing/metrics_format.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two connected gateways, stopped by Ctrl+C at the end. With `sync_delay_ms`, every sync of
// both takes that much longer, as on a disk that other programs keep busy (Linux only).
class RunningPair {
 public:
  RunningPair(int rate_mbps, bool persist, Build build = Build::Linux, double loss = 0,
              int sync_delay_ms = 0, std::vector<std::string> env = {})
      : pair_(CableOptions{.rate_mbps = rate_mbps, .loss = loss}, "", build, build) {
    std::vector<std::string> args;
    if (!persist) args.emplace_back("--no-persist");
    if (sync_delay_ms > 0)
      for (auto& e : slow_sync_env(sync_delay_ms)) env.push_back(std::move(e));
    a_ = pair_.start(pair_.a(), args, env);
    b_ = pair_.start(pair_.b(), args, env);
    up_ = a_->wait_for_err("Gateway running", 30s) && b_->wait_for_err("Gateway running", 30s);
  }
  ~RunningPair() {
    a_->signal(SIGINT);
    b_->signal(SIGINT);
    (void)a_->wait_for(20s);
    (void)b_->wait_for(20s);
  }
  RunningPair(const RunningPair&) = delete;
  RunningPair& operator=(const RunningPair&) = delete;

  bool up() const { return up_; }
  Side& a() { return pair_.a(); }
  Side& b() { return pair_.b(); }

 private:
  GatewayPair pair_;
  std::unique_ptr<Process> a_;
  std::unique_ptr<Process> b_;
  bool up_ = false;
};

// Waits until `receiver` holds `target` datagrams, took none for `idle`, or `limit` has
// passed (a gateway that trickles a large backlog would otherwise hold the run for minutes);
// returns when the last one it saw arrived (to within the 1 ms poll).
Clock::time_point drain(const UdpApp& receiver, std::size_t target, Clock::duration idle,
                        Clock::duration limit) {
  std::size_t seen = receiver.count();
  const auto deadline = Clock::now() + limit;
  auto last = Clock::now();
  while (seen < target && Clock::now() - last < idle && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    if (const std::size_t now = receiver.count(); now != seen) {
      seen = now;
      last = Clock::now();
    }
  }
  return last;
}

struct Flow {
  std::size_t size = 0;
  std::size_t sent = 0;
  std::size_t arrived = 0;
  double seconds = 0;  // from the first send to the last arrival
};

// One direction at full speed for 3 s: `from` sends to its gateway while `to` receives from
// the other one.
Flow stream(Side& from, const Side& to, std::size_t size) {
  // The window of datagrams sent but not yet received keeps the gateway's queue fed without
  // overflowing its socket (about 4 MB in flight).
  const std::size_t window = std::clamp<std::size_t>(4'000'000 / size, 16, 512);
  const Bytes datagram = plain_datagram(size, 5);
  const UdpApp& receiver = *to.app;
  const std::size_t base = receiver.count();
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (Clock::now() - start < 3s) {
    if (sent >= receiver.count() - base + window) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    from.app->send(from.local_port, datagram);
    ++sent;
  }
  const auto last = drain(receiver, base + sent, 5s, 60s);
  return {size, sent, receiver.count() - base, std::chrono::duration<double>(last - start).count()};
}

// Goodput, its share of the line (for a capped cable) and the lost count, under `suffix`.
void report(benchmark::State& state, const Flow& f, int rate_mbps, const std::string& suffix) {
  const double mbps = static_cast<double>(f.arrived * f.size) * 8 / 1e6 / f.seconds;
  state.counters["goodput_Mbps" + suffix] = mbps;
  if (rate_mbps > 0) state.counters["line_fraction" + suffix] = mbps / rate_mbps;
  state.counters["lost" + suffix] = static_cast<double>(f.sent - f.arrived);
}

// One-way goodput of `size`-byte datagrams from a to b, over a pair of its own.
void one_way_goodput(benchmark::State& state, int rate_mbps, std::size_t size, bool persist,
                     Build build) {
  RunningPair pair(rate_mbps, persist, build);
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  for (auto _ : state) {
    const Flow f = stream(pair.a(), pair.b(), size);
    state.SetIterationTime(f.seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(f.arrived * size));
    report(state, f, rate_mbps, "");
  }
}

void BM_GatewayGoodput(benchmark::State& state) {
  one_way_goodput(state, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                  state.range(2) != 0, Build::Linux);
}

// rate (Mbit/s, 0: uncapped, the headroom), datagram size, persistence.
BENCHMARK(BM_GatewayGoodput)
    ->ArgNames({"rate", "size", "persist"})
    ->ArgsProduct({{100, 1000}, {1400, 65000}, {1, 0}})
    ->Args({0, 65000, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same one-way goodput through two Windows gateways under Wine (scripts/wine-goodput runs
// it with the Windows build's programs and a Wine server of its own).
void BM_WineGatewayGoodput(benchmark::State& state) {
  if (!windows_programs_given())
    return state.SkipWithError("needs the Windows programs: run scripts/wine-goodput");
  one_way_goodput(state, 100, static_cast<std::size_t>(state.range(0)), state.range(1) != 0,
                  Build::Windows);
}
BENCHMARK(BM_WineGatewayGoodput)
    ->ArgNames({"size", "persist"})
    ->ArgsProduct({{1400, 65000}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Both applications send at once; each direction is reported on its own.
void BM_GatewayDuplex(benchmark::State& state) {
  constexpr int RATE_MBPS = 100;
  constexpr std::size_t SIZE = 65000;
  RunningPair pair(RATE_MBPS, state.range(0) != 0);
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  for (auto _ : state) {
    Flow ba;
    std::thread back([&] { ba = stream(pair.b(), pair.a(), SIZE); });
    const Flow ab = stream(pair.a(), pair.b(), SIZE);
    back.join();
    state.SetIterationTime(std::max(ab.seconds, ba.seconds));
    state.SetBytesProcessed(static_cast<std::int64_t>((ab.arrived + ba.arrived) * SIZE));
    report(state, ab, RATE_MBPS, "_ab");
    report(state, ba, RATE_MBPS, "_ba");
  }
}
BENCHMARK(BM_GatewayDuplex)
    ->ArgName("persist")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Where a numbered datagram carries the steady clock at sending (CLOCK_MONOTONIC, which the
// receiving application on the same machine shares), after its sequence number.
constexpr std::size_t STAMP_AT = 5;

Bytes stamped_datagram(std::uint32_t seq, std::size_t size) {
  Bytes d = numbered_datagram(seq, size);
  const std::int64_t ns = Clock::now().time_since_epoch().count();
  std::memcpy(&d[STAMP_AT], &ns, sizeof ns);
  return d;
}

Clock::time_point stamp_of(const Bytes& d) {
  std::int64_t ns = 0;
  std::memcpy(&ns, &d[STAMP_AT], sizeof ns);
  return Clock::time_point(Clock::duration(ns));
}

// Application to application, a paced stream of numbered datagrams one way: the median and
// 99th percentile over every datagram that arrived (the first copy of each).
void BM_GatewayLatency(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto interval = std::chrono::nanoseconds(1s) / state.range(1);
  const auto send_time = std::chrono::seconds(state.range(2));
  RunningPair pair(100, state.range(3) != 0);
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  const UdpApp& receiver = *pair.b().app;
  for (auto _ : state) {
    const std::size_t base = receiver.count();
    const auto start = Clock::now();
    std::uint32_t sent = 0;
    // Due times on a fixed grid, so that a late wake-up does not lower the offered rate.
    for (auto due = start; due - start < send_time; due += interval) {
      std::this_thread::sleep_until(due);
      pair.a().app->send(pair.a().local_port, stamped_datagram(sent++, size));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // What has not come 5 s after the last send counts as lost.
    drain(receiver, base + sent, 5s, 5s);

    const auto got = receiver.received();
    std::vector<bool> seen(sent);
    std::vector<double> ms;
    for (std::size_t i = base; i < got.size(); ++i) {
      const std::int64_t seq = seq_of(got[i].message);
      if (seq < 0 || seq >= sent || seen[seq] || got[i].message.size() != size) continue;
      seen[seq] = true;
      ms.push_back(
          std::chrono::duration<double, std::milli>(got[i].arrived - stamp_of(got[i].message))
              .count());
    }
    state.counters["lost"] = static_cast<double>(sent - ms.size());
    if (ms.empty()) return state.SkipWithError("no datagram arrived");
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[(ms.size() * 99 + 99) / 100 - 1];
  }
}
// Datagram size, datagrams per second, seconds, persistence: small ones through an otherwise
// idle pair, and 1400-byte ones at half of 100 Mbit/s (4464 per second).
BENCHMARK(BM_GatewayLatency)
    ->ArgNames({"size", "per_s", "s", "persist"})
    ->ArgsProduct({{100}, {100}, {5}, {1, 0}})
    ->ArgsProduct({{1400}, {4464}, {3}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// `from` offers `offered_mbps` of `size`-byte datagrams for 3 s on a fixed schedule, whatever
// arrives: what the link cannot carry is dropped on the way.
Flow flood(Side& from, const Side& to, std::size_t size, int offered_mbps) {
  const double per_second = offered_mbps * 1e6 / 8 / static_cast<double>(size);
  const Bytes datagram = plain_datagram(size, 6);
  const UdpApp& receiver = *to.app;
  const std::size_t base = receiver.count();
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (auto now = start; now - start < 3s; now = Clock::now()) {
    const auto due =
        static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * per_second);
    if (sent >= due) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    from.app->send(from.local_port, datagram);
    ++sent;
  }
  const auto last = drain(receiver, base + sent, 2s, 60s);
  return {size, sent, receiver.count() - base, std::chrono::duration<double>(last - start).count()};
}

// 1400-byte datagrams at about 10 times the line after a paced stream through the same pair:
// the flood's goodput should match the paced one. Drops at the receiving application's own
// socket are the benchmark's, counted apart.
void overload(benchmark::State& state, bool persist, Build build) {
  constexpr int RATE_MBPS = 100;
  constexpr std::size_t SIZE = 1400;
  RunningPair pair(RATE_MBPS, persist, build);
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  const auto app_drops = [&] { return udp_drops(pair.b().app->port()).value_or(0); };
  for (auto _ : state) {
    const Flow paced = stream(pair.a(), pair.b(), SIZE);
    const std::uint64_t drops_before = app_drops();
    const Flow flooded = flood(pair.a(), pair.b(), SIZE, 10 * RATE_MBPS);
    state.SetIterationTime(paced.seconds + flooded.seconds);
    report(state, paced, RATE_MBPS, "_paced");
    report(state, flooded, RATE_MBPS, "_flood");
    state.counters["flood_over_paced"] =
        state.counters["goodput_Mbps_flood"] / state.counters["goodput_Mbps_paced"];
    state.counters["app_socket_drops_flood"] = static_cast<double>(app_drops() - drops_before);
  }
}

void BM_GatewayOverload(benchmark::State& state) {
  overload(state, state.range(0) != 0, Build::Linux);
}
BENCHMARK(BM_GatewayOverload)
    ->ArgName("persist")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same for two Windows gateways under Wine (scripts/wine-goodput).
void BM_WineGatewayOverload(benchmark::State& state) {
  if (!windows_programs_given())
    return state.SkipWithError("needs the Windows programs: run scripts/wine-goodput");
  overload(state, state.range(0) != 0, Build::Windows);
}
BENCHMARK(BM_WineGatewayOverload)
    ->ArgName("persist")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One chunked message from a to b over the 100 Mbit/s cable, from its first chunk sent to its
// whole arrival: compare the runs with and without a snapshot for what the saves cost, on this
// disk and with every sync slowed.
// A member of the last periodic record of a side's metrics file, or 0.
double last_periodic(const Side& side, const std::string& key) {
  const std::string text = read_file(side.dir / "gateway_metrics.jsonl");
  double value = 0;
  std::size_t at = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
    const std::string line = text.substr(at, nl - at);
    if (line.find("\"type\":\"periodic\"") == std::string::npos) continue;
    if (const auto record = quorvel_testing::parse_record(line))
      for (const auto& m : *record)
        if (m.key == key) value = std::strtod(m.text.c_str(), nullptr);
  }
  return value;
}

constexpr auto BENCH_STATS_INTERVAL = 200ms;

void BM_GatewayChunkedMessage(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RunningPair pair(100, state.range(1) != 0, Build::Linux, 0, static_cast<int>(state.range(2)),
                   {fmt::format("QUORVEL_STATS_INTERVAL_MS={}", BENCH_STATS_INTERVAL.count())});
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  const Bytes message = plain_datagram(size, 11);
  const UdpApp& receiver = *pair.b().app;
  std::uint16_t msg_id = 1;
  for (auto _ : state) {
    const std::size_t base = receiver.count();
    const auto start = Clock::now();
    pair.a().app->send_chunked(pair.a().local_port, message, msg_id++, 1ms);
    if (!receiver.wait_for_count(base + 1, 120s)) return state.SkipWithError("no message came");
    const Received got = receiver.received()[base];
    if (got.message != message || !got.crc_ok) return state.SkipWithError("the message differs");
    const double seconds = std::chrono::duration<double>(got.arrived - start).count();
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    // The receiving gateway hands the message on only once all of it has come.
    state.counters["hand_on_s"] = std::chrono::duration<double>(got.arrived - got.began).count();
  }
  // The sender's copies: on a lossless cable each is a time-out that a hold of the receiver's
  // outlasted, and a cut window unless it was undone.
  std::this_thread::sleep_for(3 * BENCH_STATS_INTERVAL);
  state.counters["retransmits"] = last_periodic(pair.a(), "retransmit_total");
  state.counters["ssthresh"] = last_periodic(pair.a(), "ssthresh");
  state.counters["rtt_ms"] = last_periodic(pair.a(), "rtt_ms");
}
// Message size, persistence, added sync time in milliseconds.
BENCHMARK(BM_GatewayChunkedMessage)
    ->ArgNames({"size", "persist", "sync_delay_ms"})
    ->ArgsProduct({{5'000'000, 16'777'216}, {1, 0}, {0}})
    ->ArgsProduct({{5'000'000, 16'777'216}, {1}, {50}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr int LINE_MBPS = 100;
constexpr std::size_t OFFERED_SIZE = 1400;

// 1400-byte datagrams offered from a to b at 100 Mbit/s for 3 s on a fixed schedule, whatever
// arrives: what the link does not carry is dropped at the pending queue.
Flow offered_at_the_line(RunningPair& pair) {
  const Bytes datagram = plain_datagram(OFFERED_SIZE, 5);
  const UdpApp& receiver = *pair.b().app;
  const auto interval = std::chrono::nanoseconds(1s) * OFFERED_SIZE * 8 / (LINE_MBPS * 1'000'000);
  const std::size_t base = receiver.count();
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (auto due = start; due - start < 3s; due += interval) {
    std::this_thread::sleep_until(due);
    pair.a().app->send(pair.a().local_port, datagram);
    ++sent;
  }
  const auto last = drain(receiver, base + sent, 2s, 30s);
  return {OFFERED_SIZE, sent, receiver.count() - base,
          std::chrono::duration<double>(last - start).count()};
}

// Through a lossy cable, more than it carries: goodput is what the link's recovery makes of it.
void BM_GatewayLossyGoodput(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 1000;
  RunningPair pair(LINE_MBPS, state.range(1) != 0, Build::Linux, loss, 0,
                   {fmt::format("QUORVEL_STATS_INTERVAL_MS={}", BENCH_STATS_INTERVAL.count())});
  if (!pair.up()) return state.SkipWithError("the gateways did not connect");
  for (auto _ : state) {
    const Flow f = offered_at_the_line(pair);
    state.SetIterationTime(f.seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(f.arrived * OFFERED_SIZE));
    report(state, f, LINE_MBPS, "");
  }
  // Where a lossy cable's time goes: the sender's copies, how far its window was cut and its
  // time-out, and how often the receiver asked for what was missing.
  std::this_thread::sleep_for(3 * BENCH_STATS_INTERVAL);
  state.counters["retransmits"] = last_periodic(pair.a(), "retransmit_total");
  state.counters["ssthresh"] = last_periodic(pair.a(), "ssthresh");
  state.counters["rto_ms"] = last_periodic(pair.a(), "rto_ms");
  state.counters["nacks"] = last_periodic(pair.b(), "nack_total");
}
// Loss in thousandths, persistence.
BENCHMARK(BM_GatewayLossyGoodput)
    ->ArgNames({"loss_permille", "persist"})
    ->ArgsProduct({{10, 30}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A slow or busy disk: the same offer through a pair without snapshots and then through one
// whose every sync takes `sync_delay_ms` longer, one after the other in the same run. The disk's
// speed should not be the link's: the second carries what the first does.
void BM_GatewaySlowDisk(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Flow off;
    {
      RunningPair pair(LINE_MBPS, false);
      if (!pair.up()) return state.SkipWithError("the gateways did not connect");
      off = offered_at_the_line(pair);
    }
    RunningPair pair(LINE_MBPS, true, Build::Linux, 0, delay_ms);
    if (!pair.up()) return state.SkipWithError("the gateways did not connect");
    const Flow on = offered_at_the_line(pair);
    state.SetIterationTime(off.seconds + on.seconds);
    report(state, off, LINE_MBPS, "_no_persist");
    report(state, on, LINE_MBPS, "_persist");
    state.counters["persist_over_no_persist"] =
        state.counters["goodput_Mbps_persist"] / state.counters["goodput_Mbps_no_persist"];
  }
}
// Added sync time in milliseconds.
BENCHMARK(BM_GatewaySlowDisk)
    ->ArgName("sync_delay_ms")
    ->Arg(50)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
