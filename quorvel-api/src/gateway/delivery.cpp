#include "quorvel_api/delivery.hpp"

#include <algorithm>
#include <utility>

#include "quorvel_api/gateway.hpp"

namespace quorvel_api {

void PacedDelivery::start(std::vector<Bytes> datagrams, Clock::duration carried_in,
                          Clock::time_point now) {
  datagrams_ = std::move(datagrams);
  next_ = 0;
  started_ = now;
  failed_at_.reset();
  // An unknown time cannot say how fast the link was; the line's rate is the fastest it can be.
  const Clock::duration line = std::chrono::duration_cast<Clock::duration>(LINE_TIME_PER_DATAGRAM);
  interval_ = line;
  // The link's own pace is the gentlest on the application that keeps up with the link.
  if (carried_in > Clock::duration::zero() && !datagrams_.empty())
    interval_ = std::min(carried_in / static_cast<Clock::rep>(datagrams_.size()),
                         std::chrono::duration_cast<Clock::duration>(SLOWEST_TIME_PER_DATAGRAM));
}

PacedDelivery::Clock::time_point PacedDelivery::due(std::size_t k) const {
  if (k < DELIVERY_BURST_DATAGRAMS) return started_;
  return started_ + interval_ * static_cast<Clock::rep>(k);
}

DeliveryProgress PacedDelivery::send_due(Clock::time_point now, const DatagramSender& send) {
  DeliveryProgress progress;
  if (!active()) return progress;
  if (failed_at_) {
    failed_at_.reset();
    next_ = 0;
    started_ = now;
  }
  // Only the message's start may go as a burst: a late call finds the application perhaps
  // still behind on what went before.
  const std::size_t cap = next_ == 0 ? DELIVERY_BURST_DATAGRAMS : 1;
  for (std::size_t sent_now = 0; next_ < datagrams_.size() && due(next_) <= now; ++sent_now) {
    if (sent_now == cap) {
      // Late: what is overdue waits, or it would reach the application all at once.
      started_ = now + interval_ - interval_ * static_cast<Clock::rep>(next_);
      break;
    }
    const Bytes& datagram = datagrams_[next_];
    if (auto sent = send(datagram); !sent) {
      progress.failure = DeliveryFailure{next_ + 1, datagrams_.size(), std::move(sent.error())};
      failed_at_ = now;
      return progress;
    }
    progress.delivered_bytes += delivered_bytes(datagram);
    ++next_;
  }
  if (next_ == datagrams_.size()) {
    progress.done = true;
    drop();
  }
  return progress;
}

std::optional<PacedDelivery::Clock::time_point> PacedDelivery::next_due() const {
  if (!active()) return std::nullopt;
  if (failed_at_) return failed_at_;
  return due(next_);
}

void PacedDelivery::hurry(Clock::time_point now) {
  if (!active()) return;
  interval_ =
      std::min(interval_, std::chrono::duration_cast<Clock::duration>(LINE_TIME_PER_DATAGRAM));
  if (failed_at_) return;  // the next call starts the message again, on the new pace
  // The next datagram due now, the rest an interval apart.
  started_ = now - interval_ * static_cast<Clock::rep>(next_);
}

PacedDelivery::Clock::duration PacedDelivery::time_left(Clock::time_point now) const {
  if (!active()) return Clock::duration::zero();
  const std::size_t from = failed_at_ ? 0 : next_;
  const Clock::time_point first =
      failed_at_ ? std::max(now, *failed_at_) : std::max(now, due(from));
  return first - now + interval_ * static_cast<Clock::rep>(datagrams_.size() - 1 - from);
}

void PacedDelivery::drop() {
  datagrams_ = {};
  next_ = 0;
  failed_at_.reset();
}

}  // namespace quorvel_api
