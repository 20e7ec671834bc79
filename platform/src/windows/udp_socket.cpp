#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform {
namespace {

constexpr std::uintptr_t INVALID = static_cast<std::uintptr_t>(INVALID_SOCKET);

// Winsock wants one WSAStartup per process before the first socket; it is never undone,
// since sockets may live until the process ends.
std::expected<void, OsError> start_winsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return std::unexpected(os_error(result));
  return {};
}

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
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failure();
  return UdpSocket(static_cast<Handle>(s));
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
  if (handle_ != INVALID) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = INVALID;
}

std::expected<void, OsError> UdpSocket::bind_loopback(std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  if (::bind(static_cast<SOCKET>(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0)
    return failure();
  return {};
}

std::expected<void, OsError> UdpSocket::set_receive_buffer(std::size_t bytes) {
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (::setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return failure();
  return {};
}

std::expected<std::size_t, OsError> UdpSocket::receive_buffer() const {
  int value = 0;
  int length = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<char*>(&value), &length) != 0)
    return failure();
  return static_cast<std::size_t>(value);
}

std::expected<void, OsError> UdpSocket::set_nonblocking(bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  if (::ioctlsocket(static_cast<SOCKET>(handle_), FIONBIO, &mode) != 0) return failure();
  return {};
}

std::expected<Endpoint, OsError> UdpSocket::local_endpoint() const {
  sockaddr_in addr{};
  int length = sizeof addr;
  if (::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return failure();
  return endpoint_of(addr);
}

std::expected<std::optional<ReceivedDatagram>, OsError> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  int length = sizeof from;
  const int n = ::recvfrom(static_cast<SOCKET>(handle_), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
  if (n != SOCKET_ERROR) return ReceivedDatagram{static_cast<std::size_t>(n), endpoint_of(from)};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
  return failure();
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::uint16_t port,
                                                       std::span<const std::uint8_t> data) {
  const sockaddr_in to = loopback(port);
  const int n = ::sendto(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(data.data()),
                         static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n == SOCKET_ERROR) return failure();
  return static_cast<std::size_t>(n);
}

}  // namespace quorvel_platform
