// The gateway loop's failure paths: run_connection runs on a thread of its own over the
// simulated adapter "a", while the test drives the peer's link manager on adapter "b" and plays
// the local application.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_api/chunk.hpp"
#include "quorvel_api/gateway.hpp"
#include "quorvel_api/message.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_testing/free_port.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

using quorvel_platform::OsError;
using quorvel_platform::UdpSocket;
using quorvel_testing::LogCapture;
using Steady = std::chrono::steady_clock;

constexpr auto PATIENCE = 30s;  // a loaded machine is slow, never this slow

// 'N', the number little-endian, then filler.
Bytes numbered(std::uint32_t n, std::size_t len = 100) {
  Bytes b(len, static_cast<std::uint8_t>(n));
  b[0] = 'N';
  for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

Bytes random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  b[0] = 0x07;  // never the chunk magic
  return b;
}

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds timeout = PATIENCE) {
  const auto deadline = Steady::now() + timeout;
  while (!done()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The snapshot files on disk, every step passed on; the doubles below change a step or two.
class DiskFiles : public quorvel_transport::SnapshotFiles {
 public:
  bool present(const std::filesystem::path& p) override { return disk().present(p); }
  std::expected<std::unique_ptr<quorvel_json::Input>, std::string> open(
      const std::filesystem::path& p) override {
    return disk().open(p);
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& p) override {
    return disk().create(p);
  }
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override {
    return disk().rename(from, to);
  }
  std::expected<void, std::string> remove_if_exists(const std::filesystem::path& p) override {
    return disk().remove_if_exists(p);
  }
  std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) override {
    return disk().sync_folder(folder);
  }

 protected:
  static quorvel_transport::SnapshotFiles& disk() { return quorvel_transport::disk_files(); }
};

// Saves fail on request, each request once.
class FlakyFiles : public DiskFiles {
 public:
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& p) override {
    if (failures_owed > 0) {
      --failures_owed;
      ++failed;
      return std::unexpected(std::string("disk full"));
    }
    ++created;
    if (on_create) on_create();
    return disk().create(p);
  }

  std::atomic<int> failures_owed{0};
  std::atomic<int> failed{0};
  std::atomic<int> created{0};
  std::function<void()> on_create;  // set before the loop starts
};

// Each flush of a file or of its folder first waits: a set time, as on a disk that other
// programs keep busy, or until the test lets it go.
class SlowSyncFiles : public DiskFiles {
 public:
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& p) override {
    auto file = disk().create(p);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<File>(*this, std::move(*file));
  }
  std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) override {
    wait();
    auto synced = disk().sync_folder(folder);
    ++folder_syncs;
    return synced;
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  std::chrono::milliseconds delay{0};
  std::atomic<int> folder_syncs{0};  // one per completed save

 private:
  class File final : public NewFile {
   public:
    File(SlowSyncFiles& files, std::unique_ptr<NewFile> inner)
        : files_(files), inner_(std::move(inner)) {}
    std::expected<void, std::string> write(std::span<const char> bytes) override {
      return inner_->write(bytes);
    }
    std::expected<void, std::string> flush_to_disk() override {
      files_.wait();
      return inner_->flush_to_disk();
    }
    std::expected<void, std::string> close() override { return inner_->close(); }

   private:
    SlowSyncFiles& files_;
    std::unique_ptr<NewFile> inner_;
  };

  void wait() {
    std::this_thread::sleep_for(delay);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Every datagram the loop hands to the application, and the one attempt to refuse.
class Deliveries {
 public:
  struct Attempt {
    Bytes datagram;
    bool refused;
  };
  static inline const OsError REFUSED{111, "Connection refused"};

  Forwarder forwarder() {
    return [this](std::uint16_t, ByteView datagram) -> std::expected<std::size_t, OsError> {
      Bytes copy(datagram.begin(), datagram.end());
      bool refuse = false;
      {
        std::lock_guard lock(mu_);
        refuse = attempts_.size() + 1 == refuse_at_;
        attempts_.push_back({copy, refuse});
      }
      if (on_forward) on_forward(copy);
      if (refuse) return std::unexpected(REFUSED);
      return datagram.size();
    };
  }
  // The n-th attempt from now on (counted from 1 over the whole run) is refused.
  void refuse_attempt(std::size_t n) {
    std::lock_guard lock(mu_);
    refuse_at_ = n;
  }
  std::vector<Attempt> attempts_copy() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

  std::function<void(const Bytes&)> on_forward;  // set before the loop starts

 private:
  mutable std::mutex mu_;
  std::vector<Attempt> attempts_;
  std::size_t refuse_at_ = 0;
};

class GatewayLoop : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152"));
    add(adapter("b", "ax88772c"));
    ASSERT_TRUE(sim.connect("a", "b", {.rate_bps = 0}));
  }
  void TearDown() override {
    running->store(false);
    slow_files.release();
    if (gateway.joinable()) gateway.join();  // before the seams below go
    peer.reset();
    ::unsetenv("QUORVEL_STATS_INTERVAL_MS");
    SimTest::TearDown();
  }

  // The loop under test as the initiator on adapter "a", the peer as the responder on "b":
  // one connection, or with `restarts` the whole run, which keeps what it accepted across them.
  void start(bool persist, ConnectionSeams seams, bool restarts = false) {
    config.role = "a";
    config.bus = 1;
    config.address = 2;
    config.local_port = quorvel_testing::free_udp_port();
    config.remote_port = quorvel_testing::free_udp_port();
    config.log_dir = dir.path().string();
    config.no_persist = !persist;
    config.session_path = snapshot_path.string();
    seams_ = std::move(seams);
    peer.emplace(open_or_fail(side("b"), peer_clock));
    peer->policy.auto_reconnect = false;
    gateway = std::thread([this, restarts] {
      result =
          restarts ? run_gateway(config, running, seams_) : run_connection(config, running, seams_);
      gateway_done = true;
    });
    ASSERT_TRUE(peer->connect(PATIENCE));
    ASSERT_TRUE(wait_for([&] { return log.contains("Gateway running: UDP :"); }));
  }

  // Polls the peer until `done` holds.
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds timeout = PATIENCE) {
    const auto deadline = Steady::now() + timeout;
    while (!done()) {
      if (Steady::now() >= deadline) return false;
      EXPECT_TRUE(peer->poll());
    }
    return true;
  }

  // The messages the peer has completed since the last call, each acknowledged at once.
  std::vector<Bytes> peer_messages() {
    std::vector<Bytes> out;
    for (;;) {
      auto taken = peer->take_message();
      if (!taken) {
        ADD_FAILURE() << to_string(taken.error());
        return out;
      }
      if (!*taken) return out;
      out.push_back(taken->value().get());
      peer->completed_message.reset();
    }
  }

  // Sends from the application's socket to the loop's local port.
  void app_send(ByteView datagram) {
    auto sent = app->send_to(config.local_port, datagram);
    ASSERT_TRUE(sent) << quorvel_platform::to_string(sent.error());
  }

  std::size_t records_with(const std::string& needle) const { return log.count(needle); }

  LogCapture log{spdlog::level::info};
  TempDir dir;
  std::filesystem::path snapshot_path = dir / "gateway_session_a.json";
  GatewayConfig config;
  // What a test lends the loop through its seams; they outlive it.
  FlakyFiles files;
  SlowSyncFiles slow_files;
  Deliveries deliveries;
  ConnectionSeams seams_;
  RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  std::thread gateway;
  std::atomic<bool> gateway_done{false};  // the thread has its result
  std::expected<void, ApiError> result;
  VirtualClock peer_clock;
  // Time stands still for the loop, apart from the test's jumps: its peer is never found
  // silent and nothing it sent is retransmitted unless the test moves the clock.
  VirtualClock gateway_clock{true};
  std::optional<LinkManager> peer;
  std::optional<UdpSocket> app = [] {
    auto s = UdpSocket::create();
    if (!s || !s->bind_loopback(0)) return std::optional<UdpSocket>{};
    return std::optional<UdpSocket>(std::move(*s));
  }();
};

