// The two chip drivers at the two ends of one simulated cable: it carries plain Ethernet
// frames, so an RTL8153 talks to an AX88772 as over a real cable.
#include <array>

#include <gtest/gtest.h>

#include "ax88772c/driver.hpp"
#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace {

constexpr std::array<std::uint8_t, 6> RTL_MAC{2, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 6> AX_MAC{2, 0, 0, 0, 0, 2};

// An Ethernet frame to `to` from `from` (the chips filter on the destination).
std::vector<std::uint8_t> frame(const std::array<std::uint8_t, 6>& to,
                                const std::array<std::uint8_t, 6>& from, std::uint8_t tag,
                                std::size_t size) {
  std::vector<std::uint8_t> f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(tag + i);
  std::copy(to.begin(), to.end(), f.begin());
  std::copy(from.begin(), from.end(), f.begin() + 6);
  f[12] = 0x88;
  f[13] = 0xB5;
  return f;
}

// The next frame a driver hands out, waiting through empty polls.
template <class Driver>
std::vector<std::uint8_t> next(Driver& d) {
  std::vector<std::uint8_t> buf(16384);
  for (int polls = 0; polls < 5000; ++polls) {
    auto n = d.recv(buf);
    if (n && *n > 0) return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)};
  }
  return {};
}

TEST(MixedPair, RtlAndAxExchangeFramesOverOneCable) {
  auto& sim = usbsim::Sim::instance();
  sim.reset();
  ASSERT_TRUE(
      sim.load("adapter rtl chip=rtl8153 bus=1 address=2\n"
               "adapter ax chip=ax88772 vid=0x0b95 pid=0x772c bus=1 address=3\n"
               "cable rtl ax rate=100"));
  const auto no_pause = [](std::chrono::milliseconds) {};
  auto rtl_dev = usb_transport::UsbDevice::open(std::uint8_t{1}, std::uint8_t{2});
  ASSERT_TRUE(rtl_dev);
  auto rtl = rtl8152b::Rtl8152bDriver::init(std::move(*rtl_dev), RTL_MAC, no_pause);
  ASSERT_TRUE(rtl) << rtl8152b::to_string(rtl.error());
  auto ax_dev = usb_transport::UsbDevice::open(std::uint8_t{1}, std::uint8_t{3});
  ASSERT_TRUE(ax_dev);
  auto ax = ax88772c::Ax88772cDriver::init(std::move(*ax_dev), AX_MAC, no_pause);
  ASSERT_TRUE(ax) << ax88772c::to_string(ax.error());
  EXPECT_EQ(rtl->link_up(), true);
  EXPECT_EQ(ax->link_up(), true);

  const auto one = frame(AX_MAC, RTL_MAC, 1, 1514);
  ASSERT_TRUE(rtl->send(one));
  EXPECT_EQ(next(*ax), one);

  const std::vector<std::vector<std::uint8_t>> batch{
      frame(RTL_MAC, AX_MAC, 2, 61), frame(RTL_MAC, AX_MAC, 3, 60), frame(RTL_MAC, AX_MAC, 4, 900)};
  ASSERT_TRUE(ax->send_batch(batch));
  for (const auto& f : batch) EXPECT_EQ(next(*rtl), f);

  sim.set_link("rtl", false);
  EXPECT_EQ(rtl->link_up(), false);
  EXPECT_EQ(ax->link_up(), false);
  sim.reset();
}

}  // namespace
