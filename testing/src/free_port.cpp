#include "quorvel_testing/free_port.hpp"

#include <fstream>
#include <random>

#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_testing {
namespace {

// The lowest port the system hands out for port 0; Windows starts its range at 49152.
std::uint32_t ephemeral_floor() {
  std::uint32_t low = 32768;
#ifdef __linux__
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t read_low = 0;
  if (range >> read_low && read_low > 0) low = read_low;
#endif
  return low;
}

}  // namespace

std::uint16_t free_udp_port() {
  constexpr std::uint32_t LOWEST = 10000;
  const std::uint32_t ceiling = ephemeral_floor();
  if (ceiling <= LOWEST + 1000) {
    // No room below the range: take what the system gives, and the rare race with it.
    auto s = quorvel_platform::UdpSocket::create();
    if (!s || !s->bind_loopback(0)) return 0;
    auto bound = s->local_endpoint();
    return bound ? bound->port : 0;
  }
  // Random, so that tests picking at the same instant rarely meet.
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> port(LOWEST, ceiling - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto candidate = static_cast<std::uint16_t>(port(pick));
    auto s = quorvel_platform::UdpSocket::create();
    if (s && s->bind_loopback(candidate)) return candidate;
  }
  return 0;
}

}  // namespace quorvel_testing
