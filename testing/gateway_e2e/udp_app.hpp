#pragma once
// The local application at one end of the gateways: sends datagrams and chunked messages to a
// gateway's local port and collects what its gateway delivers, joining chunk datagrams into
// messages with an implementation of the chunk format independent of the engine's. Like a user's
// application it keeps the system's default receive buffer and reads in a loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel_e2e {

using Bytes = std::vector<std::uint8_t>;

// One datagram as the reader took it from the socket.
struct Read {
  std::chrono::steady_clock::time_point queued{};  // by the system, in the socket
  std::chrono::steady_clock::time_point read{};
  // The socket's drops by the time it was queued (SO_RXQ_OVFL).
  std::uint32_t socket_drops = 0;
  std::int64_t seq = -1;  // of a numbered datagram
  // False for a numbered datagram whose bytes are not those sent for its number (its number is
  // then the one it carries, if any).
  bool intact = true;
  std::uint32_t size = 0;
  std::chrono::nanoseconds waited() const { return read - queued; }
};

struct Received {
  Bytes message;
  bool crc_ok = true;  // false for a chunk series whose CRC-32 does not match
  std::chrono::steady_clock::time_point arrived{};  // read, of its last datagram
  std::chrono::steady_clock::time_point began{};    // of its first datagram
  // Of its last datagram: when the system queued it in the socket, and how many datagrams the
  // socket had dropped by then (SO_RXQ_OVFL). Two arrivals' counts tell what was dropped
  // between them.
  std::chrono::steady_clock::time_point queued{};
  std::uint32_t socket_drops = 0;
};

class StallWatch;

// A numbered datagram that arrives changed fails the running test, when the application is
// destroyed at the latest: no case can pass one.
class UdpApp {
 public:
  // Listens on 127.0.0.1:port (0: any free port) from a thread of its own.
  explicit UdpApp(std::uint16_t port = 0);
  ~UdpApp();
  UdpApp(const UdpApp&) = delete;
  UdpApp& operator=(const UdpApp&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t buffer_bytes() const { return buffer_bytes_; }
  // One datagram to 127.0.0.1:to_port; false when the system refused it.
  bool send(std::uint16_t to_port, std::span<const std::uint8_t> datagram);
  // The message as chunk datagrams of at most 64988 payload bytes, `gap` between them.
  void send_chunked(std::uint16_t to_port, std::span<const std::uint8_t> message,
                    std::uint16_t msg_id, std::chrono::microseconds gap);

  std::vector<Received> received() const;
  // Every datagram read, in order, chunk datagrams included.
  std::vector<Read> reads() const;
  std::size_t count() const;
  // Chunk datagrams that came again: an index a series already held, or a chunk of a series
  // already whole. A gateway hands each chunk on once.
  std::size_t repeated_chunks() const;
  // Chunk series begun and not (yet) whole.
  std::size_t open_series() const;
  // How many datagrams of `size` bytes the socket's buffer holds, measured on a socket like it.
  std::size_t capacity(std::size_t size) const;

  // The longest a datagram waited in the socket before this reader took it (the system's
  // arrival stamp against the reading), since the start: how well the test's
  // own reader kept up on this machine.
  std::chrono::microseconds longest_wait() const;
  // The socket's drops, its size and the reader's longest wait, for a failure message.
  std::string drop_report() const;
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const;

  // Numbered datagrams read whose bytes differ from what was sent for their number, and the
  // first few of them, told.
  std::size_t damaged() const;
  std::string damage_report() const;

  // The threads of the programs that hand this application its datagrams, watched for their
  // waits for a processor (set by the pair that owns the application), or null.
  const StallWatch* stalls() const { return stalls_; }
  void set_stalls(const StallWatch* stalls) { stalls_ = stalls; }

 private:
  void receive_loop();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t buffer_bytes_ = 0;
  std::atomic<std::int64_t> longest_wait_ns_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<Read> reads_;
  std::size_t repeated_chunks_ = 0;
  std::size_t open_series_ = 0;
  std::size_t damaged_ = 0;
  std::string damage_report_;
  const StallWatch* stalls_ = nullptr;
  mutable std::mutex capacity_mutex_;
  mutable std::map<std::size_t, std::size_t> capacities_;
  std::thread thread_;
};

// Datagrams the system dropped for want of room in the receive buffer of the UDP socket bound to
// 127.0.0.1:port (an application's or a gateway's); none when no such socket is open.
std::optional<std::uint64_t> udp_drops(std::uint16_t port);

// Bytes waiting in the receive buffer of that socket, not yet read by its program.
std::optional<std::uint64_t> udp_queued(std::uint16_t port);

// A datagram of `size` bytes that cannot be taken for a chunk datagram.
Bytes plain_datagram(std::size_t size, std::uint32_t seed);
// A datagram carrying `seq`, for order checks: 'Q', seq little-endian, then (from 9 bytes on) a
// CRC-32 of all its other bytes and filler that follows from seq, so that a receiver can tell
// any change of its bytes or of its length.
Bytes numbered_datagram(std::uint32_t seq, std::size_t size = 64);
// Whether `datagram` is exactly numbered_datagram(seq_of(datagram), datagram.size()).
bool numbered_intact(std::span<const std::uint8_t> datagram);
// The seq of a numbered datagram, or -1.
std::int64_t seq_of(const Bytes& datagram);

}  // namespace quorvel_e2e
