/*
 * Holds the chip's vendor request codes and two helpers that send them as control transfers:
 * TYPE_OUT for host to device, TYPE_IN for device to host. Any transport failure is wrapped in the
 * Usb alternative of AxError. Callers get only success or that error, never the byte count of the
 * transfer.
 */
#pragma once
// The chip's vendor control requests, shared by the driver's MAC and PHY code.
#include <cstdint>
#include <expected>
#include <span>

#include "ax88772c/error.hpp"
#include "usb_transport/device.hpp"

namespace ax88772c::req {

inline constexpr std::uint8_t TYPE_OUT = 0x40;
inline constexpr std::uint8_t TYPE_IN = 0xC0;

inline constexpr std::uint8_t MII_SOFTWARE = 0x06;
inline constexpr std::uint8_t MII_READ = 0x07;
inline constexpr std::uint8_t MII_WRITE = 0x08;
inline constexpr std::uint8_t MII_HARDWARE = 0x0A;
inline constexpr std::uint8_t RX_CONTROL = 0x10;
inline constexpr std::uint8_t NODE_ID = 0x14;
inline constexpr std::uint8_t MEDIUM_MODE = 0x1B;
inline constexpr std::uint8_t GPIO = 0x1F;
inline constexpr std::uint8_t SOFTWARE_RESET = 0x20;
inline constexpr std::uint8_t PHY_SELECT = 0x22;

// The internal PHY's MII address, sent in the value field of MII_READ and MII_WRITE.
inline constexpr std::uint16_t PHY_ADDRESS = 0x0010;

// data stays empty for requests whose argument fits the value field. index stays 0 except for MII
// writes, where it carries the register number.
inline std::expected<void, AxError> out(usb_transport::UsbDevice& device, std::uint8_t request,
                                        std::uint16_t value,
                                        std::span<const std::uint8_t> data = {},
                                        std::uint16_t index = 0) {
  auto r = device.control_out(TYPE_OUT, request, value, index, data);
  if (!r) return std::unexpected(Usb{r.error()});
  return {};
}

inline std::expected<void, AxError> in(usb_transport::UsbDevice& device, std::uint8_t request,
                                       std::uint16_t value, std::uint16_t index,
                                       std::span<std::uint8_t> buf) {
  // buf's size sets the length asked of the device; mii_read passes two bytes and then reads both.
  auto r = device.control_in(TYPE_IN, request, value, index, buf);
  if (!r) return std::unexpected(Usb{r.error()});
  return {};
}

}  // namespace ax88772c::req
