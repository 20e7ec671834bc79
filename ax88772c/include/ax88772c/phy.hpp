#pragma once
// The chip's MII access to its internal PHY and the link mode the environment selects.
#include <cstdint>
#include <expected>

#include "ax88772c/error.hpp"
#include "usb_transport/device.hpp"

namespace ax88772c {

inline constexpr const char* LINK_MODE_VAR = "AX_LINK_MODE";

// Whether an AX_LINK_MODE value asks for forced 100 Mbit/s full duplex (absent: null).
bool is_forced_link_mode(const char* value);

std::expected<void, AxError> mii_software(usb_transport::UsbDevice& device);
std::expected<void, AxError> mii_hardware(usb_transport::UsbDevice& device);
std::expected<std::uint16_t, AxError> mii_read(usb_transport::UsbDevice& device, std::uint16_t reg);
std::expected<void, AxError> mii_write(usb_transport::UsbDevice& device, std::uint16_t reg,
                                       std::uint16_t value);

}  // namespace ax88772c
