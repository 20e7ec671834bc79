#pragma once
// Streams of numbered datagrams between the applications of a gateway pair, and the checks of
// what arrived, for the end-to-end tests of restarts and outages.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
// What a receiver killed while a stream of plain datagrams runs may hand on again after its
// restart, as the README promises: what its receive queue held at its last completed save and
// what the killed turn handed on before its acknowledgement left, at most one receive window,
// and only numbers that it handed on just before the kill.
inline constexpr std::size_t RECEIVE_WINDOW = 512;

// A large message's chunk datagrams, and how many of them the line carries a second.
inline constexpr std::size_t CHUNK_DATAGRAM = 65000;
inline constexpr double CHUNKS_PER_S_AT_LINE = LINE_100_BYTES_PER_S / CHUNK_DATAGRAM;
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
  for (const auto& r : app.reads())
    if (r.seq >= from && r.seq < to) out.push_back({r.seq, r.read});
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

// Whether datagrams that an application's own socket dropped at one place of its reads were
// the harness's loss: there, its reader was late and a thread on the path was kept from the
// processors (after which the gateways hand on at once what came meanwhile), together for at
// least half the time the socket's buffer takes to fill at the pace the gateway may hand them on. A
// gateway that hands on faster than that fills it while all are on time: its loss.
class SocketDrops {
 public:
  // `per_second` datagrams of `size` bytes at most; `stalls` watches the gateways, or is null.
  SocketDrops(const UdpApp& app, double per_second, std::size_t size,
              const StallWatch* stalls = nullptr)
      : app_(app), stalls_(stalls) {
    threshold_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(app.capacity(size)) / per_second / 2));
  }

  struct Verdict {
    bool excused = false;
    std::string why;
  };
  // `missing` datagrams that would have come between reads[before] and reads[after] (before
  // -1: at the start; after reads.size(): after the last), `total` the socket's drops now.
  Verdict judge(const std::vector<Read>& reads, std::ptrdiff_t before, std::size_t after,
                std::size_t missing, std::uint64_t total) const {
    const auto drops_at = [&](std::size_t k) {
      return k < reads.size() ? std::uint64_t{reads[k].socket_drops} : total;
    };
    const std::uint64_t dropped =
        drops_at(after) - (before >= 0 ? drops_at(static_cast<std::size_t>(before)) : 0);
    const auto from = before >= 0
                          ? reads[static_cast<std::size_t>(before)].queued
                          : (after < reads.size() ? reads[after].queued - 1s : Steady::now() - 1s);
    const auto to = after < reads.size() ? reads[after].queued : Steady::now();
    // The reader's lateness there: the longest wait of a datagram that was still in the
    // socket once the drops could begin.
    std::chrono::nanoseconds late{};
    for (std::size_t j = 0; j < reads.size() && j <= after; ++j)
      if (reads[j].read >= from) late = std::max(late, reads[j].waited());
    // The threads on the path (the reader's and the sender's included) wait one after another.
    const auto stalled =
        stalls_ ? stalls_->longest_stall(from - threshold_, to) : std::chrono::milliseconds{};
    Verdict v;
    // What the socket holds at worst is what came while its reader was late and what a
    // gateway kept from the processors handed on at once when it ran again.
    v.excused = dropped >= missing && late + stalled >= threshold_;
    v.why = fmt::format(
        "{} missing where the application's socket ({} bytes) dropped {}; its reader was up to "
        "{:.1f} ms late there, the threads on its path waited for a processor, one after another, "
        "for "
        "up to {} ms, "
        "{:.1f} ms would fill half the socket",
        missing, app_.buffer_bytes(), dropped, ms(late), stalled.count(), ms(threshold_));
    return v;
  }

 private:
  static double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }
  const UdpApp& app_;
  const StallWatch* stalls_;
  std::chrono::nanoseconds threshold_{};
};

// Every place where an application's socket dropped datagrams, judged: a message that never
// came is the harness's loss only when each of them is excused.
struct JudgedDrops {
  std::size_t places = 0;
  std::size_t excused = 0;
  std::string why;
  bool any() const { return places > 0; }
  bool all_excused() const { return places > 0 && excused == places; }
};

// Those from its `first` read on.
inline JudgedDrops judge_socket_drops(const UdpApp& app, const SocketDrops& judge,
                                      std::size_t first = 0) {
  const auto reads = app.reads();
  const std::uint64_t total = udp_drops(app.port()).value_or(0);
  JudgedDrops out;
  for (std::size_t k = first; k <= reads.size(); ++k) {
    const std::uint64_t before = k > 0 ? reads[k - 1].socket_drops : 0;
    const std::uint64_t now = k < reads.size() ? reads[k].socket_drops : total;
    if (now <= before) continue;
    const auto v = judge.judge(reads, static_cast<std::ptrdiff_t>(k) - 1, k,
                               static_cast<std::size_t>(now - before), total);
    ++out.places;
    out.excused += v.excused ? 1 : 0;
    // Every place not excused, and the first few that were.
    if (v.excused && out.excused > 4) continue;
    out.why +=
        fmt::format("{}{}{}", out.why.empty() ? "" : "; ", v.excused ? "" : "NOT EXCUSED: ", v.why);
  }
  if (out.excused > 4) out.why += fmt::format("; {} places in all", out.places);
  return out;
}

