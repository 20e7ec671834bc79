#include "quorvel_platform/udp_socket.hpp"

#include <algorithm>
#include <climits>

#include "socket_api.hpp"

namespace quorvel_platform {

using socket_api::endpoint_of;
using socket_api::failure;
using socket_api::loopback;
using socket_api::native;

std::string to_string(const Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.ip[0], e.ip[1], e.ip[2], e.ip[3], e.port);
}

// Only creating, closing, the blocking mode and the transfers differ between the two APIs
// (posix/ and windows/); the rest is written once here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = INVALID_HANDLE;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID_HANDLE;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  close();
}

std::expected<void, OsError> UdpSocket::bind_loopback(std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  if (::bind(native(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failure();
  return {};
}

// Winsock takes the option value as char*, POSIX as void*: char* suits both.
std::expected<void, OsError> UdpSocket::set_receive_buffer(std::size_t bytes) {
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (::setsockopt(native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0)
    return failure();
  return {};
}

std::expected<std::size_t, OsError> UdpSocket::receive_buffer() const {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value),
                   &length) != 0)
    return failure();
  return static_cast<std::size_t>(value);
}

std::expected<Endpoint, OsError> UdpSocket::local_endpoint() const {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return failure();
  return endpoint_of(addr);
}

}  // namespace quorvel_platform
