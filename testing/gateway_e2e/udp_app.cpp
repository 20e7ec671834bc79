#include "udp_app.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace quorvel_e2e {
namespace {

constexpr std::size_t HEADER = 12;
constexpr std::size_t CHUNK_PAYLOAD = 64988;

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t crc_of(std::span<const std::uint8_t> data) {
  const uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at once; messages here are far smaller.
  return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Series {
  std::uint16_t count = 0;
  std::uint32_t crc = 0;
  std::map<std::uint16_t, Bytes> chunks;
  std::chrono::steady_clock::time_point began{};
};

}  // namespace

UdpApp::UdpApp(std::uint16_t port) {
  // No SO_RCVBUF: the system's default buffer, as a user's application has.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("UdpApp: bind failed");
  // The system's arrival time of each datagram: how long it waited for this reader.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int buffer = 0;
  socklen_t size = sizeof buffer;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, &size);
  buffer_bytes_ = static_cast<std::size_t>(buffer);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { receive_loop(); });
}

UdpApp::~UdpApp() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

bool UdpApp::send(std::uint16_t to_port, std::span<const std::uint8_t> datagram) {
  const sockaddr_in to = loopback(to_port);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

void UdpApp::send_chunked(std::uint16_t to_port, std::span<const std::uint8_t> message,
                          std::uint16_t msg_id, std::chrono::microseconds gap) {
  const std::uint32_t crc = crc_of(message);
  const std::size_t count =
      std::max<std::size_t>(2, (message.size() + CHUNK_PAYLOAD - 1) / CHUNK_PAYLOAD);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = std::min(message.size(), i * CHUNK_PAYLOAD);
    const std::size_t to = std::min(message.size(), from + CHUNK_PAYLOAD);
    Bytes d;
    put16(d, 0x5502);
    put16(d, msg_id);
    put16(d, static_cast<std::uint16_t>(i));
    put16(d, static_cast<std::uint16_t>(count));
    put32(d, crc);
    d.insert(d.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
             message.begin() + static_cast<std::ptrdiff_t>(to));
    send(to_port, d);
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
}

void UdpApp::receive_loop() {
  std::map<std::uint16_t, Series> series;
  Bytes buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) continue;
    const auto arrived = std::chrono::steady_clock::now();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      const std::int64_t waited =
          (now.tv_sec - at.tv_sec) * 1'000'000'000LL + (now.tv_nsec - at.tv_nsec);
      std::int64_t longest = longest_wait_ns_.load();
      while (waited > longest && !longest_wait_ns_.compare_exchange_weak(longest, waited)) {
      }
    }
    const Bytes d(buffer.begin(), buffer.begin() + n);
    if (d.size() < HEADER || u16(d.data()) != 0x5502) {
      std::lock_guard lock(mutex_);
      received_.push_back({d, true, arrived, arrived});
      continue;
    }
    const std::uint16_t id = u16(&d[2]);
    const std::uint16_t index = u16(&d[4]);
    const std::uint16_t count = u16(&d[6]);
    const std::uint32_t crc = u32(&d[8]);
    const Bytes payload(d.begin() + HEADER, d.end());
    if (count == 1) {
      std::lock_guard lock(mutex_);
      received_.push_back({payload, crc_of(payload) == crc, arrived, arrived});
      continue;
    }
    Series& s = series[id];
    if (s.chunks.empty()) s.began = arrived;
    s.count = count;
    s.crc = crc;
    s.chunks[index] = payload;
    if (s.chunks.size() < count) continue;
    Received whole;
    for (auto& [i, chunk] : s.chunks)
      whole.message.insert(whole.message.end(), chunk.begin(), chunk.end());
    whole.crc_ok = crc_of(whole.message) == s.crc;
    whole.arrived = arrived;
    whole.began = s.began;
    series.erase(id);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(whole));
  }
}

std::vector<Received> UdpApp::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::chrono::microseconds UdpApp::longest_wait() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::nanoseconds(longest_wait_ns_.load()));
}

void UdpApp::reset_longest_wait() {
  longest_wait_ns_ = 0;
}

std::string UdpApp::drop_report() const {
  const auto drops = udp_drops(port_).value_or(0);
  return fmt::format(
      "the application's socket ({} bytes) dropped {}; its reader left a datagram "
      "waiting for up to {:.1f} ms",
      buffer_bytes_, drops, static_cast<double>(longest_wait().count()) / 1000);
}

std::chrono::microseconds UdpApp::buffer_time(double line_bytes_per_second) const {
  return std::chrono::microseconds(
      static_cast<std::int64_t>(static_cast<double>(buffer_bytes_) / line_bytes_per_second * 1e6));
}

bool UdpApp::dropped_while_machine_was_busy(double line_bytes_per_second,
                                            std::chrono::microseconds gateways_waited) const {
  if (udp_drops(port_).value_or(0) == 0) return false;
  // At the line's pace a reader that keeps up never lets the socket fill: a drop comes only
  // after one wait of about what the buffer holds at that pace. A gateway that bursts on its
  // own fills it while reader and gateways are on time.
  const auto half = buffer_time(line_bytes_per_second) / 2;
  return longest_wait() >= half || gateways_waited >= half;
}

std::size_t UdpApp::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

bool UdpApp::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<std::uint64_t> udp_drops(std::uint16_t port) {
  // Each line: slot, local address and port in hex, ..., and the drop count last.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, field;
    fields >> slot >> address;
    if (address != local) continue;
    std::string last;
    while (fields >> field) last = field;
    return std::stoull(last);
  }
  return std::nullopt;
}

Bytes plain_datagram(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(gen());
  if (!d.empty() && d[0] == 0x02) d[0] = 0x03;
  return d;
}

Bytes numbered_datagram(std::uint32_t seq, std::size_t size) {
  Bytes d{'Q'};
  put32(d, seq);
  while (d.size() < size) d.push_back(static_cast<std::uint8_t>(seq + d.size()));
  return d;
}

std::int64_t seq_of(const Bytes& datagram) {
  if (datagram.size() < 5 || datagram[0] != 'Q') return -1;
  return u32(&datagram[1]);
}

}  // namespace quorvel_e2e
