#pragma once
// The AX88772 driver's error: a USB failure of the device layer or a chip-level failure.
#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "usb_transport/error.hpp"

namespace ax88772c {

struct Usb {
  usb_transport::DeviceError inner;
};
struct NotResponding {};
struct PhyInitFailed {
  std::string text;
};
struct NoLink {};
struct RegisterError {};
struct FrameTooLarge {
  std::size_t frame_len;
  std::size_t buffer_len;
};

using AxError =
    std::variant<Usb, NotResponding, PhyInitFailed, NoLink, RegisterError, FrameTooLarge>;

std::string to_string(const AxError& e);
// Variant name and fields: "Usb(Timeout)", "FrameTooLarge { frame_len: 1514, buffer_len: 1000 }".
std::string to_debug(const AxError& e);

}  // namespace ax88772c

template <>
struct fmt::formatter<ax88772c::AxError> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const ax88772c::AxError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(ax88772c::to_string(e), ctx);
  }
};
