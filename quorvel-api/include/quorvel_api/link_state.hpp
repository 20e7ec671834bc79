#pragma once
// The connection state as the run loop and the statistics see it, and the settings of
// automatic reconnection.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel_api {

struct LinkState {
  struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    std::uint32_t rtt_ms = 0;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Reconnecting {
    std::uint32_t attempt = 0;  // number of the next attempt
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };

  std::variant<Disconnected, Connecting, Connected, Reconnecting> value;

  LinkState() = default;
  LinkState(Disconnected v) : value(v) {}  // NOLINT: a state is written as its variant
  LinkState(Connecting v) : value(v) {}    // NOLINT
  LinkState(Connected v) : value(v) {}     // NOLINT
  LinkState(Reconnecting v) : value(v) {}  // NOLINT

  template <class Variant>
  bool is() const {
    return std::holds_alternative<Variant>(value);
  }
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

// "Disconnected", "Connecting", "Connected { rtt_ms: 12 }", "Reconnecting { attempt: 3 }"
std::string to_debug(const LinkState& state);
// The variant's name alone, as the metrics records show it.
std::string_view variant_name(const LinkState& state);
// The session's smoothed round-trip time (milliseconds) as the Connected state carries it:
// clamped to 0..4294967295, fraction dropped.
std::uint32_t rtt_ms_of(double srtt_ms);

struct ReconnectPolicy {
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 30000;
  std::uint32_t max_attempts = 10;
  bool auto_reconnect = true;

  friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;
};

}  // namespace quorvel_api
