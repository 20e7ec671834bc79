#pragma once
// An IPv4 UDP socket on the loopback address, closed when dropped; not inherited by child
// processes. Every failure comes back as the system's error.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

struct Endpoint {
  std::array<std::uint8_t, 4> ip;
  std::uint16_t port;
  bool operator==(const Endpoint&) const = default;
};
// "127.0.0.1:7800"
std::string to_string(const Endpoint& e);

struct ReceivedDatagram {
  std::size_t size;  // bytes written to the front of the buffer
  Endpoint source;
};

class UdpSocket {
 public:
  // A new unbound socket, blocking.
  static std::expected<UdpSocket, OsError> create();

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Binds to 127.0.0.1:port; port 0 lets the system choose.
  std::expected<void, OsError> bind_loopback(std::uint16_t port);
  // Requests a receive buffer of `bytes`; the system may grant less without failing.
  std::expected<void, OsError> set_receive_buffer(std::size_t bytes);
  // The receive buffer size the system reports now.
  std::expected<std::size_t, OsError> receive_buffer() const;
  std::expected<void, OsError> set_nonblocking(bool nonblocking);
  std::expected<Endpoint, OsError> local_endpoint() const;

  // One datagram into `buffer`; nullopt when the socket is non-blocking and none is waiting.
  std::expected<std::optional<ReceivedDatagram>, OsError> receive(std::span<std::uint8_t> buffer);
  // Waits up to `timeout` for a datagram to arrive; true when one is waiting. Reads nothing.
  std::expected<bool, OsError> wait_readable(std::chrono::milliseconds timeout);
  // Sends `data` as one datagram to 127.0.0.1:port; returns the bytes sent.
  std::expected<std::size_t, OsError> send_to(std::uint16_t port,
                                              std::span<const std::uint8_t> data);

 private:
  using Handle = std::uintptr_t;  // int on POSIX, SOCKET on Windows
  // -1 as a file descriptor and INVALID_SOCKET alike.
  static constexpr Handle INVALID_HANDLE = ~Handle{0};
  explicit UdpSocket(Handle handle) : handle_(handle) {}
  void close();
  Handle handle_;
};

}  // namespace quorvel_platform
