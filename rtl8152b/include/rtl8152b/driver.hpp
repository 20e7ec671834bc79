#pragma once
// Driver of the Realtek RTL8152/RTL8153: resets the chip, programs its MAC address, forces
// its PHY to 100 Mbit/s full duplex and moves Ethernet frames (without frame check sequence)
// through its bulk endpoints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "quorvel_platform/mac_address.hpp"
#include "rtl8152b/error.hpp"
#include "rtl8152b/framing.hpp"
#include "rtl8152b/version.hpp"
#include "usb_transport/device.hpp"

namespace rtl8152b {

using quorvel_platform::MacAddress;

inline constexpr std::size_t RX_BUFFER_SIZE = 16384;
inline constexpr int RESET_POLLS = 100;
inline constexpr std::chrono::milliseconds RESET_POLL_INTERVAL{10};
inline constexpr std::chrono::milliseconds PHY_SETTLE{1};

// How the driver waits between chip steps; tests pass one that records instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

class Rtl8152bDriver {
 public:
  // Consumes the device; on failure it has been released before the error is returned.
  static std::expected<Rtl8152bDriver, RtlError> init(usb_transport::UsbDevice device,
                                                      const MacAddress& mac);
  static std::expected<Rtl8152bDriver, RtlError> init(usb_transport::UsbDevice device,
                                                      const MacAddress& mac, const Pause& pause);

  Rtl8152bDriver(Rtl8152bDriver&&) noexcept = default;
  Rtl8152bDriver& operator=(Rtl8152bDriver&&) noexcept = default;
  Rtl8152bDriver(const Rtl8152bDriver&) = delete;
  Rtl8152bDriver& operator=(const Rtl8152bDriver&) = delete;

  std::expected<bool, RtlError> link_up();
  // The frame's length (descriptor not counted).
  std::expected<std::size_t, RtlError> send(std::span<const std::uint8_t> frame);
  // All frames in one bulk transfer; nothing is sent when one of them cannot be described.
  std::expected<void, RtlError> send_batch(std::span<const std::vector<std::uint8_t>> frames);
  // Length of the frame copied to the start of `buf`, 0 when none arrived.
  std::expected<std::size_t, RtlError> recv(std::span<std::uint8_t> buf);

  // Steps of init, on any device.
  static std::expected<void, RtlError> configure_mac(usb_transport::UsbDevice& device,
                                                     const MacAddress& mac);
  static std::expected<void, RtlError> configure_phy(usb_transport::UsbDevice& device,
                                                     ChipVersion version, const Pause& pause);

  const MacAddress& mac() const { return mac_; }
  ChipVersion version() const { return version_; }

 private:
  Rtl8152bDriver(usb_transport::UsbDevice device, const MacAddress& mac, ChipVersion version);

  std::expected<void, RtlError> write_transfer(std::span<const std::uint8_t> transfer);
  std::expected<std::size_t, RtlError> take_queued(std::span<std::uint8_t> buf);

  usb_transport::UsbDevice device_;
  MacAddress mac_;
  ChipVersion version_;
  std::deque<std::vector<std::uint8_t>> rx_queue_;
};

}  // namespace rtl8152b
