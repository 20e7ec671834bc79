/*
 * Runs a loopback UDP endpoint for end-to-end tests. The constructor binds the socket and starts a
 * reader thread. receive_loop records every datagram as a Read and checks numbered datagrams
 * against what numbered_datagram builds for their number. It also joins chunk datagrams into
 * messages by id, using a 0x5502 magic, then id, index, count and CRC-32. What the reader collects
 * sits under mutex_ and is copied out by the accessors on the test's thread; only the longest wait
 * is a lone atomic. The destructor stops and joins the thread before closing the socket, then
 * fails the test for any damaged numbered datagram.
 */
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
#include <gtest/gtest.h>

namespace quorvel_e2e {
namespace {

// Chunk header: magic, message id, index and count as 16-bit little-endian, then the whole
// message's CRC-32; 2+2+2+2+4 = 12.
constexpr std::size_t HEADER = 12;
// With the 12-byte header, a full chunk datagram is 65000 bytes, which fits the reader's
// 65536-byte buffer.
constexpr std::size_t CHUNK_PAYLOAD = 64988;

// Little-endian; the caller guarantees two readable bytes.
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Little-endian appends, the byte order that u16 and u32 read back.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// zlib's CRC-32, starting from the initial value crc32(0, Z_NULL, 0) returns.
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

// Where a numbered datagram's CRC-32 sits, and where its filler starts.
constexpr std::size_t NUMBER_END = 5;
// Layout: byte 0 'Q', bytes 1..4 the number, 5..8 the CRC, then filler. Below 9 bytes there is no
// CRC and filler starts at 5.
constexpr std::size_t CHECKED_FROM = 9;

// The filler of a numbered datagram, eight bytes a step (xorshift64*), from its number.
class Filler {
 public:
  // The multiplier is odd and seq + 1 lies between 1 and 2^32, so the state is never zero, a value
  // xorshift could never leave.
  explicit Filler(std::uint32_t seq) : state_(0x9E3779B97F4A7C15ULL * (seq + 1ULL)) {}
  // Yields each 64-bit output word low byte first and draws a new word every eighth call, so equal
  // numbers give equal filler on both sender and checker.
  std::uint8_t next() {
    if (left_ == 0) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 0x2545F4914F6CDD1DULL;
      left_ = 8;
    }
    --left_;
    const auto b = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    return b;
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

std::size_t filler_from(std::size_t size) {
  return size >= CHECKED_FROM ? CHECKED_FROM : NUMBER_END;
}

// The CRC-32 of a numbered datagram's bytes but its own four, its first byte taken as `first`.
std::uint32_t numbered_crc(std::span<const std::uint8_t> d, std::uint8_t first) {
  // Covers byte 0 (as `first`), bytes 1..4 and bytes 9 to the end, skipping the CRC field itself;
  // needs d.size() >= CHECKED_FROM.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, &first, 1);
  crc = crc32(crc, d.data() + 1, NUMBER_END - 1);
  return static_cast<std::uint32_t>(
      crc32(crc, d.data() + CHECKED_FROM, static_cast<uInt>(d.size() - CHECKED_FROM)));
}

// Whether `d` is a numbered datagram, its first byte taken as `first`.
bool intact_as_numbered(std::span<const std::uint8_t> d, std::uint8_t first) {
  // A 7-byte datagram, for example, is checked only on its filler at bytes 5..6, drawn from the
  // number in bytes 1..4.
  if (d.size() < NUMBER_END || first != 'Q') return false;
  Filler filler(u32(&d[1]));
  for (std::size_t i = filler_from(d.size()); i < d.size(); ++i)
    if (d[i] != filler.next()) return false;
  // A CRC is compared only when the datagram is long enough to carry one.
  return d.size() < CHECKED_FROM || u32(&d[NUMBER_END]) == numbered_crc(d, first);
}

// Chunks keyed by index, so iterating the map joins them in index order whatever their arrival
// order; began is the first chunk's arrival.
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
  // With each datagram, the socket's drop count so far: a loss placed in the stream.
  ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // Recorded for capacity() and drop_report(); the buffer size is never set here.
  int buffer = 0;
  socklen_t size = sizeof buffer;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, &size);
  buffer_bytes_ = static_cast<std::size_t>(buffer);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  // Read back because a port of 0 leaves the choice to bind.
  port_ = ntohs(bound.sin_port);
  // Started last, so the loop only ever sees a bound socket and set fields.
  thread_ = std::thread([this] { receive_loop(); });
}

UdpApp::~UdpApp() {
  // The loop polls every 20 ms, so it notices stop_ within about that long; close comes after join
  // so the thread never reads a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
  if (damaged_ > 0)
    ADD_FAILURE() << "the application on port " << port_ << " got " << damaged_
                  << " numbered datagrams changed: " << damage_report_;
}

// True only when the whole datagram was accepted; it leaves from this socket, so replies come back
// to port_.
bool UdpApp::send(std::uint16_t to_port, std::span<const std::uint8_t> datagram) {
  const sockaddr_in to = loopback(to_port);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

void UdpApp::send_chunked(std::uint16_t to_port, std::span<const std::uint8_t> message,
                          std::uint16_t msg_id, std::chrono::microseconds gap) {
  const std::uint32_t crc = crc_of(message);
  // At least two chunks, so even a short or empty message never takes the receiver's count-1 path.
  // 130000 bytes: (130000 + 64987) / 64988 = 3 chunks.
  const std::size_t count =
      std::max<std::size_t>(2, (message.size() + CHUNK_PAYLOAD - 1) / CHUNK_PAYLOAD);
  for (std::size_t i = 0; i < count; ++i) {
    // Clamped so the trailing chunks of a short message are empty instead of out of range.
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
  // Series made whole, by id, with their CRC: a chunk of one of them is a repeat.
  std::map<std::uint16_t, std::uint32_t> whole_series;
  // Larger than any IPv4 UDP payload, so no datagram is cut short.
  Bytes buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and errors both loop back to check stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    iovec io{buffer.data(), buffer.size()};
    // Room for exactly one timestamp and one drop counter.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) continue;
    const auto arrived = std::chrono::steady_clock::now();
    // SCM_TIMESTAMPNS is on the realtime clock, so the wait is taken against realtime now, then
    // subtracted from the steady arrival to place queued on the steady clock.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Read's order is queued, read, socket_drops, seq; without a timestamp, queued stays at
    // arrival.
    Read read{arrived, arrived, 0, -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(&read.socket_drops, CMSG_DATA(c), sizeof read.socket_drops);
        continue;
      }
      if (c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      const std::int64_t waited =
          (now.tv_sec - at.tv_sec) * 1'000'000'000LL + (now.tv_nsec - at.tv_nsec);
      // Clamped at zero in case the realtime clock stepped backwards.
      read.queued = arrived - std::chrono::nanoseconds(std::max<std::int64_t>(0, waited));
      std::int64_t longest = longest_wait_ns_.load();
      // compare_exchange_weak reloads `longest` on failure; the loop ends once a larger value is
      // stored, by this thread or another.
      while (waited > longest && !longest_wait_ns_.compare_exchange_weak(longest, waited)) {
      }
    }
    const Bytes d(buffer.begin(), buffer.begin() + n);
    // Each delivered message carries the queue time and drop count of this, its last datagram.
    const auto keep = [&](Received r) {
      r.queued = read.queued;
      r.socket_drops = read.socket_drops;
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(r));
    };
    read.size = static_cast<std::uint32_t>(n);
    // 0x5502 is read little-endian, so a chunk datagram's first byte is 0x02.
    if (d.size() < HEADER || u16(d.data()) != 0x5502) {
      read.seq = seq_of(d);
      // A numbered datagram, or one whose first byte alone was changed.
      if (read.seq >= 0) {
        read.intact = numbered_intact(d);
      } else if (d.size() >= CHECKED_FROM && intact_as_numbered(d, 'Q')) {
        read.intact = false;
        read.seq = u32(&d[1]);
      }
      {
        std::lock_guard lock(mutex_);
        reads_.push_back(read);
        // Every damaged datagram is counted, but only the first five are described.
        if (!read.intact && damaged_++ < 5) {
          // Rebuilt at the received size, so `sent` has as many bytes as d and the scan stays in
          // range.
          const Bytes sent = numbered_datagram(static_cast<std::uint32_t>(read.seq), d.size());
          std::size_t at = 0;
          while (at < d.size() && d[at] == sent[at]) ++at;
          damage_report_ += fmt::format(
              "{}{} ({} bytes, first changed at byte {}: {:#04x}, "
              "sent {:#04x})",
              damage_report_.empty() ? "" : "; ", read.seq, d.size(), at, at < d.size() ? d[at] : 0,
              at < d.size() ? sent[at] : 0);
        }
      }
      // Anything not a chunk is delivered as received, with crc_ok left true.
      keep({d, true, arrived, arrived});
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(read);
    }
    const std::uint16_t id = u16(&d[2]);
    const std::uint16_t index = u16(&d[4]);
    const std::uint16_t count = u16(&d[6]);
    const std::uint32_t crc = u32(&d[8]);
    const Bytes payload(d.begin() + HEADER, d.end());
    // A single-datagram message is checked alone and never enters a series.
    if (count == 1) {
      keep({payload, crc_of(payload) == crc, arrived, arrived});
      continue;
    }
    // A repeat needs the same id and CRC as a finished series with none open under that id. A new
    // message reusing the id with another CRC starts afresh.
    if (const auto done = whole_series.find(id);
        done != whole_series.end() && done->second == crc && !series.contains(id)) {
      std::lock_guard lock(mutex_);
      ++repeated_chunks_;
      continue;
    }
    Series& s = series[id];
    if (s.chunks.empty()) s.began = arrived;
    // Count and CRC are taken from the latest chunk of the series.
    s.count = count;
    s.crc = crc;
    // A duplicate index keeps the first payload and is counted as a repeat.
    if (!s.chunks.emplace(index, payload).second) {
      std::lock_guard lock(mutex_);
      ++repeated_chunks_;
    }
    {
      std::lock_guard lock(mutex_);
      open_series_ = series.size();
    }
    // Complete once the number of distinct indices reaches the count.
    if (s.chunks.size() < count) continue;
    Received whole;
    for (auto& [i, chunk] : s.chunks)
      whole.message.insert(whole.message.end(), chunk.begin(), chunk.end());
    whole.crc_ok = crc_of(whole.message) == s.crc;
    whole.arrived = arrived;
    whole.began = s.began;
    // Remembered so that late copies of its chunks count as repeats.
    whole_series[id] = s.crc;
    series.erase(id);
    {
      std::lock_guard lock(mutex_);
      open_series_ = series.size();
    }
    keep(std::move(whole));
  }
}

std::vector<Received> UdpApp::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Read> UdpApp::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t UdpApp::repeated_chunks() const {
  std::lock_guard lock(mutex_);
  return repeated_chunks_;
}

std::size_t UdpApp::open_series() const {
  std::lock_guard lock(mutex_);
  return open_series_;
}

std::size_t UdpApp::capacity(std::size_t size) const {
  // A separate mutex, so a slow probe never holds up the reader's mutex_. Results are cached per
  // size.
  std::lock_guard lock(capacity_mutex_);
  if (const auto known = capacities_.find(size); known != capacities_.end()) return known->second;
  // A socket like this one, filled without a reader until the system drops.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const Bytes d(size, 'c');
  // Example: a 212992-byte buffer and size 64 give 4*212992/65 + 16 = 13123, capped at 4096; size
  // 60000 gives 14 + 16 = 30.
  const std::size_t offered = std::min<std::size_t>(4096, 4 * buffer_bytes_ / (size + 1) + 16);
  for (std::size_t k = 0; k < offered; ++k)
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::size_t held = 0;
  Bytes sink(65536);
  while (::recv(probe, sink.data(), sink.size(), MSG_DONTWAIT) >= 0) ++held;
  ::close(probe);
  capacities_[size] = held;
  return held;
}

std::chrono::microseconds UdpApp::longest_wait() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::nanoseconds(longest_wait_ns_.load()));
}

