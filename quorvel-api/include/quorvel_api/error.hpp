#pragma once
// The gateway engine's error: what every link manager operation and the run loop return, and
// what both front ends show. The first three variants are the USB-class failures.
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "ax88772c/error.hpp"
#include "quorvel_transport/error.hpp"
#include "rtl8152b/error.hpp"
#include "usb_transport/error.hpp"

namespace quorvel_api {

struct Usb {
  usb_transport::DeviceError inner;
};
struct RtlChip {
  rtl8152b::RtlError inner;
};
struct AxChip {
  ax88772c::AxError inner;
};
struct Transport {
  quorvel_transport::TransportError inner;
};
struct NotConnected {};
struct BufferFull {};
struct Timeout {};
struct InvalidMessage {
  std::string text;
};

using ApiError = std::variant<Usb, RtlChip, AxChip, Transport, NotConnected, BufferFull, Timeout,
                              InvalidMessage>;

// "USB error: ...", "transport error: persist error: ...", "invalid message: ..."
std::string to_string(const ApiError& e);
// "Usb(Timeout)", "Transport(PersistError(\"...\"))", "InvalidMessage(\"...\")", "Timeout"
std::string to_debug(const ApiError& e);

// The wrapped lower-layer error of Usb, RtlChip, AxChip and Transport; none for the others.
using ApiErrorSource = std::variant<usb_transport::DeviceError, rtl8152b::RtlError,
                                    ax88772c::AxError, quorvel_transport::TransportError>;
std::optional<ApiErrorSource> source(const ApiError& e);

// Usb, RtlChip and AxChip: failures of the adapter rather than of the link or the data.
bool is_usb_class(const ApiError& e);

// The engine's set-up failures that have no lower-layer error of their own travel as
// Transport(PersistError(text)).
inline ApiError persist_failure(std::string text) {
  return Transport{quorvel_transport::PersistError{std::move(text)}};
}

}  // namespace quorvel_api

template <>
struct fmt::formatter<quorvel_api::ApiError> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const quorvel_api::ApiError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_api::to_string(e), ctx);
  }
};
