// Automatic reconnection: one step per poll while the state is Reconnecting.
#include <algorithm>
#include <limits>

#include "link_chip.hpp"
#include "link_log.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_api/reconnect.hpp"

namespace quorvel_api {

std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, std::uint32_t attempt) {
  const std::uint32_t doublings = std::clamp(attempt, 1u, RECONNECT_DOUBLINGS_CAP) - 1;
  // Saturating, and small enough to be compared with instants of the steady clock.
  constexpr std::uint64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      quorvel_transport::Instant::duration::max())
                                      .count();
  const std::uint64_t doubled =
      policy.base_delay_ms > (limit >> doublings) ? limit : policy.base_delay_ms << doublings;
  const std::uint64_t delay = std::min({doubled, policy.max_delay_ms, limit});
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

std::expected<void, ApiError> LinkManager::reconnection_step() {
  const std::uint32_t n = std::get<LinkState::Reconnecting>(state.value).attempt;
  if (n > policy.max_attempts) {
    link_log()->error("Reconnection cycle failed after {} attempts; retrying after cooldown",
                      n - 1);
    if (has_something_to_resume()) {
      if (auto saved = persist(); !saved) {
        end_link();
        return saved;
      }
    }
    session.reset(now());
    state = LinkState::Reconnecting{1};
    attempt_ = 1;
    reconnect_timer_ = now();
    return {};
  }
  if (reconnect_timer_ && now() - *reconnect_timer_ < reconnect_delay(policy, n)) return {};

  link_log()->info("Reconnection attempt {}/{}", n, policy.max_attempts);
  // The next delay counts from the start of this attempt, whatever it takes.
  reconnect_timer_ = now();
  // Before the handshake, whose round trip is the new link's first sample.
  session.resume(now());
  if (auto attempted = reconnection_attempt(); !attempted) {
    link_log()->warn("Reconnection attempt {} failed: {}", n, attempted.error());
    session.reset(now());
    const std::uint32_t next = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
    state = LinkState::Reconnecting{next};
    attempt_ = next;
    return {};
  }

  link_log()->info("Reconnection successful");
  session.rearm_timers(now());
  if (auto saved = handshake_saved_ ? std::expected<void, ApiError>{} : persist(); !saved) {
    end_link();
    return saved;
  }
  state = LinkState::Connected{rtt_ms_of(session.srtt)};
  attempt_ = 0;
  return {};
}

std::expected<void, ApiError> LinkManager::reconnection_attempt() {
  stop_receiver();
  driver_.reset();
  sleep(RECONNECT_DROP_PAUSE);

  auto device = usb_transport::UsbDevice::open(config_.bus, config_.address);
  if (!device && config_.address) {
    // The adapter may have come back under a new address on the same bus.
    link_log()->debug("Opening configured USB address Some({}) failed: {}; retrying by bus only",
                      *config_.address, device.error());
    device = usb_transport::UsbDevice::open(config_.bus, std::nullopt);
  }
  if (!device) return std::unexpected(Usb{std::move(device.error())});

  // The adapter found now may not be the one of the last attempt.
  const usb_transport::ChipKind kind = device->chip();
  auto driver = init_driver(kind, std::move(*device), config_.local_mac);
  if (!driver) return std::unexpected(std::move(driver.error()));
  driver_ = std::make_unique<ChipDriver>(std::move(*driver));

  if (auto linked = wait_for_link(RECONNECT_LINK_WAIT); !linked) return linked;
  return handshake(RECONNECT_HANDSHAKE_LIMIT);
}

}  // namespace quorvel_api
