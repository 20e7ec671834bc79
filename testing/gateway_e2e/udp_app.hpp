#pragma once
// The local application at one end of the gateways: sends datagrams and chunked messages to a
// gateway's local port and collects what its gateway delivers, joining chunk datagrams into
// messages with an implementation of the chunk format independent of the engine's. Like a user's
// application it keeps the system's default receive buffer and reads in a loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel_e2e {

using Bytes = std::vector<std::uint8_t>;

struct Received {
  Bytes message;
  bool crc_ok = true;  // false for a chunk series whose CRC-32 does not match
  std::chrono::steady_clock::time_point arrived{};  // of its last datagram
  std::chrono::steady_clock::time_point began{};    // of its first datagram
};

class UdpApp {
 public:
  // Listens on 127.0.0.1:port (0: any free port) from a thread of its own.
  explicit UdpApp(std::uint16_t port = 0);
  ~UdpApp();
  UdpApp(const UdpApp&) = delete;
  UdpApp& operator=(const UdpApp&) = delete;

  std::uint16_t port() const { return port_; }
  // One datagram to 127.0.0.1:to_port; false when the system refused it.
  bool send(std::uint16_t to_port, std::span<const std::uint8_t> datagram);
  // The message as chunk datagrams of at most 64988 payload bytes, `gap` between them.
  void send_chunked(std::uint16_t to_port, std::span<const std::uint8_t> message,
                    std::uint16_t msg_id, std::chrono::microseconds gap);

  std::vector<Received> received() const;
  std::size_t count() const;

  // The longest a datagram waited in the socket before this reader took it (the system's
  // arrival stamp against the reading), since the start or the last reset: how well the test's
  // own reader kept up on this machine.
  std::chrono::microseconds longest_wait() const;
  void reset_longest_wait();
  // The socket's drops, its size and the reader's longest wait, for a failure message.
  std::string drop_report() const;
  // How long the socket's buffer holds what a gateway hands on at `line_bytes_per_second`.
  std::chrono::microseconds buffer_time(double line_bytes_per_second) const;
  // Whether the socket dropped datagrams while the machine, not the gateway, was to blame: the
  // reader was late for half the buffer's time, or the gateways were kept from the processors
  // that long within it (`gateways_waited`, from a StallWatch over that window), after which
  // they hand on at once what the line carried meanwhile. The harness's loss then.
  bool dropped_while_machine_was_busy(double line_bytes_per_second,
                                      std::chrono::microseconds gateways_waited) const;
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void receive_loop();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t buffer_bytes_ = 0;
  std::atomic<std::int64_t> longest_wait_ns_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Datagrams the system dropped for want of room in the receive buffer of the UDP socket bound to
// 127.0.0.1:port (an application's or a gateway's); none when no such socket is open.
std::optional<std::uint64_t> udp_drops(std::uint16_t port);

// A datagram of `size` bytes that cannot be taken for a chunk datagram.
Bytes plain_datagram(std::size_t size, std::uint32_t seed);
// A small datagram carrying `seq`, for order checks: 'Q' then seq little-endian, then padding.
Bytes numbered_datagram(std::uint32_t seq, std::size_t size = 64);
// The seq of a numbered datagram, or -1.
std::int64_t seq_of(const Bytes& datagram);

}  // namespace quorvel_e2e
