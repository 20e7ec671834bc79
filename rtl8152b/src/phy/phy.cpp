/*
 * Forces the PHY to 100 Mbps full duplex and reads back link state. configure_phy writes one fixed
 * value to the PHY access register, waits PHY_SETTLE through the caller's pause callback, then
 * logs a line that differs for RTL8153 chips. link_up tests one bit of the link status byte.
 */
#include "quorvel_platform/log.hpp"
#include "rtl8152b/driver.hpp"
#include "rtl8152b/registers.hpp"

namespace rtl8152b {

std::expected<void, RtlError> Rtl8152bDriver::configure_phy(usb_transport::UsbDevice& device,
                                                            ChipVersion version,
                                                            const Pause& pause) {
  // A failed write returns at once, with no pause and no log line.
  if (auto r = write_u32(device, REG_PHY_ACCESS, PHY_FORCE_100_FULL); !r) return r;
  pause(PHY_SETTLE);
  quorvel_platform::log::target("rtl8152b::phy")
      ->info(is_rtl8153(version) ? "PHY configured (8153): 100Mbps Full Duplex (forced)"
                                 : "PHY configured: 100Mbps Full Duplex (forced)");
  return {};
}

std::expected<bool, RtlError> Rtl8152bDriver::link_up() {
  auto status = read_u8(device_, REG_LINK_STATUS);
  if (!status) return std::unexpected(status.error());
  return (*status & LINK_STATUS_UP) != 0;
}

}  // namespace rtl8152b
