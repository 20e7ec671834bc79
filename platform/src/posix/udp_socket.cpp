#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform {
namespace {

constexpr std::uintptr_t INVALID = ~std::uintptr_t{0};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Endpoint endpoint_of(const sockaddr_in& addr) {
  Endpoint e{};
  std::memcpy(e.ip.data(), &addr.sin_addr.s_addr, 4);
  e.port = ntohs(addr.sin_port);
  return e;
}

std::unexpected<OsError> failure() {
  return std::unexpected(last_socket_error());
}

}  // namespace

std::expected<UdpSocket, OsError> UdpSocket::create() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return failure();
  return UdpSocket(static_cast<Handle>(fd));
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = INVALID;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  close();
}

void UdpSocket::close() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

std::expected<void, OsError> UdpSocket::bind_loopback(std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  if (::bind(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failure();
  return {};
}

std::expected<void, OsError> UdpSocket::set_receive_buffer(std::size_t bytes) {
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0)
    return failure();
  return {};
}

std::expected<std::size_t, OsError> UdpSocket::receive_buffer() const {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &value, &length) != 0)
    return failure();
  return static_cast<std::size_t>(value);
}

std::expected<void, OsError> UdpSocket::set_nonblocking(bool nonblocking) {
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return failure();
  const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, wanted) != 0) return failure();
  return {};
}

std::expected<Endpoint, OsError> UdpSocket::local_endpoint() const {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return failure();
  return endpoint_of(addr);
}

std::expected<std::optional<ReceivedDatagram>, OsError> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  for (;;) {
    const ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) return ReceivedDatagram{static_cast<std::size_t>(n), endpoint_of(from)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return failure();
  }
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::uint16_t port,
                                                       std::span<const std::uint8_t> data) {
  const sockaddr_in to = loopback(port);
  for (;;) {
    const ssize_t n = ::sendto(static_cast<int>(handle_), data.data(), data.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure();
  }
}

}  // namespace quorvel_platform
