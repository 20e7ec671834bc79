// Two gateways' link managers over a simulated cable, each on a thread of its own that runs
// what the gateway's run loop does with the link: open, connect, poll, send and consume, and a
// new connection whenever the link is lost. With persistence on, restarts resume the session.
#include <mutex>
#include <thread>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

constexpr std::size_t PAYLOAD_LEN = 1000;
constexpr auto RESTART_DELAY = 500ms;  // the run loop's first restart delay
constexpr auto SETTLE = 20s;           // the longest any scenario may take to carry data again

Bytes numbered(std::uint64_t n) {
  Bytes b(PAYLOAD_LEN, static_cast<std::uint8_t>(n));
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

std::uint64_t number_of(const Bytes& b) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return n;
}

class Endpoint {
 public:
  Endpoint(const std::string& name, std::filesystem::path snapshot)
      : config_(side(name, snapshot)), snapshot_(std::move(snapshot)) {}
  ~Endpoint() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Ends the thread; the link is closed as on a normal stop.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Carried out by the endpoint's thread at its next turn.
  void close_and_reopen() { command(Command::Close); }
  void crash_and_reopen() { command(Command::Crash); }
  // The next open finds no snapshot.
  void forget_snapshot() { forget_ = true; }
  void pause_consuming(bool paused) { paused_ = paused; }
  // The link's time runs ahead by `total`, as if that much silence had passed.
  void fast_forward(std::chrono::milliseconds total) { fast_forward_ms_ = total.count(); }

  bool connected() const { return connected_; }
  int connections() const { return connections_; }
  std::uint64_t offered() const { return next_; }
  std::size_t largest_queue() const { return largest_queue_; }
  std::vector<std::uint64_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  enum class Command { None, Close, Crash };

  void command(Command c) {
    std::lock_guard lock(mutex_);
    command_ = c;
  }
  void note(const ApiError& e) {
    std::lock_guard lock(mutex_);
    errors_.push_back(to_string(e));
  }

  void run() {
    while (!stop_) {
      if ((!link_ || lost_) && !open_and_connect()) continue;
      Command c;
      {
        std::lock_guard lock(mutex_);
        c = std::exchange(command_, Command::None);
      }
      if (c != Command::None) {
        connected_ = false;
        if (c == Command::Close) {
          if (auto closed = std::move(*link_).close(); !closed) note(closed.error());
        }
        link_.reset();
        reopen_at_ = quorvel_transport::Clock::now() + RESTART_DELAY;
        continue;
      }
      turn();
    }
    if (link_) std::move(*link_).close();
  }

  // After a stop or a crash the link manager is opened from the snapshot; after a lost link the
  // same one connects again, with its session and queues, as the gateway's does.
  bool open_and_connect() {
    if (quorvel_transport::Clock::now() < reopen_at_) {
      std::this_thread::sleep_for(5ms);
      return false;
    }
    if (!link_) {
      if (forget_.exchange(false)) quorvel_transport::delete_snapshot(snapshot_);
      auto link = LinkManager::open(config_, clock_.link_clock(), quorvel_transport::disk_files());
      if (!link) {
        std::this_thread::sleep_for(50ms);
        return false;
      }
      link->policy.auto_reconnect = false;
      link_.emplace(std::move(*link));
    } else if (!link_->reopen()) {
      std::this_thread::sleep_for(50ms);
      return false;
    }
    lost_ = true;  // until the handshake succeeds
    if (!link_->connect(3s)) return false;
    lost_ = false;
    ++connections_;
    connected_ = true;
    return true;
  }

  void turn() {
    if (fast_forward_ms_ > 0) {
      clock_.advance(600ms);
      fast_forward_ms_ -= 600;
    }
    if (auto polled = link_->poll(); !polled) note(polled.error());
    largest_queue_ = std::max(largest_queue_.load(), link_->receive_queue.size());
    if (!paused_) {
      std::lock_guard lock(mutex_);
      for (const auto& p : link_->receive_queue) received_.push_back(number_of(p));
      link_->receive_queue.clear();
    }
    // Offers as the message layer does: the session numbers each payload, the batch takes it,
    // and the periodic save runs after each.
    for (int i = 0; i < 64 && link_->state.is<LinkState::Connected>(); ++i) {
      auto frame = link_->session.send_data(numbered(next_), link_->now());
      if (!frame) break;
      ++next_;
      if (auto saved = link_->persist_if_due(); !saved) note(saved.error());
      if (auto queued = link_->queue_frame(*frame); !queued) note(queued.error());
    }
    if (auto flushed = link_->flush_batch(); !flushed) note(flushed.error());
    connected_ = link_->state.is<LinkState::Connected>();
    if (link_->state.is<LinkState::Disconnected>()) {
      lost_ = true;  // a new connection follows
      reopen_at_ = quorvel_transport::Clock::now() + RESTART_DELAY;
    }
  }

  LinkConfig config_;
  std::filesystem::path snapshot_;
  VirtualClock clock_;
  std::optional<LinkManager> link_;
  bool lost_ = false;  // link_ has lost its link
  quorvel_transport::Instant reopen_at_{};
  std::uint64_t next_ = 0;  // touched by the endpoint's thread only; read once it is stopped
  std::thread thread_;

  std::atomic<bool> stop_{false}, connected_{false}, paused_{false}, forget_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> fast_forward_ms_{0};
  std::atomic<std::size_t> largest_queue_{0};
  mutable std::mutex mutex_;
  Command command_ = Command::None;
  std::vector<std::uint64_t> received_;
  std::vector<std::string> errors_;
};

