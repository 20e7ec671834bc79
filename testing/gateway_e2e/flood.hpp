#pragma once
// Senders for the overload cases: a flood offered on a fixed schedule whatever arrives, and a
// stream that keeps a window of datagrams under way, which runs at about what the pair carries.
#include <atomic>
#include <chrono>
#include <thread>

#include "udp_app.hpp"

namespace quorvel_e2e {

// Datagrams of `size` bytes offered at `mbps` from a thread of its own until stopped.
class Flood {
 public:
  Flood(UdpApp& from, std::uint16_t port, std::size_t size, int mbps) {
    thread_ = std::thread([this, &from, port, size, mbps] {
      const Bytes datagram = plain_datagram(size, 9);
      const double per_second = mbps * 1e6 / 8 / static_cast<double>(size);
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
        if (sent_ >= static_cast<std::size_t>(since.count() * per_second)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        from.send(port, datagram);
        ++sent_;
      }
    });
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Datagrams of `size` bytes from `from` to `to`'s application through the pair, never more than
// `window` of them sent and not yet received, until stopped.
class WindowedStream {
 public:
  WindowedStream(UdpApp& from, std::uint16_t port, const UdpApp& to, std::size_t size,
                 std::size_t window) {
    thread_ = std::thread([this, &from, port, &to, size, window] {
      const Bytes datagram = plain_datagram(size, 10);
      const std::size_t base = to.count();
      while (!stop_) {
        if (sent_ >= to.count() - base + window) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        from.send(port, datagram);
        ++sent_;
      }
    });
  }
  ~WindowedStream() { stop(); }
  WindowedStream(const WindowedStream&) = delete;
  WindowedStream& operator=(const WindowedStream&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace quorvel_e2e
