#pragma once
// The link transport's error; PersistError carries every failure of the snapshot file.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "quorvel_transport/frame.hpp"
#include "rtl8152b/error.hpp"

namespace quorvel_transport {

struct Frame {
  FrameError inner;
};
struct Chip {
  rtl8152b::RtlError inner;
};
struct NoSession {};
struct SendTimeout {
  std::uint64_t ms;
};
struct LinkDown {};
struct PeerReset {};
struct PersistError {
  std::string text;
};
struct ChannelClosed {};

using TransportError = std::variant<Frame, Chip, NoSession, SendTimeout, LinkDown, PeerReset,
                                    PersistError, ChannelClosed>;

// "frame error: CRC mismatch: ...", "persist error: too many pending entries: 33"
std::string to_string(const TransportError& e);
// "Frame(TooShort(39))", "SendTimeout(500)", "PersistError(\"...\")", "LinkDown"
std::string to_debug(const TransportError& e);

// The wrapped error: the FrameError of Frame, the RtlError of Chip; none for the others.
using TransportErrorSource = std::variant<FrameError, rtl8152b::RtlError>;
std::optional<TransportErrorSource> source(const TransportError& e);

}  // namespace quorvel_transport

template <>
struct fmt::formatter<quorvel_transport::TransportError> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const quorvel_transport::TransportError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_transport::to_string(e), ctx);
  }
};