// The number in the last report's "in_flight=": the payloads the peer has not acknowledged.
std::size_t last_in_flight(const LogCapture& log) {
  std::size_t n = 0;
  for (const auto& r : log.records()) {
    const auto at = r.text.find("in_flight=");
    if (r.text.starts_with("[STATS+] ") && at != std::string::npos)
      n = std::stoul(r.text.substr(at + 10));
  }
  return n;
}

// The number in "in_flight=" of the first report after the first record that holds `after`:
// what the window held once the turn of that record had sent. A report before it may precede
// the turn's send.
std::optional<std::size_t> in_flight_after(const LogCapture& log, const std::string& after) {
  bool seen = false;
  for (const auto& r : log.records()) {
    seen = seen || r.text.find(after) != std::string::npos;
    const auto at = r.text.find("in_flight=");
    if (seen && r.text.starts_with("[STATS+] ") && at != std::string::npos)
      return std::stoul(r.text.substr(at + 10));
  }
  return std::nullopt;
}

// What the lines of a repeated failure (those containing `needle`) count: one for a plain line,
// else the number it gives in its last parentheses.
std::size_t counted_in(const LogCapture& log, const std::string& needle) {
  std::size_t total = 0;
  for (const auto& r : log.records()) {
    if (r.text.find(needle) == std::string::npos) continue;
    const auto open = r.text.rfind(" (");
    total += r.text.ends_with(" since the last line)") ? std::stoul(r.text.substr(open + 2)) : 1;
  }
  return total;
}

// Holds the loop at a turn's end, in its report, while armed: a test can then act between two
// turns. The loop logs nothing else meanwhile, and nor may the test.
class TurnGate : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  TurnGate() { quorvel_platform::log::sinks()->add_sink(self_); }
  ~TurnGate() override {
    open();
    quorvel_platform::log::sinks()->remove_sink(self_);
  }
  // The loop stops at its next report; true once it stands there.
  bool hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    return cv_.wait_for(lock, PATIENCE, [&] { return waiting_; });
  }
  // Lets one turn go; true once the loop stands at the next report.
  bool step() {
    std::unique_lock lock(mu_);
    const auto arrived = arrivals_;
    waiting_ = false;
    cv_.notify_all();
    return cv_.wait_for(lock, PATIENCE, [&] { return arrivals_ > arrived && waiting_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    held_ = waiting_ = false;
    cv_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!std::string_view(msg.payload.data(), msg.payload.size()).starts_with("[STATS] ")) return;
    std::unique_lock lock(mu_);
    if (!held_) return;
    ++arrivals_;
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !waiting_; });
  }
  void flush_() override {}

 private:
  // The dist sink holds it by a shared_ptr; the gate lives on the test's stack.
  std::shared_ptr<TurnGate> self_{std::shared_ptr<TurnGate>{}, this};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
  std::size_t arrivals_ = 0;
};

