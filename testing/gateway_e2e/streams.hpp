#pragma once
// Streams of numbered datagrams between the applications of a gateway pair, and the checks of
// what arrived, for the end-to-end tests of restarts and outages.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_pair.hpp"

namespace quorvel_e2e {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

inline constexpr auto STARTUP = 30s;
inline constexpr auto DELIVERY = 60s;
// The time bounds below hold for a release build; sanitizers slow the programs several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int SLOWDOWN = 3;
#else
inline constexpr int SLOWDOWN = 1;
#endif
// What a 100 Mbit/s cable carries at most, the pace a gateway hands a large message on at.
inline constexpr double LINE_100_BYTES_PER_S = 100e6 / 8;
inline const std::string RUNNING = "Gateway running: UDP :";
inline const std::string CONNECTED = "Quorvel connected";
inline const std::string DISCONNECTED = "Link disconnected";

inline void stop(Process& p) {
  p.signal(SIGINT);
  const auto status = p.wait_for(20s);
  ASSERT_TRUE(status.has_value()) << p.err();
  EXPECT_EQ(*status, 0) << p.err();
}

inline void start_both(GatewayPair& pair, std::unique_ptr<Process>& a, std::unique_ptr<Process>& b,
                       const std::vector<std::string>& args = {},
                       const std::vector<std::string>& env = {}) {
  a = pair.start(pair.a(), args, env);
  b = pair.start(pair.b(), args, env);
  ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
}

template <class Done>
inline bool wait_until(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  while (!done()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline double seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Numbered datagrams from one application at a fixed rate, from its own thread; each one's
// sending time is kept. A sender that falls behind its schedule catches up at once.
class Stream {
 public:
  Stream(UdpApp& from, std::uint16_t port, int per_second, std::size_t size,
         std::uint32_t first = 0)
      : first_(first) {
    thread_ = std::thread([this, &from, port, per_second, size] {
      const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second);
      const auto start = Steady::now();
      for (std::uint32_t k = 0; !stop_; ++k) {
        std::this_thread::sleep_until(start + k * period);
        const auto at = Steady::now();
        from.send(port, numbered_datagram(first_ + k, size));
        std::lock_guard lock(mu_);
        sent_at_.push_back(at);
      }
    });
  }
  ~Stream() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t sent() const {
    std::lock_guard lock(mu_);
    return static_cast<std::uint32_t>(sent_at_.size());
  }
  Steady::time_point sent_at(std::uint32_t seq) const {
    std::lock_guard lock(mu_);
    return sent_at_.at(seq - first_);
  }

 private:
  std::uint32_t first_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Steady::time_point> sent_at_;
  std::thread thread_;
};

struct Arrival {
  std::int64_t seq;
  Steady::time_point at;
};

// The application's numbered datagrams of [from, to), in arrival order.
inline std::vector<Arrival> arrivals(const UdpApp& app, std::int64_t from, std::int64_t to) {
  std::vector<Arrival> out;
  for (const auto& r : app.received()) {
    const auto s = seq_of(r.message);
    if (s >= from && s < to) out.push_back({s, r.arrived});
  }
  return out;
}

// How many numbers of [from, to) have arrived at least once.
inline std::size_t distinct(const UdpApp& app, std::int64_t from, std::int64_t to) {
  std::vector<bool> seen(static_cast<std::size_t>(to - from));
  std::size_t n = 0;
  for (const auto& a : arrivals(app, from, to)) {
    if (!seen[static_cast<std::size_t>(a.seq - from)]) ++n;
    seen[static_cast<std::size_t>(a.seq - from)] = true;
  }
  return n;
}

// Waits until every number of [from, to) has arrived, then checks that, repeats left out, they
// came in order. The arrivals come back, repeats included.
inline std::vector<Arrival> expect_all_in_order(const UdpApp& app, std::int64_t from,
                                                std::int64_t to) {
  const auto count = static_cast<std::size_t>(to - from);
  EXPECT_TRUE(wait_until([&] { return distinct(app, from, to) == count; }, DELIVERY))
      << distinct(app, from, to) << " of " << count;
  const auto got = arrivals(app, from, to);
  std::int64_t next = from;
  for (const auto& a : got) {
    if (a.seq < next) continue;  // a repeat
    EXPECT_EQ(a.seq, next) << "out of order or missing";
    next = a.seq + 1;
  }
  EXPECT_EQ(next, to);
  return got;
}

// As expect_all_in_order, but numbers that the application's own socket dropped (as the system
// counted them) may be missing: the harness's loss, told as such. What arrived is in order.
inline void expect_in_order_less_socket_drops(const UdpApp& app, std::int64_t from,
                                              std::int64_t to) {
  const auto count = static_cast<std::size_t>(to - from);
  const auto drops = [&] { return static_cast<std::size_t>(udp_drops(app.port()).value_or(0)); };
  EXPECT_TRUE(wait_until([&] { return distinct(app, from, to) + drops() >= count; }, DELIVERY))
      << distinct(app, from, to) << " of " << count << "; " << app.drop_report();
  if (drops() == 0) {
    expect_all_in_order(app, from, to);
    return;
  }
  std::printf("[ harness  ] %s\n", app.drop_report().c_str());
  EXPECT_LE(count - distinct(app, from, to), drops()) << "more missing than the socket dropped";
  std::int64_t last = from - 1;
  for (const auto& a : arrivals(app, from, to)) {
    if (a.seq <= last) continue;  // a repeat
    EXPECT_LE(static_cast<std::size_t>(a.seq - last - 1), drops()) << "missing before " << a.seq;
    last = a.seq;
  }
}

}  // namespace quorvel_e2e
