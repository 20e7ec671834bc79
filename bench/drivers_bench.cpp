// Frames per second through the chip drivers over the simulator without a rate cap. In one
// process: one send_batch on one adapter, then recv on the other until the whole batch has
// arrived. Across processes: the simulator's socket cable between two programs, as the gateway
// pair uses it. The figures are the cost of framing, aggregation and the simulated USB path,
// not a wire.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "ax88772c/driver.hpp"
#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Clock = std::chrono::steady_clock;

const Mac MAC_A{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac MAC_B{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

template <class Driver>
std::optional<Driver> bring_up(usbsim::Sim& sim, const std::string& name, const Mac& mac) {
  const auto status = sim.status(name);
  auto device = usb_transport::UsbDevice::open(status.bus, status.address);
  if (!device) return std::nullopt;
  auto driver = Driver::init(std::move(*device), mac, [](std::chrono::milliseconds) {});
  if (!driver) return std::nullopt;
  return std::move(*driver);
}

// A batch as the engine sends one: at most 64 frames and 65535 bytes.
std::vector<Bytes> batch_to(const Mac& to, std::size_t frame_len) {
  const std::size_t batch_len = std::min<std::size_t>(64, 65535 / (frame_len + 8));
  std::vector<Bytes> batch(batch_len, Bytes(frame_len, 0x5A));
  for (auto& f : batch) std::copy(to.begin(), to.end(), f.begin());
  return batch;
}

void BM_RtlBatchToRecv(benchmark::State& state) {
  const auto frame_len = static_cast<std::size_t>(state.range(0));
  const std::vector<Bytes> batch = batch_to(MAC_B, frame_len);
  const std::size_t batch_len = batch.size();

  auto& sim = usbsim::Sim::instance();
  sim.reset();
  for (const char* name : {"a", "b"}) {
    usbsim::AdapterConfig config;
    config.name = name;
    config.chip = "rtl8152";
    config.record_limit = 0;
    if (!sim.add_adapter(config)) return state.SkipWithError("simulator refused the adapter");
  }
  usbsim::CableConfig cable;
  cable.rate_bps = 0;
  if (!sim.connect("a", "b", cable)) return state.SkipWithError("simulator refused the cable");
  auto a = bring_up<rtl8152b::Rtl8152bDriver>(sim, "a", MAC_A);
  auto b = bring_up<rtl8152b::Rtl8152bDriver>(sim, "b", MAC_B);
  if (!a || !b) return state.SkipWithError("adapters did not come up: not on the simulator?");

  Bytes buf(rtl8152b::RX_BUFFER_SIZE);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    if (!a->send_batch(batch)) return state.SkipWithError("send_batch failed");
    std::size_t got = 0;
    int idle = 0;
    while (got < batch_len) {
      auto r = b->recv(buf);
      if (r && *r > 0) {
        ++got;
      } else if (++idle > 100) {
        return state.SkipWithError("frames went missing");
      }
    }
    frames += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame_len));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["batch"] = static_cast<double>(batch_len);
  a.reset();
  b.reset();
  sim.reset();
}
BENCHMARK(BM_RtlBatchToRecv)->Arg(60)->Arg(1440)->Arg(1514)->UseRealTime();

// What the two processes share, in memory mapped before the fork.
struct CableRun {
  std::atomic<bool> go{false};  // the receiver is listening
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The sending process: an RTL8153 (gateway a's chip) sending full-size frames for 2 s. The
// simulator's socket cable queues without bound when uncapped, so the sender keeps no more
// frames in flight than the receiving chip holds (512) before it drops them.
[[noreturn]] void send_frames(CableRun& run, const std::string& ends) {
  auto& sim = usbsim::Sim::instance();
  if (!sim.load("adapter a chip=rtl8153 bus=1 address=2; cable a rate=0 " + ends)) _exit(2);
  auto a = bring_up<rtl8152b::Rtl8152bDriver>(sim, "a", MAC_A);
  if (!a) _exit(3);
  const std::vector<Bytes> batch = batch_to(MAC_B, 1514);
  constexpr std::uint64_t IN_FLIGHT = 448;
  while (!run.go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto end = Clock::now() + std::chrono::seconds(2);
  std::uint64_t sent = 0;
  while (Clock::now() < end) {
    if (sent + batch.size() > run.received + IN_FLIGHT) {
      std::this_thread::yield();
      continue;
    }
    if (!a->send_batch(batch)) _exit(4);
    sent += batch.size();
  }
  run.sent = sent;
  run.done = true;
  a.reset();
  sim.reset();  // what the cable still holds goes out first
  _exit(0);
}

// Full-size frames from one process to another across the socket cable, uncapped: the
// simulator's own ceiling under the gateway pair. This process receives through the AX88772
// driver, as gateway b does.
void BM_SocketCableCeiling(benchmark::State& state) {
  const auto [own, peer] = usbsim::Sim::free_udp_ports();
  const std::string port_a = std::to_string(own);
  const std::string port_b = std::to_string(peer);
  const std::string ends_a = "udp=" + port_a + " peer=" + port_b;
  const std::string ends_b = "udp=" + port_b + " peer=" + port_a;
  void* shared =
      mmap(nullptr, sizeof(CableRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return state.SkipWithError("no shared memory");
  auto& run = *new (shared) CableRun;
  auto& sim = usbsim::Sim::instance();
  sim.reset();  // before the fork, so that the child starts without cable threads
  const pid_t child = fork();
  if (child == 0) send_frames(run, ends_a);

  std::uint64_t got = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  std::optional<ax88772c::Ax88772cDriver> b;
  if (sim.load("adapter b chip=ax88772c bus=1 address=2; cable b rate=0 " + ends_b))
    b = bring_up<ax88772c::Ax88772cDriver>(sim, "b", MAC_B);
  if (child < 0 || !b) {
    state.SkipWithError("the receiving adapter did not come up: not on the simulator?");
    if (child > 0) kill(child, SIGKILL);
  } else {
    Bytes buf(ax88772c::RX_BUFFER_SIZE);
    run.go = true;
    for (auto _ : state) {
      // An empty poll (a receive time-out) waits 2 ms; so long without a frame means the
      // sender is gone.
      int idle = 0;
      while (!(run.done && got >= run.sent) && idle < (got == 0 ? 5000 : 250)) {
        auto r = b->recv(buf);
        if (!r || *r == 0) {
          ++idle;
          continue;
        }
        idle = 0;
        last = Clock::now();
        if (got++ == 0) first = last;
        run.received = got;
      }
      state.SetIterationTime(std::chrono::duration<double>(last - first).count());
    }
  }
  int status = 0;
  if (child > 0 &&
      (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
    state.SkipWithError("the sending process failed");
  const double seconds = std::chrono::duration<double>(last - first).count();
  if (got > 1 && seconds > 0) {
    state.counters["frames_per_s"] = static_cast<double>(got) / seconds;
    state.counters["Mbps"] = static_cast<double>(got) * 1514 * 8 / 1e6 / seconds;
  }
  state.counters["lost"] = static_cast<double>(run.sent - std::min<std::uint64_t>(got, run.sent));
  sim.reset();
  munmap(shared, sizeof(CableRun));
}
BENCHMARK(BM_SocketCableCeiling)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