TEST_F(GatewayLoop, PendingQueueDropsWhatComesWhileItHolds1024Datagrams) {
  // The peer acknowledges nothing until it is polled again: once the session's window is
  // full, everything after it waits in the pending queue. A report every turn tells how many
  // the window took.
  ASSERT_EQ(::setenv("QUORVEL_STATS_INTERVAL_MS", "0", 1), 0);
  ASSERT_NO_FATAL_FAILURE(start(true, {gateway_clock.link_clock(), nullptr, {}}));
  constexpr std::uint32_t QUEUED = 1024;
  constexpr std::uint32_t TOTAL = 1200;
  for (std::uint32_t n = 0; n < TOTAL; ++n) {
    app_send(numbered(n));
    // Paced, so that the socket's own buffer never overflows.
    if (n % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  // The first drop is written at once; while the loop's clock stands still, the others wait
  // for the next line.
  const std::string line =
      "[TX] Dropped UDP datagram: pending queue limit reached (1024 datagrams, 102400 bytes)";
  ASSERT_TRUE(wait_for([&] { return in_flight_after(log, "[TX] Dropped UDP datagram"); }));
  const std::size_t in_flight = *in_flight_after(log, "[TX] Dropped UDP datagram");
  ASSERT_GT(in_flight, 0u);
  ASSERT_LT(in_flight + QUEUED, TOTAL);
  const std::size_t dropped = TOTAL - QUEUED - in_flight;
  // Enough turns for every budget to have taken its share of the socket.
  const std::size_t turns = records_with("[STATS] TX: ");
  ASSERT_TRUE(wait_for(
      [&] { return records_with("[STATS] TX: ") >= turns + 2 + dropped / INTAKE_DROP_BUDGET; }));
  EXPECT_EQ(records_with("[TX] Dropped UDP datagram"), 1u);
  gateway_clock.advance(1s);
  ASSERT_TRUE(wait_for([&] { return counted_in(log, "[TX] Dropped UDP datagram") >= dropped; }))
      << counted_in(log, "[TX] Dropped UDP datagram") << " of " << dropped;
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.text.find("[TX] Dropped UDP datagram") == std::string::npos) continue;
    EXPECT_EQ(r.level, spdlog::level::warn);
    lines.push_back(r.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line, fmt::format("{} ({} drops since the last line)", line, dropped - 1)}));

  // Once the peer takes them, the datagrams admitted arrive in order, then a later one: the
  // dropped ones never.
  const std::size_t admitted = in_flight + QUEUED;
  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
    return got.size() >= admitted;
  }));
  app_send(numbered(TOTAL));
  ASSERT_TRUE(pump_until([&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
    return got.size() > admitted;
  }));
  ASSERT_EQ(got.size(), admitted + 1);
  for (std::uint32_t n = 0; n < admitted; ++n) ASSERT_EQ(got[n], numbered(n)) << n;
  EXPECT_EQ(got.back(), numbered(TOTAL));
  EXPECT_EQ(counted_in(log, "[TX] Dropped UDP datagram"), dropped);
}

TEST_F(GatewayLoop, AFloodTakesABudgetPerTurnAndItsDropsAreCountedOnceASecond) {
  ASSERT_EQ(::setenv("QUORVEL_STATS_INTERVAL_MS", "0", 1), 0);
  // The peer's clock stands still too: however long a slow machine keeps it from polling, it
  // never finds the loop silent.
  peer_clock = VirtualClock(true);
  ASSERT_NO_FATAL_FAILURE(start(false, {gateway_clock.link_clock(), nullptr, {}}));
  // The peer acknowledges nothing: the send window fills, then the pending queue.
  for (std::uint32_t n = 0; n < 1100; ++n) {
    app_send(numbered(n));
    if (n % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_for([&] { return in_flight_after(log, "[TX] Dropped UDP datagram"); }));
  const std::size_t admitted =
      *in_flight_after(log, "[TX] Dropped UDP datagram") + PENDING_QUEUE_DATAGRAMS;
  // Enough turns for the budgets to have emptied the socket.
  const std::size_t turns = records_with("[STATS] TX: ");
  ASSERT_TRUE(wait_for(
      [&] { return records_with("[STATS] TX: ") >= turns + 2 + 1100 / INTAKE_DROP_BUDGET; }));

  // Between two turns the socket fills with three turns' budget.
  TurnGate gate;
  ASSERT_TRUE(gate.hold());
  for (std::uint32_t n = 0; n < 3 * INTAKE_DROP_BUDGET; ++n) app_send(numbered(100000 + n));
  // Each turn a second apart: the first writes a line (of what was held back, or of its
  // own first drop); the second writes what the first held back; the third, the second's.
  for (int turn = 0; turn < 3; ++turn) {
    gateway_clock.advance(1s);
    ASSERT_TRUE(gate.step()) << turn;
  }
  std::vector<std::string> lines;
  for (const auto& r : log.records())
    if (r.text.starts_with("[TX] Dropped UDP datagram")) lines.push_back(r.text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 4u);  // one at once, then one for each second
  EXPECT_TRUE(
      lines.back().ends_with(fmt::format(" ({} drops since the last line)", INTAKE_DROP_BUDGET)))
      << lines.back();
  gate.open();

  // The link goes on: once the peer acknowledges again, all that was admitted arrives, in the
  // order sent, and nothing that was dropped. Which ones those are is not known: a machine slow
  // enough lets the socket itself drop some of the first ones.
  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
    return got.size() >= admitted;
  })) << got.size()
      << " of " << admitted << ", the peer " << to_debug(peer->state) << ", the loop's window "
      << last_in_flight(log);
  ASSERT_EQ(got.size(), admitted);
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 100u) << i;
    std::uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n |= std::uint32_t{got[i][1 + b]} << (8 * b);
    ASSERT_EQ(got[i], numbered(n)) << "datagram " << i << " arrived changed";
    ASSERT_LT(n, 1100u) << "datagram " << i << " was sent after the queue was full";
    ASSERT_TRUE(!previous || n > *previous)
        << "datagram " << i << ": " << n << " after " << *previous;
    previous = n;
  }
  EXPECT_FALSE(log.contains("Link disconnected"));
}

