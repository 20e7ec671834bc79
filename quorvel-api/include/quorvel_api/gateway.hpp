#pragma once
// The gateway engine's entry: run_gateway bridges 127.0.0.1:local_port and
// 127.0.0.1:remote_port to the peer over the link, one connection after another, until the
// shared `running` flag turns false. Both front ends call it on their own thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>

#include "quorvel_api/chunk.hpp"
#include "quorvel_api/config.hpp"
#include "quorvel_api/error.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_api {

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds FIRST_RESTART_DELAY{500};
inline constexpr std::chrono::milliseconds MAX_RESTART_DELAY{30000};
inline constexpr std::chrono::milliseconds RESTART_WAIT_SLICE{100};
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{30000};
inline constexpr std::size_t UDP_RECEIVE_BUFFER_BYTES = 33554432;
inline constexpr std::size_t DATAGRAM_BUFFER_LEN = 65536;
inline constexpr std::size_t PENDING_QUEUE_DATAGRAMS = 1024;
inline constexpr std::uint64_t PENDING_QUEUE_BYTES = 33554432;
inline constexpr std::chrono::milliseconds FIRST_PIECE_WAIT{1};
inline constexpr std::chrono::milliseconds WHOLE_MESSAGE_WAIT{180000};
inline constexpr std::chrono::milliseconds DEFAULT_STATS_INTERVAL{5000};
// The longest a loop turn waits with nothing to do: datagrams and frames end the wait at once,
// and this keeps the session's timers and the stop flag in view.
inline constexpr std::chrono::milliseconds IDLE_WAIT_LIMIT{2};
// A turn's intake, once the pending queue is full: at most this many datagrams read and
// dropped before the turn goes on to the link's work. What is left waits in the socket, and what
// the socket cannot hold the system drops, which costs the loop nothing.
inline constexpr std::size_t INTAKE_DROP_BUDGET = 8;

// Success once `running` has been seen false; an error only when the configuration check
// fails, and then before anything is opened.
std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running);

// The link manager's side of the configuration: the role's addresses and, unless no_persist, the
// snapshot file (session_path, read as UTF-8, else the role's default name).
LinkConfig link_config(const GatewayConfig& config);

// One connection from adapter open to its end: success after a stop, else why it ended. What
// it accepted goes with it; run_gateway keeps that across its connections instead.
std::expected<void, ApiError> run_connection(const GatewayConfig& config, RunningFlag running);

// Sends one datagram to the application's port.
using Forwarder =
    std::function<std::expected<std::size_t, quorvel_platform::OsError>(std::uint16_t, ByteView)>;
// What a test may put in place of the connection's clock, snapshot files and delivery.
struct ConnectionSeams {
  LinkClock clock;
  quorvel_transport::SnapshotFiles* files = nullptr;  // null: the disk
  Forwarder forward;                                  // empty: the send socket
};
std::expected<void, ApiError> run_connection(const GatewayConfig& config, RunningFlag running,
                                             const ConnectionSeams& seams);
// run_gateway with the seams above in place of the real ones, for all of its connections.
std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running,
                                          const ConnectionSeams& seams);

// The seams of run_gateway's restart schedule, for tests with a virtual clock.
struct RestartClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// How a connection ended, and whether it had come up (reached Connected) before: after one that
// had, the restart delay starts again from its first value.
struct ConnectionEnd {
  std::expected<void, ApiError> result;
  bool came_up = false;
};
using ConnectionRunner = std::function<ConnectionEnd(const GatewayConfig&, RunningFlag)>;
std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running,
                                          const ConnectionRunner& connection,
                                          const RestartClock& clock);

// QUORVEL_STATS_INTERVAL_MS's value (null when unset): an unsigned 64-bit decimal number of
// milliseconds with at most one leading '+', else 5000 ms.
std::chrono::milliseconds stats_interval_from(const char* value);

// Datagrams from the local application waiting for the link, within fixed limits.
struct PendingDatagram {
  Bytes data;
  quorvel_platform::Endpoint source;
};
class PendingQueue {
 public:
  // False (the datagram dropped) when it would exceed 1024 datagrams or 32 MiB.
  bool admit(ByteView datagram, const quorvel_platform::Endpoint& source);
  const PendingDatagram& front() const { return queue_.front(); }
  void pop_front();
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::deque<PendingDatagram> queue_;
  std::uint64_t bytes_ = 0;
};

// What one datagram sent to the application adds to the received-bytes statistic: the payload
// of a chunk datagram (either form), the whole length of any other.
std::uint64_t delivered_bytes(ByteView datagram);

}  // namespace quorvel_api
