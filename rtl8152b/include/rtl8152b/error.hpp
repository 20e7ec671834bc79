#pragma once
// The RTL8152/RTL8153 driver's error: a USB failure of the device layer or a chip-level one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "usb_transport/error.hpp"

namespace rtl8152b {

struct Usb {
  usb_transport::DeviceError inner;
};
struct UnsupportedVersion {
  std::uint16_t version;  // the version register's upper half, masked with 0x7CF0
};
struct PhyInitFailed {
  std::string text;
};
struct NoLink {};
struct RegisterError {};
struct FrameTooLarge {
  std::size_t frame_len;
  std::size_t buffer_len;
};

using RtlError =
    std::variant<Usb, UnsupportedVersion, PhyInitFailed, NoLink, RegisterError, FrameTooLarge>;

std::string to_string(const RtlError& e);
// Variant name and fields: "Usb(Timeout)", "UnsupportedVersion(24592)".
std::string to_debug(const RtlError& e);
// The cause a wrapping error reports: only Usb names one, its device error.
std::optional<usb_transport::DeviceError> source(const RtlError& e);

}  // namespace rtl8152b

template <>
struct fmt::formatter<rtl8152b::RtlError> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const rtl8152b::RtlError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(rtl8152b::to_string(e), ctx);
  }
};