TEST_F(GatewayLoop, ReassembledMessageThatCannotGoIsRetriedAfterEachDeadline) {
  // A report every turn shows where the loop stands.
  ASSERT_EQ(::setenv("QUORVEL_STATS_INTERVAL_MS", "0", 1), 0);
  ASSERT_NO_FATAL_FAILURE(start(false, {gateway_clock.link_clock(), nullptr, {}}));
  // 131 fragments: more than the 64 the session takes before its peer acknowledges.
  const Bytes message = random_bytes(3 * 60000, 5);
  const std::uint32_t crc = message_crc32(message);
  for (std::uint16_t i = 0; i < 3; ++i)
    app_send(build_chunk_datagram(
        42, i, 3, crc, ByteView(message).subspan(static_cast<std::size_t>(i) * 60000, 60000)));
  const Bytes behind = numbered(7);
  app_send(behind);
  ASSERT_TRUE(wait_for([&] { return log.contains("in_flight=64 "); }));

  // Each turn that begins past the deadline ends the attempt; every later turn makes a new one
  // with a deadline of its own, and the datagram behind waits.
  const auto turns_seen = [&] { return records_with("[STATS] TX: "); };
  gateway_clock.advance(61s);
  ASSERT_TRUE(wait_for([&] { return log.contains("[TX ERROR] large msg: "); }));
  EXPECT_TRUE(log.contains(spdlog::level::err, "[TX ERROR] large msg: timeout"));
  for (std::size_t retries = 1; retries <= 2; ++retries) {
    // Two more reports: a turn has begun the next attempt under the clock as it is now.
    const std::size_t now_seen = turns_seen();
    ASSERT_TRUE(wait_for([&] { return turns_seen() >= now_seen + 2; }));
    gateway_clock.advance(61s);
    ASSERT_TRUE(wait_for([&] { return records_with("[TX RETRY] ") >= retries; }));
    EXPECT_EQ(records_with("[TX RETRY] timeout"), retries);
  }
  for (const auto& r : log.records()) {
    if (r.text.starts_with("[TX RETRY] ")) {
      EXPECT_EQ(r.level, spdlog::level::warn);
    }
  }
  EXPECT_EQ(records_with("[TX ERROR] large msg: "), 1u);

  // The peer acknowledges again: the message goes whole, once, and the datagram after it.
  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == message) << got[0].size() << " bytes";
  EXPECT_EQ(got[1], behind);
  EXPECT_FALSE(log.contains("Link disconnected"));
}

TEST_F(GatewayLoop, AMessageThatKeepsMovingIsNotCutShortHoweverLongItTakes) {
  ASSERT_EQ(::setenv("QUORVEL_STATS_INTERVAL_MS", "0", 1), 0);
  ASSERT_NO_FATAL_FAILURE(start(false, {gateway_clock.link_clock(), nullptr, {}}));
  // 437 fragments: the window fills more than once.
  constexpr std::uint16_t COUNT = 10;
  const Bytes message = random_bytes(COUNT * 60000, 8);
  const std::uint32_t crc = message_crc32(message);
  for (std::uint16_t i = 0; i < COUNT; ++i)
    app_send(build_chunk_datagram(
        42, i, COUNT, crc, ByteView(message).subspan(static_cast<std::size_t>(i) * 60000, 60000)));
  ASSERT_TRUE(wait_for([&] { return log.contains("in_flight=64 "); }));
  const auto stalled = [&] {
    const std::size_t seen = records_with("[STATS] TX: ");
    return wait_for([&] { return records_with("[STATS] TX: ") >= seen + 2; });
  };

  // 45 s without room, then some moves, then the window is full again past the first minute:
  // each stall is shorter than the deadline, the whole is longer.
  gateway_clock.advance(45s);
  const std::uint32_t base = peer->session.recv_window.base();
  ASSERT_TRUE(pump_until([&] { return peer->session.recv_window.base() != base; }));
  ASSERT_TRUE(stalled());
  gateway_clock.advance(20s);
  ASSERT_TRUE(stalled());
  EXPECT_FALSE(log.contains("[TX ERROR] large msg: ")) << "cut short while it moved";

  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
    return !got.empty();
  }));
  // A copy cut short and sent again would follow it.
  ASSERT_TRUE(pump_until([&] { return last_in_flight(log) == 0; }));
  for (auto& m : peer_messages()) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == message) << got[0].size() << " bytes";
  EXPECT_FALSE(log.contains("[TX"));
}

TEST_F(GatewayLoop, AChunkedMessageOutlivesAnOutageLongerThanTheReassemblyLifetime) {
  // A report every turn shows where the loop stands.
  ASSERT_EQ(::setenv("QUORVEL_STATS_INTERVAL_MS", "0", 1), 0);
  // Still apart from the test's jumps, also while the loop connects again: its waits take real
  // time and leave the clock alone, so the outage lasts exactly as long as the test says.
  const LinkClock clock{gateway_clock.link_clock().now, &LinkClock::sleep_for};
  ASSERT_NO_FATAL_FAILURE(start(false, {clock, nullptr, {}}, true));
  const auto turns_seen = [&] { return records_with("[STATS] TX: "); };
  // Two more reports: a whole turn has begun since, under the clock as it is now.
  const auto two_more_turns = [&] {
    const std::size_t seen = turns_seen();
    return wait_for([&] { return turns_seen() >= seen + 2; });
  };

  constexpr std::uint16_t COUNT = 30;
  constexpr std::size_t PIECE = 4000;
  const Bytes message = random_bytes(COUNT * PIECE, 9);
  const std::uint32_t crc = message_crc32(message);
  const auto chunk = [&](std::uint16_t i) {
    return build_chunk_datagram(5, i, COUNT, crc,
                                ByteView(message).subspan(std::size_t{i} * PIECE, PIECE));
  };
  // The start of a message whose application never sends the rest.
  const Bytes stray = build_chunk_datagram(6, 0, 3, 0x12345678, numbered(6, PIECE));
  for (std::uint16_t i = 0; i < 10; ++i) app_send(chunk(i));
  app_send(stray);
  ASSERT_TRUE(two_more_turns());
  // The clock has not moved since the loop took them in.
  const Instant left_at = clock.now();

  // The peer goes; the loop finds it silent after a few missed heartbeats.
  peer.reset();
  while (!log.contains("Link disconnected")) {
    ASSERT_LT(clock.now() - left_at, 10s) << "the peer was never found gone";
    gateway_clock.advance(500ms);
    const std::size_t seen = turns_seen();
    ASSERT_TRUE(
        wait_for([&] { return turns_seen() >= seen + 2 || log.contains("Link disconnected"); }));
  }
  const Instant lost_at = clock.now();
  const auto connected_before = lost_at - left_at;
  ASSERT_TRUE(wait_for([&] { return log.contains("Gateway connection failed: "); }));

  // The rest of the message comes while the link is down, which it stays for longer than an
  // entry's whole lifetime.
  for (std::uint16_t i = 10; i < COUNT; ++i) app_send(chunk(i));
  gateway_clock.advance(left_at + 40s - clock.now());
  ASSERT_TRUE(wait_for([&] { return records_with("Establishing Quorvel connection...") >= 2; }));
  peer.emplace(open_or_fail(side("b"), peer_clock));
  peer->policy.auto_reconnect = false;
  // The loop may be between two attempts: the one under way when the clock jumped times out.
  bool back = false;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) back = peer->connect(PATIENCE).has_value();
  ASSERT_TRUE(back);
  ASSERT_TRUE(wait_for([&] { return records_with("Quorvel connected") >= 2; }));

  // Whole and once: the datagram sent after it comes next.
  std::vector<Bytes> got;
  const auto take = [&] {
    for (auto& m : peer_messages()) got.push_back(std::move(m));
  };
  ASSERT_TRUE(pump_until([&] {
    take();
    return !got.empty();
  })) << "the message did not survive the outage";
  const Bytes behind = numbered(7);
  app_send(behind);
  ASSERT_TRUE(pump_until([&] {
    take();
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == message) << got[0].size() << " bytes";
  EXPECT_EQ(got[1], behind);
  EXPECT_FALSE(log.contains("[TX] Rejected: "));

  // The entry left unfinished expires after 30 s of connected time, the outage not counted.
  const std::string expired = "[TX] Reassembly expired: msg_id=6 received=1/3";
  gateway_clock.advance(29500ms - connected_before);
  ASSERT_TRUE(two_more_turns());
  EXPECT_FALSE(log.contains(expired)) << "aged by the outage";
  gateway_clock.advance(500ms);
  EXPECT_TRUE(wait_for([&] { return log.contains(expired); }));
  EXPECT_EQ(records_with("[TX] Reassembly expired: "), 1u);
}

// The chunk header's fields, read from the raw bytes.
struct ChunkFields {
  std::uint16_t msg_id, index, count;
  std::uint32_t crc;
};
ChunkFields chunk_fields(const Bytes& d) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
  };
  return {u16(2), u16(4), u16(6),
          static_cast<std::uint32_t>(u16(8)) | static_cast<std::uint32_t>(u16(10)) << 16};
}

