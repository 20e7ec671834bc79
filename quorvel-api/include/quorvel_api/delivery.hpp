#pragma once
// Paced delivery: one delivered message's datagrams handed to the local application across loop
// turns, at about the rate at which the link carried the message, so that an application reading
// with an ordinary socket receive buffer gets every chunk datagram.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "quorvel_api/chunk.hpp"
#include "quorvel_platform/os_error.hpp"

namespace quorvel_api {

// The receive buffer an application gets when it asks for none (Linux's rmem_default).
inline constexpr std::size_t ORDINARY_RECEIVE_BUFFER_BYTES = 212992;
// What the kernel charges a datagram beyond its payload (832 bytes on Linux 6), rounded up.
inline constexpr std::size_t KERNEL_DATAGRAM_OVERHEAD_BYTES = 4096;
// Datagrams that leave at once: an ordinary buffer holds three full chunk datagrams, and two
// leave room for one the application has not read yet.
inline constexpr std::size_t DELIVERY_BURST_DATAGRAMS = 2;
static_assert((DELIVERY_BURST_DATAGRAMS + 1) *
                  (MAX_CHUNK_DATAGRAM_LEN + KERNEL_DATAGRAM_OVERHEAD_BYTES) <=
              ORDINARY_RECEIVE_BUFFER_BYTES);
inline constexpr std::uint64_t LINE_RATE_BITS_PER_SECOND = 100'000'000;
// A full chunk datagram's time on the 100 Mbit/s line (5.2 ms): the pace of a message whose
// transfer time is unknown.
inline constexpr std::chrono::nanoseconds LINE_TIME_PER_DATAGRAM{
    MAX_CHUNK_DATAGRAM_LEN * 8 * 1'000'000'000 / LINE_RATE_BITS_PER_SECOND};
// The slowest pace: a transfer held up by an outage, by traffic the other way or by the saves
// of its own pieces is handed on no slower than half the line's rate, which an application that
// takes plain datagrams at the line's rate keeps up with.
inline constexpr std::chrono::nanoseconds SLOWEST_TIME_PER_DATAGRAM = 2 * LINE_TIME_PER_DATAGRAM;

// Sends one datagram to the application; the caller has bound the port.
using DatagramSender =
    std::function<std::expected<std::size_t, quorvel_platform::OsError>(ByteView)>;

// A datagram the application's socket refused.
struct DeliveryFailure {
  std::size_t datagram = 0;  // counted from 1
  std::size_t count = 0;
  quorvel_platform::OsError error;
};

// What one send_due call did.
struct DeliveryProgress {
  bool done = false;                  // the message's last datagram went out in this call
  std::uint64_t delivered_bytes = 0;  // what the datagrams sent add to the received bytes
  std::optional<DeliveryFailure> failure;
};

// Datagram k (from 0) is due at the start plus k intervals, the first DELIVERY_BURST_DATAGRAMS at
// once; the interval is the link's time per datagram, at most SLOWEST_TIME_PER_DATAGRAM. Handing a
// message on thus takes no longer than carrying it did, as long as the loop calls in time. A
// late call sends one datagram, and the rest follows an interval apart from it: a long turn
// never leaves the application more to read at once. Never blocks, never sleeps.
class PacedDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes over `datagrams` (forwarding_datagrams' output), replacing any message held.
  // `carried_in` is the link's time for the whole message; zero when unknown (it came within
  // one turn, or from a snapshot), which paces it at the line's rate.
  void start(std::vector<Bytes> datagrams, Clock::duration carried_in, Clock::time_point now);

  // Sends the datagrams due by `now`, in order: at most DELIVERY_BURST_DATAGRAMS at the start,
  // one in a later call. A refused datagram ends the call; the next call sends the whole message
  // again from its first datagram, on a schedule starting then.
  DeliveryProgress send_due(Clock::time_point now, const DatagramSender& send);

  // When the next datagram is due: none while idle, the failure's instant after a refusal.
  std::optional<Clock::time_point> next_due() const;
  // From `now` on, the rest goes at the line's pace (or the link's, where that was faster).
  void hurry(Clock::time_point now);
  // How long the rest takes at the present pace from `now`; zero while idle.
  Clock::duration time_left(Clock::time_point now) const;

  bool active() const { return !datagrams_.empty(); }
  void drop();

 private:
  Clock::time_point due(std::size_t k) const;

  std::vector<Bytes> datagrams_;
  std::size_t next_ = 0;
  Clock::time_point started_{};
  Clock::duration interval_{};
  std::optional<Clock::time_point> failed_at_;
};

}  // namespace quorvel_api
