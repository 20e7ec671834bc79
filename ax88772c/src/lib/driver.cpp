/*
 * Brings the AX88772 up and moves frames through it. init sends the chip's reset steps, the node
 * ID and the PHY setup as vendor requests, and only then wraps the device in a driver, so a driver
 * object exists only for a chip that finished bring-up. send and send_batch build one bulk OUT
 * transfer per call, with the chip's header before each frame, and fail on any short write. recv
 * reads one bulk IN transfer, splits it into rx_queue_ and hands out one frame per call, so later
 * calls drain the queue without touching the device.
 */
#include "ax88772c/driver.hpp"

#include <algorithm>
#include <thread>

#include "../requests.hpp"
#include "quorvel_platform/log.hpp"

namespace ax88772c {

// The default Pause: the init overload without a pause argument passes this one, so each chip step
// really waits.
void sleep_pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Ax88772cDriver::Ax88772cDriver(usb_transport::UsbDevice device, const MacAddress& mac)
    : device_(std::move(device)), mac_(mac) {}

std::expected<Ax88772cDriver, AxError> Ax88772cDriver::init(usb_transport::UsbDevice device,
                                                            const MacAddress& mac) {
  return init(std::move(device), mac, sleep_pause);
}

std::expected<Ax88772cDriver, AxError> Ax88772cDriver::init(usb_transport::UsbDevice device,
                                                            const MacAddress& mac,
                                                            const Pause& pause) {
  // Any early return drops `device`, which releases the adapter.
  struct Step {
    std::uint8_t request;
    std::uint16_t value;
    std::chrono::milliseconds pause;
  };
  // Each request is followed by its own pause before the next one goes out: 10 + 150 + 150 + 150 +
  // 5 ms before the node ID is written. Any failed request returns at once, and the later steps
  // are never sent.
  static constexpr Step reset_steps[] = {
      {req::PHY_SELECT, 0x0001, std::chrono::milliseconds(10)},
      {req::SOFTWARE_RESET, 0x0048, std::chrono::milliseconds(150)},
      {req::SOFTWARE_RESET, 0x0000, std::chrono::milliseconds(150)},
      {req::SOFTWARE_RESET, 0x0020, std::chrono::milliseconds(150)},
      {req::GPIO, 0x00B0, std::chrono::milliseconds(5)},
  };
  for (const Step& step : reset_steps) {
    if (auto r = req::out(device, step.request, step.value); !r) return std::unexpected(r.error());
    pause(step.pause);
  }

  // The six MAC bytes go as the data stage of the NODE_ID request, with value 0 and index 0.
  if (auto r = req::out(device, req::NODE_ID, 0, mac); !r) return std::unexpected(r.error());
  quorvel_platform::log::target("ax88772c::mac")
      ->info("AX88772C MAC address configured: {}", quorvel_platform::format_mac(mac));

  // configure_phy ends by handing MII access back to the hardware and setting the medium mode.
  // RX_CONTROL comes after it, so the receiver is started only once that mode is in place.
  if (auto r = configure_phy(device, pause); !r) return std::unexpected(r.error());
  if (auto r = req::out(device, req::RX_CONTROL, 0x008A); !r) return std::unexpected(r.error());

  quorvel_platform::log::target("ax88772c")->info("AX88772C initialized successfully");
  return Ax88772cDriver(std::move(device), mac);
}

std::expected<bool, AxError> Ax88772cDriver::link_up() {
  return phy_link_status(device_);
}

std::expected<void, AxError> Ax88772cDriver::write_transfer(
    std::span<const std::uint8_t> transfer) {
  // A write that moves fewer bytes than asked becomes PartialWrite, for example 50 of 64 bytes for
  // a 60-byte frame. The caller therefore never sees success for a transfer the chip only partly
  // got.
  auto written = device_.write_bulk(transfer);
  if (!written) return std::unexpected(Usb{written.error()});
  if (*written < transfer.size()) {
    return std::unexpected(Usb{usb_transport::PartialWrite{*written, transfer.size()}});
  }
  return {};
}

std::expected<std::size_t, AxError> Ax88772cDriver::send(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> transfer;
  // tx_len gives the exact size, for example 66 for a 61-byte frame, so appending header, frame
  // and pad never reallocates.
  transfer.reserve(tx_len(frame.size()));
  if (auto r = append_tx_frame(transfer, frame); !r) return std::unexpected(r.error());
  if (auto r = write_transfer(transfer); !r) return std::unexpected(r.error());
  // Reports the frame length, not the 4 or 5 extra bytes of header and pad that went out.
  return frame.size();
}

std::expected<void, AxError> Ax88772cDriver::send_batch(
    std::span<const std::vector<std::uint8_t>> frames) {
  // An empty batch makes no USB transfer at all.
  if (frames.empty()) return {};
  std::size_t total = 0;
  // An upper bound: every frame is counted with a pad byte, whether its length is odd or not.
  for (const auto& frame : frames) total += frame.size() + HEADER_LEN + 1;
  std::vector<std::uint8_t> transfer;
  transfer.reserve(total);
  // The whole batch is refused before anything goes out, so no frame is half-sent.
  for (const auto& frame : frames) {
    if (auto r = append_tx_frame(transfer, frame); !r) return std::unexpected(r.error());
  }
  return write_transfer(transfer);
}

// Precondition: rx_queue_ is not empty. A frame larger than buf stays at the front of the queue,
// so a later call with a bigger buffer still gets it; frames are never cut to fit.
std::expected<std::size_t, AxError> Ax88772cDriver::take_queued(std::span<std::uint8_t> buf) {
  const auto& frame = rx_queue_.front();
  if (frame.size() > buf.size()) {
    return std::unexpected(FrameTooLarge{frame.size(), buf.size()});
  }
  std::copy(frame.begin(), frame.end(), buf.begin());
  const std::size_t len = frame.size();
  rx_queue_.pop_front();
  return len;
}

std::expected<std::size_t, AxError> Ax88772cDriver::recv(std::span<std::uint8_t> buf) {
  // Frames queued from an earlier transfer are handed out first, with no device read.
  if (!rx_queue_.empty()) return take_queued(buf);
  std::vector<std::uint8_t> transfer(RX_BUFFER_SIZE, 0);
  auto n = device_.read_bulk(transfer);
  if (!n) return std::unexpected(Usb{n.error()});
  // Fewer than 4 bytes cannot hold a header. Like a transfer that holds no frame, this is reported
  // as 0 rather than as an error.
  if (*n < HEADER_LEN) return 0;
  if (parse_rx_transfer(std::span(transfer).first(*n), rx_queue_) == 0) return 0;
  // When one transfer held several frames, the first is returned now and the rest wait in
  // rx_queue_ for the next calls.
  return take_queued(buf);
}

}  // namespace ax88772c