TEST_F(GatewayLoop, FailedForwardSendsTheWholeMessageAgainInTheNextTurn) {
  const struct {
    std::size_t size;
    std::size_t datagrams;
    std::size_t refused;  // counted from 1
  } cases[] = {
      {1000, 1, 1},       // a plain datagram
      {200000, 4, 2},     // chunk datagrams, one in the middle
      {200000, 4, 4},     // the last chunk datagram
      {64988 * 2, 2, 1},  // the first of exactly two
  };
  Deliveries deliveries;
  ASSERT_NO_FATAL_FAILURE(start(false, {LinkClock{}, nullptr, deliveries.forwarder()}));
  std::size_t before = 0;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const auto& k = cases[c];
    SCOPED_TRACE(c);
    const Bytes message = random_bytes(k.size, static_cast<std::uint32_t>(c));
    deliveries.refuse_attempt(before + k.refused);
    ASSERT_TRUE(peer->send_message(message));
    const std::size_t expected = before + k.refused + k.datagrams;
    ASSERT_TRUE(pump_until([&] { return deliveries.count() >= expected; }));
    const std::string error_line = fmt::format("[RX FORWARD ERROR] datagram {}/{}: {}", k.refused,
                                               k.datagrams, to_string(Deliveries::REFUSED));
    EXPECT_TRUE(wait_for([&] { return log.contains(spdlog::level::err, error_line); }))
        << error_line;

    // The next message's first datagram shows that nothing more of this one came.
    const Bytes marker = numbered(static_cast<std::uint32_t>(c), 200);
    deliveries.refuse_attempt(0);
    ASSERT_TRUE(peer->send_message(marker));
    ASSERT_TRUE(pump_until([&] { return deliveries.count() > expected; }));
    const auto attempts = deliveries.attempts_copy();
    ASSERT_EQ(attempts.size(), expected + 1);
    EXPECT_EQ(attempts[expected].datagram, marker);
    const auto first =
        std::vector(attempts.begin() + static_cast<std::ptrdiff_t>(before),
                    attempts.begin() + static_cast<std::ptrdiff_t>(before + k.refused));
    const auto again =
        std::vector(attempts.begin() + static_cast<std::ptrdiff_t>(before + k.refused),
                    attempts.begin() + static_cast<std::ptrdiff_t>(expected));
    EXPECT_TRUE(first.back().refused);
    if (k.datagrams == 1) {
      EXPECT_EQ(first[0].datagram, message);
      EXPECT_EQ(again[0].datagram, message);
    } else {
      // The second round carries all of the message, under an id of its own.
      const std::uint16_t first_id = chunk_fields(first[0].datagram).msg_id;
      Bytes joined;
      for (std::size_t i = 0; i < again.size(); ++i) {
        const auto f = chunk_fields(again[i].datagram);
        EXPECT_NE(f.msg_id, first_id);
        EXPECT_EQ(f.msg_id, chunk_fields(again[0].datagram).msg_id);
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(f.count, k.datagrams);
        EXPECT_EQ(f.crc, message_crc32(message));
        joined.insert(joined.end(), again[i].datagram.begin() + CHUNK_HEADER_LEN,
                      again[i].datagram.end());
      }
      EXPECT_TRUE(joined == message);
    }
    before = expected + 1;
  }
  EXPECT_EQ(records_with("[RX FORWARD ERROR] "), std::size(cases));
  EXPECT_FALSE(log.contains("Link disconnected"));
}

