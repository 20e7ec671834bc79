#include "quorvel_testing/free_port.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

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

// Two test processes that pick the same port before either program has bound it would meet at
// the program's bind. A claim is a file made exclusively, in one folder for every test on the
// machine; it holds for longer than any case runs, and an older one is taken over.
constexpr auto CLAIM_LIFETIME = std::chrono::minutes(15);

bool claim(std::uint16_t port) {
#ifdef _WIN32
  static_cast<void>(port);
  return true;
#else
  namespace fs = std::filesystem;
  static const fs::path folder = [] {
    fs::path f = "/tmp/quorvel-test-ports";
    std::error_code ec;
    fs::create_directories(f, ec);
    return f;
  }();
  const fs::path file = folder / std::to_string(port);
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (!ec) {
    if (fs::file_time_type::clock::now() - written < CLAIM_LIFETIME) return false;
    fs::remove(file, ec);
  }
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  // Where claims cannot be made (another user's folder), the rare meeting stays possible.
  if (fd < 0) return errno != EEXIST;
  ::close(fd);
  return true;
#endif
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
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::uint32_t> port(LOWEST, ceiling - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto candidate = static_cast<std::uint16_t>(port(pick));
    if (!claim(candidate)) continue;
    auto s = quorvel_platform::UdpSocket::create();
    if (s && s->bind_loopback(candidate)) return candidate;
  }
  return 0;
}

}  // namespace quorvel_testing