// Every number from 0 up to the last one received, each once and in order.
::testing::AssertionResult exactly_once_in_order(const std::vector<std::uint64_t>& got) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != i)
      return ::testing::AssertionFailure() << "position " << i << " holds " << got[i];
  return ::testing::AssertionSuccess() << got.size() << " payloads";
}

// Every number from 0 up to the last one received arrives in order; a number arrives again only
// as part of a re-delivery of payloads that were unacknowledged at a restart, never more than a
// snapshot's pending list back.
::testing::AssertionResult nothing_lost(const std::vector<std::uint64_t>& got) {
  std::uint64_t next = 0;
  std::size_t redelivered = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] > next) return ::testing::AssertionFailure() << "lost " << next << " at " << i;
    if (got[i] == next) {
      ++next;
    } else if (next - got[i] > quorvel_transport::MAX_PENDING_ENTRIES) {
      return ::testing::AssertionFailure() << got[i] << " again at " << i << " after " << next;
    } else {
      ++redelivered;
    }
  }
  return ::testing::AssertionSuccess() << next << " payloads, " << redelivered << " again";
}

std::uint64_t highest(const std::vector<std::uint64_t>& got) {
  return got.empty() ? 0 : *std::max_element(got.begin(), got.end());
}

class LinkRestart : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152"));
    add(adapter("b", "rtl8153"));
    ASSERT_TRUE(sim.connect("a", "b"));
    a.emplace("a", dir / "gateway_session_a.json");
    b.emplace("b", dir / "gateway_session_b.json");
    a->start();
    b->start();
    ASSERT_TRUE(wait_for([&] { return a->connected() && b->connected(); }));
  }
  void TearDown() override {
    a.reset();
    b.reset();
    SimTest::TearDown();
  }
  template <class Done>
  static bool wait_for(Done done, std::chrono::milliseconds limit = SETTLE) {
    const auto until = quorvel_transport::Clock::now() + limit;
    while (!done() && quorvel_transport::Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  }
  // Both directions carry payloads numbered past what had been received so far.
  bool carries_new_data() {
    const std::uint64_t from_a = highest(b->received()) + 100;
    const std::uint64_t from_b = highest(a->received()) + 100;
    return wait_for(
        [&] { return highest(b->received()) > from_a && highest(a->received()) > from_b; });
  }
  Endpoint& named(char name) { return name == 'a' ? *a : *b; }
  Endpoint& other(char name) { return name == 'a' ? *b : *a; }

  TempDir dir;
  std::optional<Endpoint> a, b;
};

TEST_F(LinkRestart, SustainedTrafficWithPersistenceNeverFailsASave) {
  quorvel_testing::LogCapture log(spdlog::level::info);
  ASSERT_TRUE(carries_new_data());
  b->pause_consuming(true);  // b's queue fills up to what a snapshot holds
  // Two-way traffic crawls under sanitizers on a busy machine; only a hang should fail here.
  ASSERT_TRUE(wait_for([&] { return b->largest_queue() >= RECEIVE_QUEUE_LIMIT; }, 120s));
  std::this_thread::sleep_for(300ms);
  b->pause_consuming(false);
  ASSERT_TRUE(carries_new_data());
  a->stop();
  b->stop();

  EXPECT_EQ(b->largest_queue(), RECEIVE_QUEUE_LIMIT);
  EXPECT_TRUE(a->errors().empty()) << a->errors().front();
  EXPECT_TRUE(b->errors().empty()) << b->errors().front();
  EXPECT_EQ(a->connections(), 1);
  EXPECT_EQ(b->connections(), 1);
  EXPECT_FALSE(log.contains("too many"));
  EXPECT_TRUE(exactly_once_in_order(b->received()));
  EXPECT_TRUE(exactly_once_in_order(a->received()));
}

TEST_F(LinkRestart, GracefulCloseAndReopenResumesAndRedeliversWhatWasUnacknowledged) {
  for (const char side : {'a', 'b'}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(carries_new_data());
    const int before = named(side).connections();
    named(side).close_and_reopen();
    ASSERT_TRUE(wait_for([&] { return named(side).connections() > before; }));
    ASSERT_TRUE(wait_for([&] { return a->connected() && b->connected(); }));
    ASSERT_TRUE(carries_new_data());
  }
  a->stop();
  b->stop();
  EXPECT_TRUE(nothing_lost(b->received()));
  EXPECT_TRUE(nothing_lost(a->received()));
}

TEST_F(LinkRestart, AHardStopResumesWithoutAWedge) {
  struct Row {
    char crashed;
    bool survivor_notices;  // the restart takes longer than the heartbeat limit
  };
  for (const Row row : {Row{'a', true}, Row{'b', true}, Row{'a', false}}) {
    SCOPED_TRACE(::testing::Message() << row.crashed << row.survivor_notices);
    ASSERT_TRUE(carries_new_data());
    const int before = named(row.crashed).connections();
    named(row.crashed).crash_and_reopen();
    if (row.survivor_notices) other(row.crashed).fast_forward(6s);
    ASSERT_TRUE(wait_for([&] { return named(row.crashed).connections() > before; }));
    ASSERT_TRUE(wait_for([&] { return a->connected() && b->connected(); }));
    ASSERT_TRUE(carries_new_data());
  }
}

TEST_F(LinkRestart, ASideWithoutSnapshotMeetsOneThatRestores) {
  for (const char side : {'a', 'b'}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(carries_new_data());
    const int before = named(side).connections();
    named(side).forget_snapshot();
    named(side).close_and_reopen();
    other(side).close_and_reopen();
    ASSERT_TRUE(wait_for([&] { return named(side).connections() > before; }));
    ASSERT_TRUE(wait_for([&] { return a->connected() && b->connected(); }));
    ASSERT_TRUE(carries_new_data());
  }
}

}  // namespace
}  // namespace quorvel_api_test
