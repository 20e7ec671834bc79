#pragma once
// Senders for the overload cases: a flood offered on a fixed schedule whatever arrives, and a
// stream that keeps a window of datagrams under way, which runs at about what the pair carries.
#include <atomic>
#include <chrono>
#include <thread>

#include "udp_app.hpp"

namespace quorvel_e2e {

// One datagram, sent again and again from a thread of its own whenever `may_send(sent)` allows,
// until stopped.
class SendingThread {
 public:
  template <typename MaySend>
  SendingThread(UdpApp& from, std::uint16_t port, Bytes datagram, MaySend may_send,
                std::chrono::microseconds pause) {
    thread_ = std::thread([this, &from, port, datagram = std::move(datagram), may_send, pause] {
      while (!stop_) {
        if (!may_send(sent_.load())) {
          std::this_thread::sleep_for(pause);
          continue;
        }
        from.send(port, datagram);
        ++sent_;
      }
    });
  }
  ~SendingThread() { stop(); }
  SendingThread(const SendingThread&) = delete;
  SendingThread& operator=(const SendingThread&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Datagrams of `size` bytes offered at `mbps` until stopped.
class Flood : public SendingThread {
 public:
  Flood(UdpApp& from, std::uint16_t port, std::size_t size, int mbps)
      : SendingThread(
            from, port, plain_datagram(size, 9),
            [per_second = mbps * 1e6 / 8 / static_cast<double>(size),
             start = std::chrono::steady_clock::now()](std::size_t sent) {
              const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
              return sent < static_cast<std::size_t>(since.count() * per_second);
            },
            std::chrono::microseconds(200)) {}
};

// Datagrams of `size` bytes from `from` to `to`'s application through the pair, never more than
// `window` of them sent and not yet received, until stopped.
class WindowedStream : public SendingThread {
 public:
  WindowedStream(UdpApp& from, std::uint16_t port, const UdpApp& to, std::size_t size,
                 std::size_t window)
      : SendingThread(
            from, port, plain_datagram(size, 10),
            [&to, window, base = to.count()](std::size_t sent) {
              return sent < to.count() - base + window;
            },
            std::chrono::microseconds(50)) {}
};

}  // namespace quorvel_e2e
