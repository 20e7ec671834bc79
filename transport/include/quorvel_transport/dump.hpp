#pragma once
// Text renderings of a link frame for the log: a one-line summary (Debug) and a boxed dump of
// the header and the start of the payload (Trace). Build them only when that level is enabled.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_transport/frame.hpp"

namespace quorvel_transport {

// "[TX] DATA seq=5 ack=3 session=00001a2b win=512 payload=40B"
std::string format_frame_summary(const LinkFrame& frame, std::string_view label);
// Seven or eight lines ended by a line break, then the closing line without one.
std::string format_frame_dump(const LinkFrame& frame, std::string_view label);
// The first 32 bytes as two lower-case hexadecimal digits each.
std::vector<std::string> hex_bytes(std::span<const std::uint8_t> payload);

}  // namespace quorvel_transport
