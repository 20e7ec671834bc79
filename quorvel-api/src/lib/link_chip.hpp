#pragma once
// Bringing up the chip driver of an opened adapter, for open and for reconnection.
#include <expected>

#include "quorvel_api/link_manager.hpp"

namespace quorvel_api {

std::expected<ChipDriver, ApiError> init_driver(usb_transport::ChipKind kind,
                                                usb_transport::UsbDevice device,
                                                const quorvel_transport::MacAddress& mac);
// One frame from the driver: its length, 0 when nothing arrived within the receive time-out.
std::expected<std::size_t, ApiError> recv_from(ChipDriver& driver, std::span<std::uint8_t> buffer);

}  // namespace quorvel_api
