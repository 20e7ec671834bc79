#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it builds on.
#include <mswsock.h>

#include <algorithm>
#include <climits>

#include "../socket_api.hpp"
#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform {
namespace {

using socket_api::endpoint_of;
using socket_api::failure;
using socket_api::loopback;
using socket_api::native;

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

// A datagram that drew an ICMP "port unreachable" (its receiver not running) makes Winsock
// fail a later call on the socket with WSAECONNRESET, unless this is switched off.
std::expected<void, OsError> ignore_port_unreachable(SOCKET s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr) != 0)
    return failure();
  return {};
}

}  // namespace

std::expected<UdpSocket, OsError> UdpSocket::create() {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failure();
  UdpSocket socket(static_cast<Handle>(s));
  if (auto ignored = ignore_port_unreachable(s); !ignored) return std::unexpected(ignored.error());
  return socket;
}

void UdpSocket::close() {
  static_assert(INVALID_HANDLE == static_cast<Handle>(INVALID_SOCKET));
  if (handle_ != INVALID_HANDLE) ::closesocket(native(handle_));
  handle_ = INVALID_HANDLE;
}

std::expected<void, OsError> UdpSocket::set_nonblocking(bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  if (::ioctlsocket(native(handle_), FIONBIO, &mode) != 0) return failure();
  return {};
}

std::expected<std::optional<ReceivedDatagram>, OsError> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_in from{};
    int length = sizeof from;
    const int n = ::recvfrom(native(handle_), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
    if (n != SOCKET_ERROR) return ReceivedDatagram{static_cast<std::size_t>(n), endpoint_of(from)};
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return std::nullopt;
    // A port-unreachable report that came anyway is about a datagram already gone, not about
    // this socket: read on.
    if (error != WSAECONNRESET) return failure();
  }
}

std::expected<bool, OsError> UdpSocket::wait_readable(std::chrono::milliseconds timeout) {
  WSAPOLLFD watched{native(handle_), POLLRDNORM, 0};
  const auto ms =
      static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
  const int n = ::WSAPoll(&watched, 1, ms);
  if (n == SOCKET_ERROR) return failure();
  return n > 0;
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::uint16_t port,
                                                       std::span<const std::uint8_t> data) {
  const sockaddr_in to = loopback(port);
  const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  // A port-unreachable report of an earlier datagram is handed out once; the retry sends this
  // one, and should the report come again this datagram counts as dropped, as UDP may drop it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int n = ::sendto(native(handle_), reinterpret_cast<const char*>(data.data()), size, 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAECONNRESET) return failure();
  }
  return static_cast<std::size_t>(size);
}

}  // namespace quorvel_platform
