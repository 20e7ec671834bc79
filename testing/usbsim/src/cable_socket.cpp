#include "cable_socket.hpp"

#ifdef _WIN32
// winsock2.h before windows.h, or the old winsock.h comes in.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace usbsim::core {

namespace {

// Bursts of a fast chip must fit: the peer's credits bound what is in flight, this holds it.
constexpr int UDP_RECEIVE_BUFFER = 4 << 20;
// set_timeouts turns these into SO_SNDTIMEO and SO_RCVTIMEO, which bound how long send and receive
// block.
constexpr int SEND_WAIT_MS = 100;
constexpr int RECEIVE_WAIT_MS = 50;
// With 50 ms between tries, open attempts a bind that is refused as in use about 100 times before
// it gives up.
constexpr auto BIND_WAIT = std::chrono::seconds(5);

#ifdef _WIN32
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
using Native = SOCKET;
constexpr Native INVALID = INVALID_SOCKET;
using AddrLen = int;

bool winsock_ready() {
  // WSAStartup runs once per process, through the static's initializer; if it fails, open and
  // free_port_pair fail with it.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string last_error(const char* what) {
  return std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError());
}

void close_native(Native s) {
  closesocket(s);
}

void set_timeouts(Native s) {
  const DWORD send_ms = SEND_WAIT_MS;
  const DWORD receive_ms = RECEIVE_WAIT_MS;
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_ms),
             sizeof receive_ms);
}

bool address_in_use() {
  return WSAGetLastError() == WSAEADDRINUSE;
}

bool busy_error() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAETIMEDOUT || e == WSAENOBUFS || e == WSAEINTR;
}
#else
using Native = int;
constexpr Native INVALID = -1;
using AddrLen = socklen_t;

std::string last_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void close_native(Native s) {
  ::close(s);
}

void set_timeouts(Native s) {
  // Milliseconds become microseconds in tv_usec, so 100 ms gives {0, 100000}; this holds only
  // while the wait stays under one second.
  const timeval send_wait{0, SEND_WAIT_MS * 1000};
  const timeval receive_wait{0, RECEIVE_WAIT_MS * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof receive_wait);
}

bool address_in_use() {
  return errno == EADDRINUSE;
}

bool busy_error() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS;
}
#endif

