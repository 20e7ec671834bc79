// One application sends datagrams through gateway a, the other receives them from gateway b;
// the cable between the simulated adapters is capped at the line rate. Goodput counts the
// applications' bytes only, so the link's framing, the fragment headers, acknowledgements and
// retransmissions all show as the gap to the line rate.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "gateway_pair.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

void BM_GatewayGoodput(benchmark::State& state) {
  const int rate_mbps = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const bool persist = state.range(2) != 0;
  const std::vector<std::string> args =
      persist ? std::vector<std::string>{} : std::vector<std::string>{"--no-persist"};

  GatewayPair pair(CableOptions{.rate_mbps = rate_mbps});
  auto a = pair.start(pair.a(), args);
  auto b = pair.start(pair.b(), args);
  if (!a->wait_for_err("Gateway running", 30s) || !b->wait_for_err("Gateway running", 30s)) {
    state.SkipWithError("the gateways did not connect");
    return;
  }
  UdpApp& sender = *pair.a().app;
  const UdpApp& receiver = *pair.b().app;
  // The window of datagrams sent but not yet received keeps the gateway's queue fed without
  // overflowing its socket (about 4 MB in flight).
  const std::size_t window = std::clamp<std::size_t>(4'000'000 / size, 16, 512);
  const Bytes datagram = plain_datagram(size, 5);
  constexpr auto SEND_TIME = 3s;

  std::uint64_t delivered = 0;
  for (auto _ : state) {
    const std::size_t base = receiver.count();
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() - start < SEND_TIME) {
      if (sent >= receiver.count() - base + window) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      sender.send(pair.a().local_port, datagram);
      ++sent;
    }
    if (!receiver.wait_for_count(base + sent, 120s)) {
      state.SkipWithError("datagrams were lost");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    delivered += sent * size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
  state.counters["goodput_Mbps"] =
      benchmark::Counter(static_cast<double>(delivered) * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["line_fraction"] = benchmark::Counter(
      static_cast<double>(delivered) * 8 / (rate_mbps * 1e6), benchmark::Counter::kIsRate);
  a->signal(SIGINT);
  b->signal(SIGINT);
  (void)a->wait_for(20s);
  (void)b->wait_for(20s);
}

// rate (Mbit/s), datagram size, persistence.
BENCHMARK(BM_GatewayGoodput)
    ->ArgNames({"rate", "size", "persist"})
    ->ArgsProduct({{100, 1000}, {1400, 65000}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
