/*
 * Brings the chip up and moves frames through it. init checks the revision, resets, programs MAC
 * and PHY, then enables receive and transmit, and builds the driver only once every step has
 * succeeded. send and send_batch write descriptor-prefixed frames in one bulk write each. recv
 * splits one bulk read into rx_queue_ and hands out one frame per call, draining the queue before
 * it reads the device again.
 */
#include "rtl8152b/driver.hpp"

#include <algorithm>
#include <thread>

#include "quorvel_platform/log.hpp"
#include "rtl8152b/registers.hpp"

namespace rtl8152b {

namespace {

// Keeps the upper half of the little-endian version dword, which is bytes 2 and 3. A masked value
// chip_version does not know becomes UnsupportedVersion carrying that value.
std::expected<ChipVersion, RtlError> detect_version(usb_transport::UsbDevice& device) {
  std::array<std::uint8_t, 4> reg{};
  if (auto r = read_registers(device, REGISTER_BLOCK, REG_VERSION, reg); !r) {
    return std::unexpected(r.error());
  }
  const auto masked = static_cast<std::uint16_t>((reg[2] | reg[3] << 8) & VERSION_MASK);
  const auto version = chip_version(masked);
  if (!version) return std::unexpected(UnsupportedVersion{masked});
  return *version;
}

// Read-modify-write: only `bits` are added, and bits already set stay on.
std::expected<void, RtlError> set_command_bits(usb_transport::UsbDevice& device,
                                               std::uint8_t bits) {
  auto command = read_u8(device, REG_COMMAND);
  if (!command) return std::unexpected(command.error());
  return write_u8(device, REG_COMMAND, static_cast<std::uint8_t>(*command | bits));
}

// Pauses before each read and stops when the chip clears the reset bit. That is at most 100 reads
// 10 ms apart, about one second of pauses. A USB error on any read ends the wait at once.
std::expected<void, RtlError> software_reset(usb_transport::UsbDevice& device, const Pause& pause) {
  if (auto r = set_command_bits(device, COMMAND_RESET); !r) return r;
  for (int poll = 0; poll < RESET_POLLS; ++poll) {
    pause(RESET_POLL_INTERVAL);
    auto command = read_u8(device, REG_COMMAND);
    if (!command) return std::unexpected(command.error());
    if (!(*command & COMMAND_RESET)) return {};
  }
  return std::unexpected(PhyInitFailed{"software reset timeout"});
}

}  // namespace

void sleep_pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Rtl8152bDriver::Rtl8152bDriver(usb_transport::UsbDevice device, const MacAddress& mac,
                               ChipVersion version)
    : device_(std::move(device)), mac_(mac), version_(version) {}

std::expected<Rtl8152bDriver, RtlError> Rtl8152bDriver::init(usb_transport::UsbDevice device,
                                                             const MacAddress& mac) {
  return init(std::move(device), mac, sleep_pause);
}

std::expected<Rtl8152bDriver, RtlError> Rtl8152bDriver::init(usb_transport::UsbDevice device,
                                                             const MacAddress& mac,
                                                             const Pause& pause) {
  // Any early return drops `device`, which releases the adapter.
  const auto version = detect_version(device);
  // An unsupported revision fails here, before anything is written to the chip.
  if (!version) return std::unexpected(version.error());
  const auto log = quorvel_platform::log::target("rtl8152b");
  log->info("Detected chip version: {}", to_debug(*version));

  // Each step stops init at the first failure. Receive and transmit are enabled last, after MAC
  // and PHY are set.
  if (auto r = software_reset(device, pause); !r) return std::unexpected(r.error());
  if (auto r = configure_mac(device, mac); !r) return std::unexpected(r.error());
  if (auto r = configure_phy(device, *version, pause); !r) return std::unexpected(r.error());
  if (auto r = set_command_bits(device, COMMAND_RX_ENABLE | COMMAND_TX_ENABLE); !r) {
    return std::unexpected(r.error());
  }

  log->info("RTL8152B initialized successfully");
  return Rtl8152bDriver(std::move(device), mac, *version);
}

std::expected<void, RtlError> Rtl8152bDriver::write_transfer(
    std::span<const std::uint8_t> transfer) {
  auto written = device_.write_bulk(transfer);
  if (!written) return std::unexpected(Usb{written.error()});
  // A short bulk write counts as a failure, reported as PartialWrite with the written and expected
  // byte counts.
  if (*written < transfer.size()) {
    return std::unexpected(Usb{usb_transport::PartialWrite{*written, transfer.size()}});
  }
  return {};
}

std::expected<std::size_t, RtlError> Rtl8152bDriver::send(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> transfer;
  transfer.reserve(TX_DESC_LEN + frame.size());
  if (auto r = append_tx_frame(transfer, frame); !r) return std::unexpected(r.error());
  if (auto r = write_transfer(transfer); !r) return std::unexpected(r.error());
  return frame.size();
}

std::expected<void, RtlError> Rtl8152bDriver::send_batch(
    std::span<const std::vector<std::uint8_t>> frames) {
  // An empty batch succeeds with no bulk write.
  if (frames.empty()) return {};
  std::size_t total = 0;
  for (const auto& frame : frames) total += TX_DESC_LEN + frame.size();
  std::vector<std::uint8_t> transfer;
  transfer.reserve(total);
  // The whole batch is refused before anything goes out, so no frame is half-described.
  for (const auto& frame : frames) {
    if (auto r = append_tx_frame(transfer, frame); !r) return std::unexpected(r.error());
  }
  return write_transfer(transfer);
}

// Called only with rx_queue_ non-empty. A frame too big for `buf` is not popped, so later calls
// with a buffer that is still too small return the same FrameTooLarge.
std::expected<std::size_t, RtlError> Rtl8152bDriver::take_queued(std::span<std::uint8_t> buf) {
  const auto& frame = rx_queue_.front();
  if (frame.size() > buf.size()) return std::unexpected(FrameTooLarge{frame.size(), buf.size()});
  std::copy(frame.begin(), frame.end(), buf.begin());
  const std::size_t len = frame.size();
  rx_queue_.pop_front();
  return len;
}

std::expected<std::size_t, RtlError> Rtl8152bDriver::recv(std::span<std::uint8_t> buf) {
  // Frames left from an earlier transfer are served first, without touching the device.
  if (!rx_queue_.empty()) return take_queued(buf);
  std::vector<std::uint8_t> transfer(RX_BUFFER_SIZE, 0);
  auto received = device_.read_bulk(transfer);
  if (!received) return std::unexpected(Usb{received.error()});
  // Fewer bytes than one receive descriptor read as 0, and so does a transfer that yields no
  // frame.
  if (*received < RX_DESC_LEN) return 0;
  if (parse_rx_transfer(std::span(transfer).first(*received), rx_queue_) == 0) return 0;
  return take_queued(buf);
}

}  // namespace rtl8152b
