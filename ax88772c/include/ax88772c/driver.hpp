#pragma once
// Driver of the ASIX AX88772 family: brings the chip up through its vendor requests and
// moves Ethernet frames (without frame check sequence) through its bulk endpoints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "ax88772c/error.hpp"
#include "ax88772c/framing.hpp"
#include "quorvel_platform/mac_address.hpp"
#include "usb_transport/device.hpp"

namespace ax88772c {

using quorvel_platform::MacAddress;

inline constexpr std::size_t RX_BUFFER_SIZE = 16384;

// How the driver waits between chip steps; tests pass one that records instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

class Ax88772cDriver {
 public:
  // Consumes the device; on failure it has been released before the error is returned.
  static std::expected<Ax88772cDriver, AxError> init(usb_transport::UsbDevice device,
                                                     const MacAddress& mac);
  static std::expected<Ax88772cDriver, AxError> init(usb_transport::UsbDevice device,
                                                     const MacAddress& mac, const Pause& pause);

  Ax88772cDriver(Ax88772cDriver&&) noexcept = default;
  Ax88772cDriver& operator=(Ax88772cDriver&&) noexcept = default;
  Ax88772cDriver(const Ax88772cDriver&) = delete;
  Ax88772cDriver& operator=(const Ax88772cDriver&) = delete;

  std::expected<bool, AxError> link_up();
  std::expected<std::size_t, AxError> send(std::span<const std::uint8_t> frame);
  std::expected<void, AxError> send_batch(std::span<const std::vector<std::uint8_t>> frames);
  // Length of the frame copied to the start of `buf`, 0 when none arrived.
  std::expected<std::size_t, AxError> recv(std::span<std::uint8_t> buf);

  // Steps of init and link_up, on any device.
  static std::expected<void, AxError> configure_phy(usb_transport::UsbDevice& device,
                                                    const Pause& pause);
  static std::expected<bool, AxError> phy_link_status(usb_transport::UsbDevice& device);

  const MacAddress& mac() const { return mac_; }

 private:
  Ax88772cDriver(usb_transport::UsbDevice device, const MacAddress& mac);

  std::expected<void, AxError> write_transfer(std::span<const std::uint8_t> transfer);
  std::expected<std::size_t, AxError> take_queued(std::span<std::uint8_t> buf);

  usb_transport::UsbDevice device_;
  MacAddress mac_;
  std::deque<std::vector<std::uint8_t>> rx_queue_;
};

}  // namespace ax88772c
