/*
 * These are the POSIX parts of UdpSocket: creating an IPv4 UDP socket, closing it, switching its
 * blocking mode, and the receive, wait and send calls, where every send goes to a loopback port.
 * Each failure is returned as an OsError through socket_api's failure(), which reads the error of
 * the call that just failed, so nothing may run between that call and failure(). A call
 * interrupted by a signal is retried in receive and send_to, while wait_readable reports it as a
 * wait that saw no data.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "../socket_api.hpp"
#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform {

using socket_api::endpoint_of;
using socket_api::failure;
using socket_api::loopback;
using socket_api::native;

std::expected<UdpSocket, OsError> UdpSocket::create() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return failure();
  return UdpSocket(static_cast<Handle>(fd));
}

// The handle is reset, so a second call, or the destructor of a moved-from socket, closes nothing.
void UdpSocket::close() {
  if (handle_ != INVALID_HANDLE) ::close(native(handle_));
  handle_ = INVALID_HANDLE;
}

std::expected<void, OsError> UdpSocket::set_nonblocking(bool nonblocking) {
  const int fd = native(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return failure();
  // The current flags are read first, so only O_NONBLOCK changes and the other file status flags
  // stay as they were.
  const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, wanted) != 0) return failure();
  return {};
}

std::expected<std::optional<ReceivedDatagram>, OsError> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  for (;;) {
    const ssize_t n = ::recvfrom(native(handle_), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // A datagram longer than the buffer is cut to buffer.size(), and n counts only the bytes kept;
    // an empty datagram gives n == 0, a real result rather than an end.
    if (n >= 0) return ReceivedDatagram{static_cast<std::size_t>(n), endpoint_of(from)};
    if (errno == EINTR) continue;
    // This happens only on a nonblocking socket with nothing queued, and it is reported as an
    // empty optional, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return failure();
  }
}

std::expected<bool, OsError> UdpSocket::wait_readable(std::chrono::milliseconds timeout) {
  pollfd watched{native(handle_), POLLIN, 0};
  // A negative timeout would make poll wait forever, so the clamp turns it into 0; for example, -5
  // ms polls once without waiting, and an overly long timeout is cut to INT_MAX to fit poll's int.
  const auto ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
  // An interrupted wait ends early, as a spurious wake-up would: the caller's loop comes round.
  const int n = ::poll(&watched, 1, ms);
  if (n < 0) return errno == EINTR ? std::expected<bool, OsError>(false) : failure();
  // A positive n means the one descriptor has events, which may be POLLERR or POLLHUP as well as
  // POLLIN; 0 means the timeout ran out.
  return n > 0;
}

std::expected<std::size_t, OsError> UdpSocket::send_to(std::uint16_t port,
                                                       std::span<const std::uint8_t> data) {
  const sockaddr_in to = loopback(port);
  for (;;) {
    const ssize_t n = ::sendto(native(handle_), data.data(), data.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only EINTR is retried; EAGAIN on a nonblocking socket comes back as a failure.
    if (errno != EINTR) return failure();
  }
}

}  // namespace quorvel_platform
