#pragma once
// What the console program shows the operator before the engine starts: the supported adapters
// and whether each one can be opened now (a user-mode driver bound to it).
#include <cstdint>
#include <expected>
#include <vector>

#include "usb_transport/device.hpp"
#include "usb_transport/error.hpp"

namespace quorvel_gateway {

// The supported adapters exactly as the device layer lists them.
std::expected<std::vector<usb_transport::AdapterInfo>, usb_transport::DeviceError> list_devices();

// True only when the device at this bus number and address is attached and libusb opens it.
// Every failure is false; nothing stays open afterwards.
bool can_open_device(std::uint8_t bus, std::uint8_t address);

}  // namespace quorvel_gateway