// What may come again, and what may be missing, in a stream of numbered datagrams.
struct StreamRules {
  // The receiver's kills (at the restart): after each, datagrams may come again, at most
  // `repeats_per_kill` and only numbers among that many that last arrived before it. None: no
  // number may come twice.
  std::vector<Steady::time_point> kills;
  std::size_t repeats_per_kill = 0;
  // How a place where the application's own socket dropped is judged: the machine's fault there
  // spoils the try. Unset: as for a gateway that hands on at the line's pace.
  const SocketDrops* drops = nullptr;

  static StreamRules after_kills(std::vector<Steady::time_point> kills, std::size_t bound) {
    StreamRules r;
    r.kills = std::move(kills);
    r.repeats_per_kill = bound;
    return r;
  }
  static StreamRules less_socket_drops(const SocketDrops& drops) {
    StreamRules r;
    r.drops = &drops;
    return r;
  }
};

// Checks that no number of [from, to) came twice, except after a kill as `rules` allow.
inline void expect_repeats(const UdpApp& app, std::int64_t from, std::int64_t to,
                           const StreamRules& rules) {
  std::vector<int> times(static_cast<std::size_t>(to - from));
  // The kill each repeat follows, and the numbers that had arrived before each kill.
  std::size_t kill = 0;
  std::vector<std::int64_t> before;
  std::vector<std::size_t> marks;  // how many had arrived by each kill
  std::vector<std::size_t> repeats(rules.kills.size());
  std::size_t unexplained = 0;
  for (const Read& r : app.reads()) {
    if (r.seq < from || r.seq >= to) continue;
    for (; kill < rules.kills.size() && r.read >= rules.kills[kill]; ++kill)
      marks.push_back(before.size());
    const auto index = static_cast<std::size_t>(r.seq - from);
    if (times[index]++ == 0) {
      before.push_back(r.seq);
      continue;
    }
    if (kill == 0) {
      if (unexplained++ < 10) ADD_FAILURE() << r.seq << " came again with no kill before it";
      continue;
    }
    ++repeats[kill - 1];
    const auto end = before.begin() + static_cast<std::ptrdiff_t>(marks[kill - 1]);
    const auto bound = std::min(rules.repeats_per_kill, marks[kill - 1]);
    EXPECT_NE(std::find(end - static_cast<std::ptrdiff_t>(bound), end, r.seq), end)
        << r.seq << " came again after kill " << kill << ", but it was not among the last "
        << rules.repeats_per_kill << " before it";
    EXPECT_LE(times[index], 2) << r.seq << " came more than twice";
  }
  EXPECT_EQ(unexplained, 0u) << "datagrams that came again with no kill before them";
  for (std::size_t k = 0; k < repeats.size(); ++k) {
    std::printf("[ figures  ] kill %zu: %zu datagrams came again\n", k + 1, repeats[k]);
    EXPECT_LE(repeats[k], rules.repeats_per_kill) << "kill " << k + 1;
  }
}

// One try of a case that the machine may spoil. A try in which the harness measured that the
// machine, not the gateway, made a check fail (its own socket's drops while its reader or a
// gateway thread was kept waiting, a gateway thread's wait for a processor where a timing
// failed) measures nothing: it is void. The checks that run while a try is under way find it
// through current().
class Attempt {
 public:
  Attempt() : outer_(current_) { current_ = this; }
  ~Attempt() { current_ = outer_; }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  void spoil(const std::string& why) {
    std::printf("[ harness  ] spoiled: %s\n", why.c_str());
    why_ += (why_.empty() ? "" : "; ") + why;
  }
  bool spoiled() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  static Attempt* current() { return current_; }

 private:
  inline static thread_local Attempt* current_ = nullptr;
  Attempt* outer_;
  std::string why_;
};

// A check that the machine spoiled: the running try is void, and with none running, the case's
// only try fails.
inline void spoiled(const std::string& why) {
  if (Attempt* attempt = Attempt::current()) {
    attempt->spoil(why);
  } else {
    ADD_FAILURE() << "the machine spoiled the case's only try: " << why;
  }
}

inline constexpr int CLEAN_TRIES = 3;

