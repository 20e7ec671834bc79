/*
 * Turns an RtlError into text: to_string gives the user-facing message, to_debug the variant name
 * with its fields, and source exposes the wrapped device error. Both formatters dispatch with
 * std::visit over an Overload holding one lambda per alternative.
 */
#include "rtl8152b/error.hpp"
#include "quorvel_platform/debug_text.hpp"

#include <fmt/format.h>

namespace rtl8152b {

namespace {

// Merges the lambdas into one callable. std::visit needs a match for every alternative, so a new
// RtlError alternative without a lambda here fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string to_string(const RtlError& e) {
  return std::visit(Overload{
                        [](const Usb& v) {
                          return fmt::format("USB error: {}", usb_transport::to_string(v.inner));
                        },
                        [](const UnsupportedVersion& v) {
                          // Hex with prefix, padded to six characters including the prefix:
                          // UnsupportedVersion{24592} prints 0x6010.
                          return fmt::format("chip version not supported: {:#06x}", v.version);
                        },
                        [](const PhyInitFailed& v) {
                          return fmt::format("PHY initialization failed: {}", v.text);
                        },
                        [](const NoLink&) { return std::string("link not established"); },
                        [](const RegisterError&) { return std::string("register access failed"); },
                        [](const FrameTooLarge& v) {
                          return fmt::format(
                              "received frame ({} bytes) does not fit in buffer ({} bytes)",
                              v.frame_len, v.buffer_len);
                        },
                    },
                    e);
}

std::string to_debug(const RtlError& e) {
  return std::visit(
      Overload{
          [](const Usb& v) { return fmt::format("Usb({})", usb_transport::to_debug(v.inner)); },
          [](const UnsupportedVersion& v) {
            // Decimal here, unlike to_string: the same value prints UnsupportedVersion(24592).
            return fmt::format("UnsupportedVersion({})", v.version);
          },
          [](const PhyInitFailed& v) {
            return fmt::format("PhyInitFailed({})", quorvel_platform::debug_quoted(v.text));
          },
          [](const NoLink&) { return std::string("NoLink"); },
          [](const RegisterError&) { return std::string("RegisterError"); },
          [](const FrameTooLarge& v) {
            // Doubled braces print literal ones, as in FrameTooLarge { frame_len: 2000,
            // buffer_len: 1514 }.
            return fmt::format("FrameTooLarge {{ frame_len: {}, buffer_len: {} }}", v.frame_len,
                               v.buffer_len);
          },
      },
      e);
}

std::optional<usb_transport::DeviceError> source(const RtlError& e) {
  if (const auto* usb = std::get_if<Usb>(&e)) return usb->inner;
  return std::nullopt;
}

}  // namespace rtl8152b
