#pragma once
// The chip's registers the driver uses, and their access by vendor request 0x05 in whole
// little-endian dwords.
#include <cstdint>
#include <expected>
#include <span>

#include "rtl8152b/error.hpp"
#include "usb_transport/device.hpp"

namespace rtl8152b {

inline constexpr std::uint8_t REQUEST_REGISTERS = 0x05;
inline constexpr std::uint8_t REQUEST_TYPE_READ = 0xC0;
inline constexpr std::uint8_t REQUEST_TYPE_WRITE = 0x40;
inline constexpr std::uint16_t REGISTER_BLOCK = 0x0100;
// Low byte of a write's index: every byte of every dword is written.
inline constexpr std::uint16_t BYTE_ENABLE_ALL = 0x00FF;

inline constexpr std::uint16_t REG_VERSION = 0xE610;
inline constexpr std::uint16_t REG_COMMAND = 0xE813;
inline constexpr std::uint16_t REG_STATION = 0xC000;
inline constexpr std::uint16_t REG_RX_CONFIG = 0xC010;
inline constexpr std::uint16_t REG_PHY_ACCESS = 0xDE00;
inline constexpr std::uint16_t REG_LINK_STATUS = 0xE908;

inline constexpr std::uint8_t COMMAND_RESET = 0x10;
inline constexpr std::uint8_t COMMAND_RX_ENABLE = 0x08;
inline constexpr std::uint8_t COMMAND_TX_ENABLE = 0x04;
inline constexpr std::uint32_t RX_CONFIG = 0x0000000A;
// Writes 0x2100 into PHY register 0: 100 Mbit/s, full duplex, auto-negotiation off.
inline constexpr std::uint32_t PHY_FORCE_100_FULL = 0x80002100;
inline constexpr std::uint8_t LINK_STATUS_UP = 0x02;

// Reads `out.size()` bytes from `reg` of `block`; nothing moves for an empty `out`.
std::expected<void, RtlError> read_registers(usb_transport::UsbDevice& device, std::uint16_t block,
                                             std::uint16_t reg, std::span<std::uint8_t> out);
// Writes `data` at `reg` by reading the dwords it touches and writing them back whole.
std::expected<void, RtlError> write_registers(usb_transport::UsbDevice& device, std::uint16_t block,
                                              std::uint16_t reg,
                                              std::span<const std::uint8_t> data);

std::expected<std::uint8_t, RtlError> read_u8(usb_transport::UsbDevice& device, std::uint16_t reg);
std::expected<void, RtlError> write_u8(usb_transport::UsbDevice& device, std::uint16_t reg,
                                       std::uint8_t value);
std::expected<void, RtlError> write_u32(usb_transport::UsbDevice& device, std::uint16_t reg,
                                        std::uint32_t value);

}  // namespace rtl8152b