TEST_F(GatewayLoop, FailedSaveOfADeliveryIsLoggedAndTheNextTurnSavesIt) {
  const Bytes first = numbered(1, 500);
  // The save of the turn that delivers the first message fails.
  deliveries.on_forward = [&](const Bytes& datagram) {
    if (datagram == first) files.failures_owed = 1;
  };
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &files, deliveries.forwarder()}));
  const auto connected = value_of(quorvel_transport::load_snapshot(snapshot_path));
  ASSERT_TRUE(connected);

  ASSERT_TRUE(peer->send_message(first));
  ASSERT_TRUE(pump_until([&] { return log.contains("[RX ACK ERROR] "); }));
  EXPECT_EQ(files.failed, 1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "[RX ACK ERROR] "));
  EXPECT_TRUE(log.contains("disk full"));
  // Handed on, so acknowledged without a save; a later save records the delivery.
  ASSERT_TRUE(pump_until([&] { return peer->session.send_window.entries.empty(); }));
  ASSERT_TRUE(pump_until([&] {
    const auto saved = value_of(quorvel_transport::load_snapshot(snapshot_path));
    return saved && saved->last_recv_seq == connected->last_recv_seq + 1 &&
           saved->received_data.empty() && !saved->inflight_data;
  }));

  // The link went on, and the message was not handed over a second time.
  const Bytes second = numbered(2, 500);
  ASSERT_TRUE(peer->send_message(second));
  ASSERT_TRUE(pump_until([&] { return deliveries.count() >= 2; }));
  const auto attempts = deliveries.attempts_copy();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].datagram, first);
  EXPECT_EQ(attempts[1].datagram, second);
  EXPECT_EQ(records_with("[RX ACK ERROR] "), 1u);
  EXPECT_FALSE(log.contains("[POLL ERROR]"));
  EXPECT_FALSE(log.contains("Link disconnected"));
}

// A refused save stays owed: with no other traffic after it, a later save still records that
// the message was handed on, so a restart from the file does not hand it on again.
TEST_F(GatewayLoop, ARefusedSaveAfterAHandOnIsMadeGoodWithoutFurtherTraffic) {
  const Bytes message = random_bytes(250'000, 3);
  const std::size_t datagrams = (message.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
  std::atomic<std::size_t> forwarded{0};
  deliveries.on_forward = [&](const Bytes&) {
    if (++forwarded == datagrams) files.failures_owed = 1;  // the hand-on's own save fails
  };
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &files, deliveries.forwarder()}));
  ASSERT_TRUE(peer->send_message(message));
  ASSERT_TRUE(pump_until([&] { return files.failed == 1; }));
  std::optional<quorvel_transport::SessionSnapshot> saved;
  ASSERT_TRUE(pump_until([&] {
    const auto copy = dir / "copy.json";
    std::error_code ec;
    std::filesystem::copy_file(snapshot_path, copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    saved = ec ? std::nullopt : value_of(quorvel_transport::load_snapshot(copy));
    return saved && !saved->inflight_data && saved->received_data.empty();
  })) << "the snapshot still holds the message that was handed on";
  EXPECT_EQ(deliveries.count(), datagrams);
  EXPECT_EQ(records_with("[RX ACK ERROR] "), 1u);
}

// A disk that completes no save at all while a stream of datagrams crosses: each is handed on
// and acknowledged all the same, and the peer never sends one twice. Both clocks stand still, so
// no timer of either side fires however slow the machine: a copy could only answer an
// acknowledgement held back for a save.
TEST_F(GatewayLoop, DatagramsHandedOnAreAcknowledgedWhileNoSaveCompletes) {
  auto& slow = slow_files;
  peer_clock = VirtualClock(true);
  ASSERT_NO_FATAL_FAILURE(start(true, {gateway_clock.link_clock(), &slow, deliveries.forwarder()}));
  const auto connected = value_of(quorvel_transport::load_snapshot(snapshot_path));
  ASSERT_TRUE(connected);
  slow.hold();
  const int saves = slow.folder_syncs;
  constexpr std::uint32_t COUNT = 2000;
  for (std::uint32_t n = 0; n < COUNT; ++n) ASSERT_TRUE(peer->send_message(numbered(n, 1000)));
  ASSERT_TRUE(pump_until(
      [&] { return deliveries.count() == COUNT && peer->session.send_window.entries.empty(); }));
  EXPECT_EQ(slow.folder_syncs, saves) << "a save completed meanwhile: the case shows nothing";
  EXPECT_EQ(peer->session.retransmit_total, 0u);
  EXPECT_EQ(peer->session.send_window.ssthresh, quorvel_transport::SendWindow::INITIAL_SSTHRESH);
  const auto attempts = deliveries.attempts_copy();
  for (std::uint32_t n = 0; n < COUNT; ++n) ASSERT_EQ(attempts[n].datagram, numbered(n, 1000));

  // The disk comes back: a save records the stream as handed on.
  slow.release();
  ASSERT_TRUE(pump_until([&] {
    const auto saved = value_of(quorvel_transport::load_snapshot(snapshot_path));
    return saved && saved->last_recv_seq == connected->last_recv_seq + COUNT &&
           saved->received_data.empty() && !saved->inflight_data;
  }));
}

// Datagrams handed on are acknowledged while the first fragment of a message behind them, which
// the gateway still holds, waits for a save; here no save completes.
TEST_F(GatewayLoop, WhatCameBeforeAMessageStillArrivingIsAcknowledgedWithoutASave) {
  auto& slow = slow_files;
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &slow, deliveries.forwarder()}));
  slow.hold();
  // Ten datagrams and the first of a message's two fragments, in one burst.
  peer->session.send_window.cwnd = 11;
  for (std::uint32_t n = 0; n < 10; ++n) {
    auto message = peer->begin_message(numbered(n, 500));
    ASSERT_TRUE(peer->offer_message(message).value_or(false));
  }
  const Bytes last = numbered(10, 2 * MAX_FRAGMENT_PAYLOAD);
  auto partial = peer->begin_message(last);
  ASSERT_FALSE(peer->offer_message(partial).value_or(true));
  ASSERT_TRUE(peer->flush_batch());
  ASSERT_TRUE(pump_until(
      [&] { return deliveries.count() == 10 && peer->session.send_window.entries.size() == 1; }));
  const auto held = Steady::now() + 300ms;
  while (Steady::now() < held) {
    ASSERT_TRUE(peer->poll());
    ASSERT_EQ(peer->session.send_window.entries.size(), 1u) << "acknowledged what no save holds";
  }

  // The rest of the message while the save is still held: handed on whole, it is acknowledged
  // with the held fragment in one, and no save is needed for it.
  peer->session.send_window.cwnd = 64;
  ASSERT_TRUE(peer->offer_message(partial).value_or(false));
  ASSERT_TRUE(pump_until(
      [&] { return deliveries.count() == 11 && peer->session.send_window.entries.empty(); }));
  slow.release();
  EXPECT_EQ(deliveries.attempts_copy().back().datagram, last);
  // The hold outlasted the peer's time-out, learnt from a handshake whose save was quick: one
  // copy of the held fragment, and the window's cut undone by the acknowledgement that also
  // released the fragment sent once after it.
  EXPECT_LE(peer->session.retransmit_total, 1u);
  EXPECT_EQ(peer->session.send_window.ssthresh, quorvel_transport::SendWindow::INITIAL_SSTHRESH);
}

