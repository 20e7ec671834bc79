#pragma once
// Senders for the overload cases: a flood offered on a fixed schedule whatever arrives, and a
// stream that keeps a window of datagrams under way, which runs at about what the pair carries.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "udp_app.hpp"

namespace quorvel_e2e {

// Numbered datagrams of `size` bytes, made once, which the receiving application checks byte for
// byte as it reads them.
inline std::vector<Bytes> numbered_set(std::size_t size) {
  std::vector<Bytes> out;
  for (std::uint32_t k = 0; k < 1024; ++k) out.push_back(numbered_datagram(k, size));
  return out;
}

// Datagrams sent in turn, again and again, from a thread of its own whenever `may_send(sent)`
// allows, until stopped.
class SendingThread {
 public:
  template <typename MaySend>
  SendingThread(UdpApp& from, std::uint16_t port, std::vector<Bytes> datagrams, MaySend may_send,
                std::chrono::microseconds pause) {
    thread_ = std::thread([this, &from, port, datagrams = std::move(datagrams), may_send, pause] {
      while (!stop_) {
        if (!may_send(sent_.load())) {
          std::this_thread::sleep_for(pause);
          continue;
        }
        from.send(port, datagrams[sent_ % datagrams.size()]);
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
            from, port, numbered_set(size),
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
            from, port, numbered_set(size),
            [&to, window, base = to.count()](std::size_t sent) {
              return sent < to.count() - base + window;
            },
            std::chrono::microseconds(50)) {}
};

}  // namespace quorvel_e2e