// fd_ keeps a SOCKET or an int as uintptr_t; this casts it back to the platform type.
Native native(std::uintptr_t fd) {
  return static_cast<Native>(fd);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> free_port_pair() {
#ifdef _WIN32
  if (!winsock_ready()) return {0, 0};
#endif
  // Both held at once, so that the system cannot hand out the same port twice.
  Native fds[2];
  // A port stays 0 if socket, bind or getsockname failed, and then the whole pair is {0, 0}.
  std::uint16_t ports[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    fds[k] = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(0);
    AddrLen len = sizeof addr;
    if (fds[k] != INVALID && ::bind(fds[k], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fds[k], reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ports[k] = ntohs(addr.sin_port);
  }
  // Closing frees both ports again, so another process can take one before the caller binds it.
  for (const Native fd : fds)
    if (fd != INVALID) close_native(fd);
  if (ports[0] == 0 || ports[1] == 0) return {0, 0};
  return {ports[0], ports[1]};
}

struct CableSocket::Addresses {
  sockaddr_storage own{};
  AddrLen own_len = 0;
  sockaddr_storage peer{};
  AddrLen peer_len = 0;
};

std::expected<std::unique_ptr<CableSocket>, std::string> CableSocket::open(
    std::uint16_t own_port, std::uint16_t peer_port) {
  // Port 0 would let the system pick, and equal ports would send every datagram back to the
  // sender.
  if (own_port == 0 || peer_port == 0 || own_port == peer_port)
    return std::unexpected("udp= and peer= must be two different ports from 1 to 65535");
#ifdef _WIN32
  if (!winsock_ready()) return std::unexpected(last_error("WSAStartup"));
  const Native fd =
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const Native fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
  if (fd == INVALID) return std::unexpected(last_error("socket"));
  // The constructor is private, so the object is made with new. fd_ is set straight away, so each
  // early return below closes the socket through the destructor.
  std::unique_ptr<CableSocket> s(new CableSocket);
  s->fd_ = static_cast<std::uintptr_t>(fd);
  s->addr_ = std::make_unique<Addresses>();
  const sockaddr_in own = loopback(own_port);
  const sockaddr_in peer = loopback(peer_port);
  // Both addresses are kept in the Addresses block, so send and wake pass them without rebuilding
  // them.
  std::memcpy(&s->addr_->own, &own, sizeof own);
  s->addr_->own_len = sizeof own;
  std::memcpy(&s->addr_->peer, &peer, sizeof peer);
  s->addr_->peer_len = sizeof peer;
  const int buffer = UDP_RECEIVE_BUFFER;
  // The result is not checked; if it fails, the system's default buffer size stays.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  // The port of a process killed a moment ago may still be held: under Wine its server closes
  // the dead process's sockets a little later.
  const auto give_up = std::chrono::steady_clock::now() + BIND_WAIT;
  // Only an address in use is retried; any other error, or the end of BIND_WAIT, returns a message
  // that names the port.
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    if (!address_in_use() || std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(last_error(("udp port " + std::to_string(own_port)).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
#ifdef _WIN32
  // A datagram to a peer that is not running yet must not fail the next receive.
  BOOL report = FALSE;
  DWORD unused = 0;
  // Turns off SIO_UDP_CONNRESET, which otherwise makes a later receive fail with WSAECONNRESET
  // after an ICMP port-unreachable reply.
  WSAIoctl(fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
#endif
  // The time-outs are what make send return Busy and receive return -1 instead of blocking for
  // good.
  set_timeouts(fd);
  return s;
}

CableSocket::~CableSocket() {
  // All ones is the value fd_ holds before a socket is assigned.
  if (fd_ == ~std::uintptr_t{0}) return;
  close_native(native(fd_));
}

CableSocket::Sent CableSocket::send(std::span<const std::uint8_t> d) {
  const auto n =
      ::sendto(native(fd_), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
               reinterpret_cast<const sockaddr*>(&addr_->peer), addr_->peer_len);
  // The byte count is not checked, because a UDP datagram is sent whole or not at all.
  if (n >= 0) return Sent::Done;
  return busy_error() ? Sent::Busy : Sent::Failed;
}

CableSocket::Sent CableSocket::try_send(std::span<const std::uint8_t> d) {
#ifdef _WIN32
  // A UDP send on Windows waits only for the system's own buffers.
  return send(d);
#else
  // MSG_DONTWAIT makes this one call non-blocking despite SO_SNDTIMEO, so a full buffer gives Busy
  // at once.
  const auto n = ::sendto(native(fd_), d.data(), d.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&addr_->peer), addr_->peer_len);
  if (n >= 0) return Sent::Done;
  return busy_error() ? Sent::Busy : Sent::Failed;
#endif
}

long CableSocket::receive(std::span<std::uint8_t> buffer) {
  const auto n = ::recv(native(fd_), reinterpret_cast<char*>(buffer.data()),
                        static_cast<int>(buffer.size()), 0);
  // A time-out, a signal or an error all give -1, while a wake datagram comes back as length 1.
  return n < 0 ? -1 : static_cast<long>(n);
}

bool CableSocket::peer_gone() const {
  // Held only for the moment of the probe; a peer starting meanwhile retries its bind.
#ifdef _WIN32
  const Native probe =
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const Native probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
  if (probe == INVALID) return false;
  // If the bind succeeds, no socket holds the peer's port.
  const bool free =
      ::bind(probe, reinterpret_cast<const sockaddr*>(&addr_->peer), addr_->peer_len) == 0;
  close_native(probe);
  return free;
}

void CableSocket::wake() {
  // A datagram to itself: too short to be taken for the peer's.
  const char byte = 0;
#ifdef _WIN32
  const int flags = 0;
#else
  // With MSG_DONTWAIT, wake never blocks; if the buffer is full, the byte is dropped and the
  // receive ends at its time-out.
  const int flags = MSG_DONTWAIT;
#endif
  (void)::sendto(native(fd_), &byte, 1, flags, reinterpret_cast<const sockaddr*>(&addr_->own),
                 addr_->own_len);
}

}  // namespace usbsim::core
