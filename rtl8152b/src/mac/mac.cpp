/*
 * Writes the MAC into the station registers by read-modify-write, then writes the receive
 * configuration. It stops at the first failure and logs the address only after both succeed.
 */
#include <array>

#include "quorvel_platform/log.hpp"
#include "rtl8152b/driver.hpp"
#include "rtl8152b/registers.hpp"

namespace rtl8152b {

std::expected<void, RtlError> Rtl8152bDriver::configure_mac(usb_transport::UsbDevice& device,
                                                            const MacAddress& mac) {
  if (auto r = write_registers(device, REGISTER_BLOCK, REG_STATION, mac); !r) return r;
  if (auto r = write_u32(device, REG_RX_CONFIG, RX_CONFIG); !r) return r;
  quorvel_platform::log::target("rtl8152b::mac")
      ->info("MAC address configured: {}", quorvel_platform::format_mac(mac));
  return {};
}

}  // namespace rtl8152b
