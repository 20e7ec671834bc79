/*
 * Widens every register access to the aligned dwords it touches. Reads fetch the whole range and
 * copy out only the requested bytes. Writes first read that range, patch in the new bytes and
 * write it all back, so neighbouring bytes keep their current values. The byte and dword helpers
 * build on these two with REGISTER_BLOCK.
 */
#include "rtl8152b/registers.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace rtl8152b {

namespace {

struct DwordRange {
  std::uint16_t start;
  std::size_t len;
  std::size_t offset;  // of `reg` inside the range
};

// Rounds `reg` down and `reg + len` up to multiples of 4. Reg 0xE813 with len 1 gives start
// 0xE810, len 4, offset 3. Six bytes at 0xC000 give start 0xC000, len 8, offset 0.
DwordRange dwords_of(std::uint16_t reg, std::size_t len) {
  const std::size_t start = reg & ~std::size_t{3};
  const std::size_t end = (reg + len + 3) & ~std::size_t{3};
  return {static_cast<std::uint16_t>(start), end - start, reg - start};
}

}  // namespace

std::expected<void, RtlError> read_registers(usb_transport::UsbDevice& device, std::uint16_t block,
                                             std::uint16_t reg, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  const DwordRange range = dwords_of(reg, out.size());
  std::vector<std::uint8_t> buf(range.len, 0);
  if (auto r = device.control_in(REQUEST_TYPE_READ, REQUEST_REGISTERS, range.start, block, buf);
      !r) {
    return std::unexpected(Usb{r.error()});
  }
  // Only the requested bytes leave the dword buffer; the rest of the range is dropped.
  std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(range.offset), out.size(), out.begin());
  return {};
}

std::expected<void, RtlError> write_registers(usb_transport::UsbDevice& device, std::uint16_t block,
                                              std::uint16_t reg,
                                              std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const DwordRange range = dwords_of(reg, data.size());
  // The neighbours inside the touched dwords go back with the values just read.
  std::vector<std::uint8_t> buf(range.len, 0);
  // range.start is already aligned and buf spans whole dwords, so this read covers exactly the
  // range written below.
  if (auto r = read_registers(device, block, range.start, buf); !r) return r;
  std::copy(data.begin(), data.end(), buf.begin() + static_cast<std::ptrdiff_t>(range.offset));
  // The index ORs the byte-enable mask into the block: 0x0100 | 0x00FF = 0x01FF.
  if (auto r = device.control_out(REQUEST_TYPE_WRITE, REQUEST_REGISTERS, range.start,
                                  block | BYTE_ENABLE_ALL, buf);
      !r) {
    return std::unexpected(Usb{r.error()});
  }
  return {};
}

std::expected<std::uint8_t, RtlError> read_u8(usb_transport::UsbDevice& device, std::uint16_t reg) {
  std::uint8_t value = 0;
  if (auto r = read_registers(device, REGISTER_BLOCK, reg, std::span(&value, 1)); !r) {
    return std::unexpected(r.error());
  }
  return value;
}

std::expected<void, RtlError> write_u8(usb_transport::UsbDevice& device, std::uint16_t reg,
                                       std::uint8_t value) {
  return write_registers(device, REGISTER_BLOCK, reg, std::span(&value, 1));
}

std::expected<void, RtlError> write_u32(usb_transport::UsbDevice& device, std::uint16_t reg,
                                        std::uint32_t value) {
  // Low byte first, matching the little-endian dwords: 0x80002100 becomes 00 21 00 80.
  const std::array<std::uint8_t, 4> bytes{
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return write_registers(device, REGISTER_BLOCK, reg, bytes);
}

}  // namespace rtl8152b