// The receiver crashes after handing on a stream that no completed save records (its disk held
// every save): the next run restores the older snapshot, the handshake moves its window to where
// the peer sends from, and nothing is lost or handed on twice.
TEST_F(GatewayLoop, ARestartFromASnapshotOlderThanItsAcknowledgementsRepeatsNothing) {
  auto& slow = slow_files;
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &slow, deliveries.forwarder()}));
  slow.hold();
  constexpr std::uint32_t COUNT = 500;
  for (std::uint32_t n = 0; n < COUNT; ++n) ASSERT_TRUE(peer->send_message(numbered(n, 1000)));
  ASSERT_TRUE(pump_until(
      [&] { return deliveries.count() == COUNT && peer->session.send_window.entries.empty(); }));
  // The crash: the file as the last completed save left it, and the adapter gone without a FIN.
  const auto at_crash = dir / "at_crash.json";
  ASSERT_TRUE(std::filesystem::copy_file(snapshot_path, at_crash));
  sim.unplug("a");
  slow.release();  // what the crashed run writes after this is not what the next one reads
  gateway.join();

  sim.replug("a");
  config.session_path = at_crash.string();
  const std::size_t running_lines = records_with("Gateway running: UDP :");
  gateway = std::thread([this] { result = run_connection(config, running, seams_); });
  ASSERT_TRUE(pump_until([&] { return records_with("Gateway running: UDP :") > running_lines; }));
  ASSERT_TRUE(peer->state.is<LinkState::Connected>());
  for (std::uint32_t n = COUNT; n < COUNT + 10; ++n)
    ASSERT_TRUE(peer->send_message(numbered(n, 1000)));
  ASSERT_TRUE(pump_until([&] { return deliveries.count() >= COUNT + 10; }));
  const auto attempts = deliveries.attempts_copy();
  ASSERT_EQ(attempts.size(), COUNT + 10) << "handed on again after the restart";
  for (std::uint32_t n = 0; n < COUNT + 10; ++n) ASSERT_EQ(attempts[n].datagram, numbered(n, 1000));
}

// Every flush takes 200 ms, two a save: the pieces of a chunked message wait for saves before
// their acknowledgement, and the sender's time-out covers that wait, so nothing is sent twice and
// the window is kept.
TEST_F(GatewayLoop, AChunkedMessageBehindSlowSavesIsNeverSentTwice) {
  auto& slow = slow_files;
  slow.delay = 200ms;
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &slow, deliveries.forwarder()}));
  const Bytes message = random_bytes(1'500'000, 13);
  const int saves = slow.folder_syncs;
  ASSERT_TRUE(peer->send_message(message));
  const std::size_t datagrams = (message.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
  ASSERT_TRUE(pump_until([&] {
    return deliveries.count() == datagrams && peer->session.send_window.entries.empty();
  }));
  EXPECT_GT(slow.folder_syncs, saves + 2) << "the pieces waited for saves";
  EXPECT_EQ(peer->session.retransmit_total, 0u);
  EXPECT_EQ(peer->session.send_window.ssthresh, quorvel_transport::SendWindow::INITIAL_SSTHRESH);
  Bytes joined;
  for (const auto& a : deliveries.attempts_copy())
    joined.insert(joined.end(), a.datagram.begin() + CHUNK_HEADER_LEN, a.datagram.end());
  EXPECT_TRUE(joined == message);
}

// A stop that comes while a message is being handed on finishes it, however long that takes
// (here an application whose socket takes 60 ms a datagram), and the snapshot it leaves holds the
// message no more: the next run would hand it on again, and the application would meet a copy
// cut short that never completes.
TEST_F(GatewayLoop, AStopDuringAHandOnFinishesTheMessageAndTheSnapshotNoLongerHoldsIt) {
  const Bytes message = random_bytes(40 * CHUNK_SIZE - 1000, 12);
  const std::size_t datagrams = 40;
  deliveries.on_forward = [&](const Bytes&) {
    running->store(false);
    std::this_thread::sleep_for(60ms);
  };
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &files, deliveries.forwarder()}));
  ASSERT_TRUE(peer->send_message(message));
  // The loop stops after its first datagram; the peer keeps the link until the loop has ended,
  // which 40 datagrams at 60 ms and the wait for the peer's acknowledgements bound well within
  // the patience.
  const auto deadline = Steady::now() + PATIENCE;
  while (!gateway_done) {
    ASSERT_LT(Steady::now(), deadline)
        << "the stop never ended; " << deliveries.count() << " of " << datagrams << " datagrams";
    // Once the loop's FIN has come the peer's link is over, and its polls fail.
    if (!peer->poll()) std::this_thread::sleep_for(1ms);
  }
  gateway.join();
  ASSERT_TRUE(result) << to_string(result.error());
  const auto attempts = deliveries.attempts_copy();
  ASSERT_EQ(attempts.size(), datagrams) << "the stop cut the message short";
  Bytes joined;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto f = chunk_fields(attempts[i].datagram);
    EXPECT_EQ(f.msg_id, chunk_fields(attempts[0].datagram).msg_id);
    EXPECT_EQ(f.index, i);
    joined.insert(joined.end(), attempts[i].datagram.begin() + CHUNK_HEADER_LEN,
                  attempts[i].datagram.end());
  }
  EXPECT_TRUE(joined == message);
  // Kept or deleted, whatever the stop leaves holds no part of the message.
  const auto saved = value_of(quorvel_transport::load_snapshot(snapshot_path));
  if (saved) {
    EXPECT_FALSE(saved->inflight_data) << "the next run would hand it on again";
    EXPECT_TRUE(saved->received_data.empty()) << "the next run would hand on its pieces again";
  }
}

