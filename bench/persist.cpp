// A snapshot at the 40 MiB limit makes a file of some 450 MB; this shows that neither saving
// nor loading holds that text: the heap peak stays a small multiple of the payload.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "quorvel_transport/persist.hpp"

#if defined(__GLIBC__)
#include <malloc.h>

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto live = g_live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
#endif

namespace {

namespace fs = std::filesystem;

// Bytes allocated at the peak of `work`, beyond what was live before it.
template <class F>
std::int64_t heap_peak_of(F&& work) {
#if defined(__GLIBC__)
  const std::int64_t before = g_live_bytes.load();
  g_peak_bytes.store(before);
  work();
  return g_peak_bytes.load() - before;
#else
  work();
  return -1;
#endif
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