// Runs `once(attempt)` until a try is clean, at most `tries` times: a try that failed is the
// verdict, and a case whose every try was void fails.
template <class Once>
void until_clean(Once once, int tries = CLEAN_TRIES) {
  std::string whys;
  for (int k = 1; k <= tries; ++k) {
    Attempt attempt;
    once(attempt);
    if (::testing::Test::HasFailure() || !attempt.spoiled()) {
      if (k > 1) std::printf("[ figures  ] clean in try %d of %d\n", k, tries);
      return;
    }
    std::printf("[ harness  ] try %d of %d void\n", k, tries);
    whys += fmt::format("{}try {}: {:.600}", whys.empty() ? "" : "; ", k, attempt.why());
  }
  ADD_FAILURE() << "no try of " << tries << " was clean: " << whys;
}

// The numbers of [from, to) that arrived with bytes other than those sent for them.
inline void expect_intact(const UdpApp& app, std::int64_t from, std::int64_t to) {
  std::size_t changed = 0;
  for (const Read& r : app.reads()) {
    if (r.seq < from || r.seq >= to || r.intact) continue;
    if (changed++ < 10) ADD_FAILURE() << r.seq << " arrived changed (" << r.size << " bytes)";
  }
  EXPECT_EQ(changed, 0u) << "datagrams of [" << from << ", " << to
                         << ") that arrived changed: " << app.damage_report();
}

// Waits until every number of [from, to) has arrived (or the application's socket dropped what
// is missing), then checks that they came whole, in order, every one of them, and each once,
// except where `rules` allow. A number missing where the application's own socket dropped it
// while the machine was to blame spoils the try (judged by `rules.drops`, or else as for a
// gateway that hands on at the line's pace); any other is the gateway's loss. The arrivals come
// back, repeats included.
inline std::vector<Arrival> expect_stream(const UdpApp& app, std::int64_t from, std::int64_t to,
                                          const StreamRules& rules = {}) {
  const auto count = static_cast<std::size_t>(to - from);
  const auto socket_drops = [&] {
    return static_cast<std::size_t>(udp_drops(app.port()).value_or(0));
  };
  const bool all = wait_until(
      [&] {
        const std::size_t got = distinct(app, from, to);
        return got == count || got + socket_drops() >= count;
      },
      DELIVERY);
  const auto reads = app.reads();
  const std::uint64_t total = udp_drops(app.port()).value_or(0);
  std::optional<SocketDrops> line_pace;
  if (rules.drops == nullptr) {
    std::size_t size = 64;
    for (const Read& r : reads)
      if (r.seq >= from && r.seq < to) {
        size = r.size;
        break;
      }
    line_pace.emplace(app, LINE_100_BYTES_PER_S / static_cast<double>(size), size, app.stalls());
  }
  const SocketDrops& judge = rules.drops != nullptr ? *rules.drops : *line_pace;
  std::vector<int> times(count);
  std::int64_t next = from;
  std::ptrdiff_t previous = -1;  // the last read of the stream's numbers
  std::size_t harness_losses = 0;
  std::string spoilt;
  const auto gap = [&](std::size_t after, std::int64_t upto) {
    const auto missing = static_cast<std::size_t>(upto - next);
    const auto verdict = judge.judge(reads, previous, after, missing, total);
    if (verdict.excused) {
      harness_losses += missing;
      if (spoilt.size() < 600)
        spoilt +=
            fmt::format("{}{} to {}: {}", spoilt.empty() ? "" : "; ", next, upto - 1, verdict.why);
    } else {
      ADD_FAILURE() << "missing " << next << " to " << upto - 1 << " of [" << from << ", " << to
                    << "): " << verdict.why;
    }
  };
  for (std::size_t k = 0; k < reads.size(); ++k) {
    const Read& r = reads[k];
    if (r.seq < from || r.seq >= to) continue;
    if (times[static_cast<std::size_t>(r.seq - from)]++ > 0) continue;  // expect_repeats'
    if (r.seq < next) {
      ADD_FAILURE() << r.seq << " came after " << next - 1 << ": out of order";
    } else if (r.seq > next) {
      gap(k, r.seq);
      next = r.seq + 1;
    } else {
      next = r.seq + 1;
    }
    previous = static_cast<std::ptrdiff_t>(k);
  }
  if (next < to) gap(reads.size(), to);
  if (!all) std::printf("[ harness  ] %zu of %zu came\n", distinct(app, from, to), count);
  expect_intact(app, from, to);
  expect_repeats(app, from, to, rules);
  if (harness_losses > 0)
    spoiled(fmt::format("{} of {} lost at the application's own socket: {}", harness_losses, count,
                        spoilt));
  return arrivals(app, from, to);
}

// Read once the gateways have stopped: a chunk that came after its message was whole opens a
// series that never completes.
inline void expect_no_chunk_came_again(GatewayPair& pair) {
  for (const Side* side : {&pair.a(), &pair.b()})
    EXPECT_EQ(side->app->open_series(), 0u) << "side " << side->role << ": a chunk came again";
}

}  // namespace quorvel_e2e
