#pragma once
// What the POSIX and Winsock socket APIs have in common, for the parts of UdpSocket that are
// written once: the native handle, the loopback address and the failure of the last call.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <expected>

#include "quorvel_platform/os_error.hpp"
#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform::socket_api {

#ifdef _WIN32
using Native = SOCKET;
#else
using Native = int;
#endif

inline Native native(std::uintptr_t handle) {
  return static_cast<Native>(handle);
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline Endpoint endpoint_of(const sockaddr_in& addr) {
  Endpoint e{};
  std::memcpy(e.ip.data(), &addr.sin_addr.s_addr, 4);
  e.port = ntohs(addr.sin_port);
  return e;
}

inline std::unexpected<OsError> failure() {
  return std::unexpected(last_socket_error());
}

}  // namespace quorvel_platform::socket_api