std::string UdpApp::drop_report() const {
  // Zero when /proc/net/udp shows no such socket.
  const auto drops = udp_drops(port_).value_or(0);
  return fmt::format(
      "the application's socket ({} bytes) dropped {}; its reader left a datagram "
      "waiting for up to {:.1f} ms",
      buffer_bytes_, drops, static_cast<double>(longest_wait().count()) / 1000);
}

std::size_t UdpApp::damaged() const {
  std::lock_guard lock(mutex_);
  return damaged_;
}

std::string UdpApp::damage_report() const {
  std::lock_guard lock(mutex_);
  return damage_report_;
}

std::size_t UdpApp::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// Polls every 5 ms; false once the deadline passes first.
bool UdpApp::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// The fields of the line of /proc/net/udp for the socket bound to 127.0.0.1:port: slot, local
// address and port in hex, remote, state, "tx_queue:rx_queue", ..., and the drop count last.
std::optional<std::vector<std::string>> udp_socket_line(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  // Skips the column header line.
  std::getline(table, line);
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> out;
    for (std::string field; fields >> field;) out.push_back(field);
    if (out.size() > 4 && out[1] == local) return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> udp_drops(std::uint16_t port) {
  const auto line = udp_socket_line(port);
  if (!line) return std::nullopt;
  // The drop count is the last field, in decimal.
  return std::stoull(line->back());
}

std::optional<std::uint64_t> udp_queued(std::uint16_t port) {
  const auto line = udp_socket_line(port);
  if (!line) return std::nullopt;
  const std::string& queues = (*line)[4];
  // Field 4 is "tx_queue:rx_queue" in hex; the part after the colon is the receive queue.
  return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
}

Bytes plain_datagram(std::size_t size, std::uint32_t seed) {
  // Seeded, so the same seed always gives the same bytes.
  std::mt19937 gen(seed);
  Bytes d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(gen());
  // A first byte of 0x02 could start the chunk magic, so it becomes 0x03.
  if (!d.empty() && d[0] == 0x02) d[0] = 0x03;
  return d;
}

Bytes numbered_datagram(std::uint32_t seq, std::size_t size) {
  // Sizes below 5 still yield the 5 bytes of 'Q' and the number.
  Bytes d{'Q'};
  put32(d, seq);
  // Placeholder; numbered_crc skips bytes 5..8, so its value does not enter the CRC.
  if (size >= CHECKED_FROM) put32(d, 0);
  Filler filler(seq);
  while (d.size() < size) d.push_back(filler.next());
  if (size >= CHECKED_FROM) {
    const std::uint32_t crc = numbered_crc(d, 'Q');
    for (int i = 0; i < 4; ++i) d[NUMBER_END + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return d;
}

bool numbered_intact(std::span<const std::uint8_t> datagram) {
  // Checks for emptiness before reading byte 0.
  return !datagram.empty() && intact_as_numbered(datagram, datagram[0]);
}

std::int64_t seq_of(const Bytes& datagram) {
  // Looks only at the length and the 'Q', not at integrity.
  if (datagram.size() < 5 || datagram[0] != 'Q') return -1;
  return u32(&datagram[1]);
}

}  // namespace quorvel_e2e
