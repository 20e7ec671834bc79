/*
 * Renders a link frame as text: a one-line summary or a boxed multi-line dump, both tagged with
 * the caller's label, with payload bytes shown as two-digit lowercase hex through hex_bytes.
 */
#include "quorvel_transport/dump.hpp"

#include <fmt/format.h>

namespace quorvel_transport {
namespace {

// Cap on the bytes hex_bytes renders: a 40-byte payload shows only its first 32.
constexpr std::size_t HEX_BYTES = 32;
// Payloads longer than this get no Data line in the dump; those of 33 to 64 bytes get one cut at
// HEX_BYTES.
constexpr std::size_t MAX_DATA_LINE_PAYLOAD = 64;

}  // namespace

std::vector<std::string> hex_bytes(std::span<const std::uint8_t> payload) {
  std::vector<std::string> out;
  // The min keeps first() within the span; an empty payload gives an empty vector.
  const auto shown = payload.first(std::min(payload.size(), HEX_BYTES));
  out.reserve(shown.size());
  for (const auto b : shown) out.push_back(fmt::format("{:02x}", b));
  return out;
}

std::string format_frame_summary(const LinkFrame& frame, std::string_view label) {
  // An empty payload adds nothing, so the line ends at the window field.
  const std::string suffix =
      frame.payload.empty() ? std::string() : fmt::format(" payload={}B", frame.payload.size());
  // The session id is zero-padded to eight hex digits, so 1 prints as 00000001.
  return fmt::format("[{}] {} seq={} ack={} session={:08x} win={}{}", label, frame.frame_type,
                     frame.seq, frame.ack, frame.session_id, frame.window, suffix);
}

std::string format_frame_dump(const LinkFrame& frame, std::string_view label) {
  std::string out =
      fmt::format("[{}] ┌─ {} ─────────────────────────────\n", label, frame.frame_type);
  out += fmt::format("     │ Session:  {:08x}\n", frame.session_id);
  out += fmt::format("     │ Seq:      {}\n", frame.seq);
  out += fmt::format("     │ Ack:      {}\n", frame.ack);
  out += fmt::format("     │ Window:   {}\n", frame.window);
  out += fmt::format("     │ Flags:    0x{:04x}\n", frame.flags);
  out += fmt::format("     │ Payload:  {} bytes\n", frame.payload.size());
  if (!frame.payload.empty() && frame.payload.size() <= MAX_DATA_LINE_PAYLOAD)
    out += fmt::format("     │ Data:     {}\n", fmt::join(hex_bytes(frame.payload), " "));
  out += "     └──────────────────────────────────────";
  return out;
}

}  // namespace quorvel_transport
