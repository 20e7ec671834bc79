// An RTL8152 and an AX88772 joined by one simulated cable carry each other's frames, batched
// both ways: the two chips' framings meet only as plain Ethernet on the wire.
#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "ax88772c/driver.hpp"
#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Locally administered unicast addresses, one per adapter; each batch is addressed to the
// receiving side.
const std::array<std::uint8_t, 6> MAC_RTL{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const std::array<std::uint8_t, 6> MAC_AX{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Opens a simulated adapter by bus and address, aborting the process on failure because there is
// no device to return.
usb_transport::UsbDevice open(usbsim::Sim& sim, const std::string& name) {
  const auto status = sim.status(name);
  auto device = usb_transport::UsbDevice::open(status.bus, status.address);
  if (!device) {
    ADD_FAILURE() << usb_transport::to_string(device.error());
    std::abort();
  }
  return std::move(*device);
}

// count frames of len bytes; frame i counts from seed + i, wrapping at 256, with dst in its first
// six bytes.
std::vector<Bytes> frames_to(const std::array<std::uint8_t, 6>& dst, std::size_t count,
                             std::size_t len, std::uint8_t seed) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes f(len);
    std::iota(f.begin(), f.end(), static_cast<std::uint8_t>(seed + i));
    std::copy(dst.begin(), dst.end(), f.begin());
    out.push_back(std::move(f));
  }
  return out;
}

// Collects up to count frames and gives up after 50 calls that fail or return an empty frame, so
// the result may be shorter than count.
template <class Driver>
std::vector<Bytes> receive(Driver& driver, std::size_t count) {
  std::vector<Bytes> got;
  Bytes buf(16384);
  for (int idle = 0; got.size() < count && idle < 50;) {
    auto r = driver.recv(buf);
    if (r && *r > 0) {
      got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    } else {
      ++idle;
    }
  }
  return got;
}

TEST(MixedCable, RtlAndAxCarryBatchesBothWays) {
  auto& sim = usbsim::Sim::instance();
  sim.reset();
  usbsim::AdapterConfig rtl;
  rtl.name = "rtl";
  rtl.chip = "rtl8153";
  usbsim::AdapterConfig ax;
  ax.name = "ax";
  ax.chip = "ax88772";
  ASSERT_TRUE(sim.add_adapter(rtl));
  ASSERT_TRUE(sim.add_adapter(ax));
  usbsim::CableConfig cable;
  // rate_bps 0 leaves the cable uncapped, as in the other simulator tests.
  cable.rate_bps = 0;
  ASSERT_TRUE(sim.connect("rtl", "ax", cable));

  // Neither init waits; the pause callback does nothing.
  const auto no_wait = [](std::chrono::milliseconds) {};
  auto r = rtl8152b::Rtl8152bDriver::init(open(sim, "rtl"), MAC_RTL, no_wait);
  ASSERT_TRUE(r) << rtl8152b::to_string(r.error());
  auto a = ax88772c::Ax88772cDriver::init(open(sim, "ax"), MAC_AX, no_wait);
  ASSERT_TRUE(a) << ax88772c::to_string(a.error());
  EXPECT_EQ(r->link_up(), true);
  EXPECT_EQ(a->link_up(), true);

  // For 60, 61 and 1440 bytes, 30 frames go each way in one batch, so odd lengths cross both
  // chips' framing.
  for (std::size_t len : {60u, 61u, 1440u}) {
    SCOPED_TRACE(len);
    const auto to_ax = frames_to(MAC_AX, 30, len, 1);
    ASSERT_TRUE(r->send_batch(to_ax));
    EXPECT_EQ(receive(*a, to_ax.size()), to_ax);

    const auto to_rtl = frames_to(MAC_RTL, 30, len, 101);
    ASSERT_TRUE(a->send_batch(to_rtl));
    EXPECT_EQ(receive(*r, to_rtl.size()), to_rtl);
  }
  // Reset again so the shared simulator holds nothing for the next test.
  sim.reset();
}

}  // namespace
