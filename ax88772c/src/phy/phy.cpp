/*
 * Talks to the chip's internal PHY through the MII vendor requests and carries out the driver's
 * two PHY steps. configure_phy and phy_link_status each bracket their register reads and writes
 * between mii_software and mii_hardware. A failure in between returns at once and leaves access
 * with software. configure_phy resets the PHY, polls until the reset bit clears, then either
 * forces the mode or advertises and restarts auto-negotiation, as AX_LINK_MODE selects on that
 * call.
 */
#include "ax88772c/phy.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "../requests.hpp"
#include "ax88772c/driver.hpp"
#include "quorvel_platform/log.hpp"

namespace ax88772c {

namespace {

constexpr std::uint16_t REG_CONTROL = 0;
constexpr std::uint16_t REG_STATUS = 1;
constexpr std::uint16_t REG_ADVERTISE = 4;

constexpr std::uint16_t CONTROL_RESET = 0x8000;
constexpr std::uint16_t CONTROL_FORCED_100_FULL = 0x2100;
constexpr std::uint16_t CONTROL_AUTONEG_RESTART = 0x1200;
constexpr std::uint16_t ADVERTISE_ALL = 0x05E1;
constexpr std::uint16_t STATUS_LINK = 0x0004;

// 20 polls, 50 ms apart, give the PHY reset about one second to self-clear.
constexpr int RESET_POLLS = 20;
constexpr std::chrono::milliseconds RESET_POLL_INTERVAL{50};

}  // namespace

bool is_forced_link_mode(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  // Matching is exact and case-sensitive: "FORCE", or "force" with a trailing space, means
  // auto-negotiation, as does an unset variable.
  return v == "force" || v == "force100fd";
}

std::expected<void, AxError> mii_software(usb_transport::UsbDevice& device) {
  return req::out(device, req::MII_SOFTWARE, 0);
}

std::expected<void, AxError> mii_hardware(usb_transport::UsbDevice& device) {
  return req::out(device, req::MII_HARDWARE, 0);
}

std::expected<std::uint16_t, AxError> mii_read(usb_transport::UsbDevice& device,
                                               std::uint16_t reg) {
  std::array<std::uint8_t, 2> data{};
  // The PHY address goes in the value field and the register number in the index. The two answer
  // bytes are little-endian.
  if (auto r = req::in(device, req::MII_READ, req::PHY_ADDRESS, reg, data); !r) {
    return std::unexpected(r.error());
  }
  return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}

std::expected<void, AxError> mii_write(usb_transport::UsbDevice& device, std::uint16_t reg,
                                       std::uint16_t value) {
  const std::array<std::uint8_t, 2> data{static_cast<std::uint8_t>(value & 0xFF),
                                         static_cast<std::uint8_t>(value >> 8)};
  // Same layout as mii_read, with the new value sent little-endian in the data stage.
  return req::out(device, req::MII_WRITE, req::PHY_ADDRESS, data, reg);
}

std::expected<void, AxError> Ax88772cDriver::configure_phy(usb_transport::UsbDevice& device,
                                                           const Pause& pause) {
  auto log = quorvel_platform::log::target("ax88772c::phy");
  if (auto r = mii_software(device); !r) return r;
  pause(std::chrono::milliseconds(5));
  if (auto r = mii_write(device, REG_CONTROL, CONTROL_RESET); !r) return r;

  bool cleared = false;
  // The pause comes before each read. A PHY whose reset bit still shows on three reads and clears
  // on the fourth costs four pauses and four reads. Twenty reads that all show the bit end in
  // PhyInitFailed.
  for (int i = 0; i < RESET_POLLS && !cleared; ++i) {
    pause(RESET_POLL_INTERVAL);
    auto control = mii_read(device, REG_CONTROL);
    if (!control) return std::unexpected(control.error());
    cleared = (*control & CONTROL_RESET) == 0;
  }
  if (!cleared) {
    return std::unexpected(PhyInitFailed{"PHY reset did not self-clear within timeout"});
  }
  log->debug("AX88772C PHY reset complete");

  // The environment is read on every call, so a change to AX_LINK_MODE takes effect at the next
  // init.
  const bool forced = is_forced_link_mode(std::getenv(LINK_MODE_VAR));
  if (forced) {
    if (auto r = mii_write(device, REG_CONTROL, CONTROL_FORCED_100_FULL); !r) return r;
  } else {
    if (auto r = mii_write(device, REG_ADVERTISE, ADVERTISE_ALL); !r) return r;
    if (auto r = mii_write(device, REG_CONTROL, CONTROL_AUTONEG_RESTART); !r) return r;
  }
  pause(std::chrono::milliseconds(50));
  if (auto r = mii_hardware(device); !r) return r;
  // Returning MII access to the hardware comes before the medium mode is written. The driver
  // writes RX_CONTROL only after this function succeeds.
  if (auto r = req::out(device, req::MEDIUM_MODE, 0x0336); !r) return r;

  if (forced) {
    log->info("AX88772C PHY configured: forced 100M full-duplex (no auto-neg)");
  } else {
    log->info("AX88772C PHY configured: auto-negotiation enabled");
  }
  return {};
}

std::expected<bool, AxError> Ax88772cDriver::phy_link_status(usb_transport::UsbDevice& device) {
  if (auto r = mii_software(device); !r) return std::unexpected(r.error());
  // The link bit latches low: the first read reports a drop since the last look, the
  // second the present state.
  if (auto first = mii_read(device, REG_STATUS); !first) return std::unexpected(first.error());
  auto status = mii_read(device, REG_STATUS);
  if (!status) return std::unexpected(status.error());
  if (auto r = mii_hardware(device); !r) return std::unexpected(r.error());
  // Only the second read decides. A drop that the first read reports on its own still gives true
  // once the link is back.
  return (*status & STATUS_LINK) != 0;
}

}  // namespace ax88772c
