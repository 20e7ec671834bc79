/*
 * Turns an ApiError variant into a user-facing message, a debug form, an optional wrapped cause,
 * and a check for USB-side kinds. Each function dispatches with std::visit over an Overload of
 * lambdas, one per alternative. The four wrapping kinds (Usb, RtlChip, AxChip, Transport) hand
 * their inner error to that library's own formatter, while the four plain kinds give fixed text or
 * their message.
 */
#include <fmt/format.h>

#include "quorvel_api/error.hpp"
#include "quorvel_platform/debug_text.hpp"

namespace quorvel_api {
namespace {

// Overload inherits every lambda's call operator, so std::visit picks the one that takes the held
// alternative; with no catch-all, an alternative left without a lambda stops to_string and
// to_debug from compiling.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string to_string(const ApiError& e) {
  return std::visit(
      Overload{
          [](const Usb& v) {
            return fmt::format("USB error: {}", usb_transport::to_string(v.inner));
          },
          [](const RtlChip& v) {
            return fmt::format("RTL8152B chip error: {}", rtl8152b::to_string(v.inner));
          },
          [](const AxChip& v) {
            return fmt::format("AX88772C chip error: {}", ax88772c::to_string(v.inner));
          },
          [](const Transport& v) {
            return fmt::format("transport error: {}", quorvel_transport::to_string(v.inner));
          },
          [](const NotConnected&) { return std::string("not connected"); },
          [](const BufferFull&) { return std::string("send failed: buffer full"); },
          [](const Timeout&) { return std::string("timeout"); },
          [](const InvalidMessage& v) { return fmt::format("invalid message: {}", v.text); },
      },
      e);
}

std::string to_debug(const ApiError& e) {
  return std::visit(
      Overload{
          [](const Usb& v) { return fmt::format("Usb({})", usb_transport::to_debug(v.inner)); },
          [](const RtlChip& v) { return fmt::format("RtlChip({})", rtl8152b::to_debug(v.inner)); },
          [](const AxChip& v) { return fmt::format("AxChip({})", ax88772c::to_debug(v.inner)); },
          [](const Transport& v) {
            return fmt::format("Transport({})", quorvel_transport::to_debug(v.inner));
          },
          [](const NotConnected&) { return std::string("NotConnected"); },
          [](const BufferFull&) { return std::string("BufferFull"); },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const InvalidMessage& v) {
            // The message text goes through debug_quoted here, whereas to_string inserts it as it
            // stands.
            return fmt::format("InvalidMessage({})", quorvel_platform::debug_quoted(v.text));
          },
      },
      e);
}

// Only the four wrapping kinds give a source; the generic lambda answers nullopt for every other
// alternative, including any added later.
std::optional<ApiErrorSource> source(const ApiError& e) {
  return std::visit(Overload{
                        [](const Usb& v) -> std::optional<ApiErrorSource> { return v.inner; },
                        [](const RtlChip& v) -> std::optional<ApiErrorSource> { return v.inner; },
                        [](const AxChip& v) -> std::optional<ApiErrorSource> { return v.inner; },
                        [](const Transport& v) -> std::optional<ApiErrorSource> { return v.inner; },
                        [](const auto&) -> std::optional<ApiErrorSource> { return std::nullopt; },
                    },
                    e);
}

// Transport errors do not count: only the USB transport and the two chip drivers do.
bool is_usb_class(const ApiError& e) {
  return std::holds_alternative<Usb>(e) || std::holds_alternative<RtlChip>(e) ||
         std::holds_alternative<AxChip>(e);
}

}  // namespace quorvel_api