// Every save fails for longer than the peer's heartbeat death (2.5 s). What the loop has handed
// on is acknowledged all the same, since no crash can take it back; the start of a message that
// it still holds is acknowledged only once a save holds it; the link stays up throughout.
TEST_F(GatewayLoop, ADiskFullStallHoldsOnlyWhatTheGatewayStillHoldsAndKeepsTheLink) {
  ASSERT_NO_FATAL_FAILURE(start(true, {LinkClock{}, &files, deliveries.forwarder()}));
  const auto connected = value_of(quorvel_transport::load_snapshot(snapshot_path));
  ASSERT_TRUE(connected);
  auto acknowledged = [&] { return peer->session.send_window.entries.empty(); };

  files.failures_owed = 1 << 30;
  const Bytes first = numbered(1, 500);
  ASSERT_TRUE(peer->send_message(first));
  ASSERT_TRUE(pump_until([&] { return deliveries.count() == 1 && acknowledged(); }))
      << "a datagram handed on waited for the disk";
  // Two of three fragments, as a peer whose window is full sends them.
  const Bytes second = numbered(2, 3 * MAX_FRAGMENT_PAYLOAD);
  auto message = peer->begin_message(second);
  peer->session.send_window.cwnd = 2;
  ASSERT_FALSE(peer->offer_message(message).value_or(true));
  const auto stall_end = Steady::now() + 3s;
  while (Steady::now() < stall_end) {
    ASSERT_TRUE(peer->poll());
    ASSERT_EQ(peer->session.send_window.entries.size(), 2u) << "acknowledged what no save holds";
    ASSERT_TRUE(peer->state.is<LinkState::Connected>());
  }
  EXPECT_GT(files.failed, 10);
  EXPECT_EQ(value_of(quorvel_transport::load_snapshot(snapshot_path)), connected);
  // A line a second at most, each with how many failed since the one before.
  const auto lines = records_with("persist error: disk full");
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 4u);
  EXPECT_TRUE(log.contains(spdlog::level::err, " failures since the last line)"));

  // The disk is back: a save holds the pieces, the message completes and is handed on, and the
  // file ends up holding neither it nor the first.
  files.failures_owed = 0;
  peer->session.send_window.cwnd = 64;
  ASSERT_TRUE(peer->offer_message(message).value_or(false));
  ASSERT_TRUE(pump_until([&] { return deliveries.count() == 2 && acknowledged(); }));
  ASSERT_TRUE(pump_until([&] {
    const auto saved = value_of(quorvel_transport::load_snapshot(snapshot_path));
    return saved && saved->last_recv_seq == connected->last_recv_seq + 4 &&
           saved->received_data.empty() && !saved->inflight_data;
  }));
  // Every failure reaches the log, the last ones a second after the stall at the latest.
  EXPECT_TRUE(wait_for([&] {
    return counted_in(log, "persist error: disk full") == static_cast<std::size_t>(files.failed);
  })) << counted_in(log, "persist error: disk full")
      << " of " << files.failed;
  const auto attempts = deliveries.attempts_copy();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].datagram, first);
  EXPECT_EQ(attempts[1].datagram, second);
  EXPECT_FALSE(log.contains("Link disconnected"));
}

// A slow save is followed by one that waits for the rest of the peer's burst, until the burst
// has paused; a quick save is followed at once. The loop's clock moves only when the test (or a
// save, by what it costs) moves it.
TEST_F(GatewayLoop, AfterASlowSaveTheNextWaitsForThePeersBurstToPause) {
  std::atomic<int> save_cost_ms{10};  // below what is worth waiting for
  files.on_create = [&] { gateway_clock.advance(std::chrono::milliseconds(save_cost_ms.load())); };
  ASSERT_NO_FATAL_FAILURE(
      start(true, {gateway_clock.link_clock(), &files, deliveries.forwarder()}));
  // The first two of a message's three fragments, as a peer whose window is full sends them.
  std::uint32_t n = 0;
  auto offer_two_of_three = [&] {
    auto message = peer->begin_message(numbered(++n, 3 * MAX_FRAGMENT_PAYLOAD));
    peer->session.send_window.cwnd = 2;
    EXPECT_FALSE(peer->offer_message(message).value_or(true));
    EXPECT_TRUE(pump_until([&] { return deliveries.count() + 1 == n; }));
    return message;
  };
  auto acknowledged = [&] { return peer->session.send_window.entries.empty(); };
  auto finish = [&](OutgoingMessage& message) {
    peer->session.send_window.cwnd = 64;
    EXPECT_TRUE(peer->offer_message(message).value_or(false));
    EXPECT_TRUE(pump_until([&] { return deliveries.count() == n && acknowledged(); }));
  };

  auto quick = offer_two_of_three();
  ASSERT_TRUE(pump_until(acknowledged)) << "after a quick save the next one waits";
  save_cost_ms = 40;
  finish(quick);

  auto slow = offer_two_of_three();
  const int saves = files.created;
  const auto held = Steady::now() + 300ms;
  while (Steady::now() < held) {
    ASSERT_TRUE(peer->poll());
    ASSERT_EQ(peer->session.send_window.entries.size(), 2u) << "saved while the burst may go on";
  }
  EXPECT_EQ(files.created, saves);
  gateway_clock.advance(GATHER_QUIET);
  ASSERT_TRUE(pump_until(acknowledged)) << "no save once the burst has paused";
  EXPECT_EQ(files.created, saves + 1);
  finish(slow);
  EXPECT_FALSE(log.contains("Link disconnected"));
}

}  // namespace
}  // namespace quorvel_api_test
