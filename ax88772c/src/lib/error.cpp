/*
 * Renders an AxError as text. to_string gives the message used by the fmt formatter and by
 * callers, while to_debug gives the variant name with its fields. Both visit the variant with one
 * lambda per alternative, so an alternative without a lambda here stops the build.
 */
#include "ax88772c/error.hpp"
#include "quorvel_platform/debug_text.hpp"

#include <fmt/format.h>

namespace ax88772c {

namespace {

// Merges the lambdas into one callable that has all their call operators. This is the form
// std::visit needs to pick one case per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string to_string(const AxError& e) {
  return std::visit(Overload{
                        [](const Usb& v) {
                          // The transport's own text for the inner error follows the prefix, for
                          // example "USB error: timeout".
                          return fmt::format("USB error: {}", usb_transport::to_string(v.inner));
                        },
                        [](const NotResponding&) { return std::string("chip not responding"); },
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

std::string to_debug(const AxError& e) {
  return std::visit(
      Overload{
          [](const Usb& v) { return fmt::format("Usb({})", usb_transport::to_debug(v.inner)); },
          [](const NotResponding&) { return std::string("NotResponding"); },
          [](const PhyInitFailed& v) {
            return fmt::format("PhyInitFailed({})", quorvel_platform::debug_quoted(v.text));
          },
          [](const NoLink&) { return std::string("NoLink"); },
          [](const RegisterError&) { return std::string("RegisterError"); },
          [](const FrameTooLarge& v) {
            // Doubled braces print literal braces, giving for example FrameTooLarge { frame_len:
            // 65536, buffer_len: 65535 }.
            return fmt::format("FrameTooLarge {{ frame_len: {}, buffer_len: {} }}", v.frame_len,
                               v.buffer_len);
          },
      },
      e);
}

}  // namespace ax88772c
