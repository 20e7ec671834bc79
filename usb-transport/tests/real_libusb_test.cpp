// Runs against the machine's own libusb, where no supported adapter is attached.
#include <gtest/gtest.h>

#include "usb_transport/device.hpp"

namespace {

using namespace usb_transport;

TEST(RealLibusb, NoAdapterListsNothingAndOpenFindsNothing) {
  auto listed = list_adapters();
  if (!listed) {
    // A machine without any USB access makes libusb_init fail: that is OpenFailed, nothing else.
    ASSERT_TRUE(std::holds_alternative<OpenFailed>(listed.error())) << to_debug(listed.error());
    auto opened = UsbDevice::open(std::nullopt, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<OpenFailed>(opened.error()));
    GTEST_SKIP() << "libusb cannot start here: " << to_string(listed.error());
  }
  EXPECT_TRUE(listed->empty());

  auto opened = UsbDevice::open(std::nullopt, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(to_string(opened.error()),
            "未找到支持的 USB 网卡 (Bus=None, Addr=None) — 请确认网卡已插好，且已用 Zadig 安装 "
            "WinUSB 驱动");

  auto filtered = UsbDevice::open(std::uint8_t{3}, std::uint8_t{7});
  ASSERT_FALSE(filtered);
  EXPECT_EQ(to_debug(filtered.error()), "DeviceNotFound { bus: Some(3), address: Some(7) }");
}

}  // namespace
