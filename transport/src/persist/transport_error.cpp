/*
 * Turns a TransportError into user text or debug text by visiting its alternatives. It also
 * exposes the error nested in the Frame and Chip alternatives as a source.
 */
#include <fmt/format.h>

#include "quorvel_platform/debug_text.hpp"
#include "quorvel_transport/error.hpp"

namespace quorvel_transport {
namespace {

// Combines the visitor lambdas into one overloaded callable for std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Nested frame and chip errors get their kind as a prefix and are formatted by their own
// to_string; SendTimeout shows its milliseconds.
std::string to_string(const TransportError& e) {
  return std::visit(
      Overload{
          [](const Frame& v) { return fmt::format("frame error: {}", to_string(v.inner)); },
          [](const Chip& v) { return fmt::format("chip error: {}", rtl8152b::to_string(v.inner)); },
          [](const NoSession&) { return std::string("session not established"); },
          [](const SendTimeout& v) { return fmt::format("send timeout after {}ms", v.ms); },
          [](const LinkDown&) { return std::string("link down"); },
          [](const PeerReset&) { return std::string("peer reset session"); },
          [](const PersistError& v) { return fmt::format("persist error: {}", v.text); },
          [](const ChannelClosed&) { return std::string("channel closed"); },
      },
      e);
}

std::string to_debug(const TransportError& e) {
  return std::visit(
      Overload{
          [](const Frame& v) { return fmt::format("Frame({})", to_debug(v.inner)); },
          [](const Chip& v) { return fmt::format("Chip({})", rtl8152b::to_debug(v.inner)); },
          [](const NoSession&) { return std::string("NoSession"); },
          [](const SendTimeout& v) { return fmt::format("SendTimeout({})", v.ms); },
          [](const LinkDown&) { return std::string("LinkDown"); },
          [](const PeerReset&) { return std::string("PeerReset"); },
          [](const PersistError& v) {
            // The persist text is quoted by debug_quoted, unlike in the user form.
            return fmt::format("PersistError({})", quorvel_platform::debug_quoted(v.text));
          },
          [](const ChannelClosed&) { return std::string("ChannelClosed"); },
      },
      e);
}

// Only Frame and Chip carry an inner error; every other alternative has no source.
std::optional<TransportErrorSource> source(const TransportError& e) {
  if (const auto* frame = std::get_if<Frame>(&e)) return TransportErrorSource(frame->inner);
  if (const auto* chip = std::get_if<Chip>(&e)) return TransportErrorSource(chip->inner);
  return std::nullopt;
}

}  // namespace quorvel_transport
