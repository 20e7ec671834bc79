// Frames per second through the RTL8152 driver pair over the simulator without a rate cap:
// one send_batch on one adapter, then recv on the other until the whole batch has arrived.
// The figure is the cost of framing, aggregation and the simulated USB path, not a wire.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const rtl8152b::MacAddress MAC_A{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const rtl8152b::MacAddress MAC_B{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

std::optional<rtl8152b::Rtl8152bDriver> bring_up(usbsim::Sim& sim, const std::string& name,
                                                 const rtl8152b::MacAddress& mac) {
  const auto status = sim.status(name);
  auto device = usb_transport::UsbDevice::open(status.bus, status.address);
  if (!device) return std::nullopt;
  auto driver =
      rtl8152b::Rtl8152bDriver::init(std::move(*device), mac, [](std::chrono::milliseconds) {});
  if (!driver) return std::nullopt;
  return std::move(*driver);
}

void BM_RtlBatchToRecv(benchmark::State& state) {
  const auto frame_len = static_cast<std::size_t>(state.range(0));
  // A batch as the engine sends one: at most 64 frames and 65535 bytes.
  const std::size_t batch_len = std::min<std::size_t>(64, 65535 / (frame_len + 8));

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
  auto a = bring_up(sim, "a", MAC_A);
  auto b = bring_up(sim, "b", MAC_B);
  if (!a || !b) return state.SkipWithError("adapters did not come up: not on the simulator?");

  std::vector<Bytes> batch(batch_len, Bytes(frame_len, 0x5A));
  for (auto& f : batch) std::copy(MAC_B.begin(), MAC_B.end(), f.begin());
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

}  // namespace

BENCHMARK_MAIN();
