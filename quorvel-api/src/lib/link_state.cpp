/*
 * Gives a LinkState a debug text and a bare variant name for logs, and turns a smoothed round-trip
 * time in milliseconds into a whole-millisecond count.
 */
#include "quorvel_api/link_state.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvel_api {
namespace {

// Merges the lambdas' call operators into one visitor, so std::visit calls the one matching the
// held alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string to_debug(const LinkState& state) {
  return std::visit(Overload{
                        [](const LinkState::Disconnected&) { return std::string("Disconnected"); },
                        [](const LinkState::Connecting&) { return std::string("Connecting"); },
                        [](const LinkState::Connected& v) {
                          return fmt::format("Connected {{ rtt_ms: {} }}", v.rtt_ms);
                        },
                        [](const LinkState::Reconnecting& v) {
                          return fmt::format("Reconnecting {{ attempt: {} }}", v.attempt);
                        },
                    },
                    state.value);
}

std::string_view variant_name(const LinkState& state) {
  static constexpr std::string_view names[] = {"Disconnected", "Connecting", "Connected",
                                               "Reconnecting"};
  // Indexed by the variant's alternative index, so this list must follow the order of LinkState's
  // alternatives.
  return names[state.value.index()];
}

std::uint32_t rtt_ms_of(double srtt_ms) {
  constexpr double max = std::numeric_limits<std::uint32_t>::max();
  if (!(srtt_ms > 0)) return 0;  // NaN too
  // Values at or above the 32-bit maximum saturate so the cast cannot overflow; smaller ones
  // truncate toward zero, so 12.9 gives 12.
  if (srtt_ms >= max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::trunc(srtt_ms));
}

}  // namespace quorvel_api
