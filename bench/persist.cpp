// A snapshot at the 40 MiB limit makes a file of some 450 MB; this shows that neither saving
// nor loading holds that text: the heap peak stays a small multiple of the payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>

#include "quorvel_testing/heap_probe.hpp"
#include "quorvel_transport/persist.hpp"

namespace {

namespace fs = std::filesystem;

// Bytes allocated at the peak of `work`, beyond what was live before it.
template <class F>
std::int64_t heap_peak_of(F&& work) {
  const quorvel_testing::HeapProbe probe;
  work();
  return quorvel_testing::heap_counted() ? probe.peak_bytes() : -1;
}

quorvel_transport::SessionSnapshot limit_snapshot() {
  quorvel_transport::SessionSnapshot s;
  std::mt19937 random(7);
  s.received_data.resize(quorvel_transport::MAX_RECEIVED_ENTRIES);
  for (auto& entry : s.received_data) {
    entry.resize(quorvel_transport::MAX_RECEIVED_BYTES / quorvel_transport::MAX_RECEIVED_ENTRIES);
    for (auto& b : entry) b = static_cast<std::uint8_t>(random());
  }
  for (std::uint32_t seq = 0; seq < 32; ++seq) {
    s.pending_data.push_back({seq, std::vector<std::uint8_t>(1400, 0xAB)});
  }
  s.last_sent_seq = 32;
  return s;
}

void BM_SnapshotAtLimit(benchmark::State& state) {
  const auto snapshot = limit_snapshot();
  const double data = static_cast<double>(quorvel_transport::MAX_RECEIVED_BYTES + 32 * 1400);
  const fs::path dir = fs::temp_directory_path() / "quorvel_persist_bench";
  fs::create_directories(dir);
  const fs::path path = dir / "s.json";
  std::int64_t save_peak = 0, load_peak = 0;
  for (auto _ : state) {
    save_peak = heap_peak_of([&] {
      if (!quorvel_transport::save_snapshot(path, snapshot)) state.SkipWithError("save failed");
    });
    load_peak = heap_peak_of([&] {
      auto loaded = quorvel_transport::load_snapshot(path);
      if (!loaded || !*loaded || **loaded != snapshot) state.SkipWithError("load failed");
    });
  }
  state.counters["data_MiB"] = data / (1 << 20);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.counters["save_heap_MiB"] = static_cast<double>(save_peak) / (1 << 20);
  state.counters["load_heap_MiB"] = static_cast<double>(load_peak) / (1 << 20);
  state.counters["load_heap_per_data"] = static_cast<double>(load_peak) / data;
  fs::remove_all(dir);
}
BENCHMARK(BM_SnapshotAtLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
