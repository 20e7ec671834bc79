#include "quorvel_platform/queued_sink.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include "quorvel_platform/log.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel_platform::log::dropped_lines_text;
using quorvel_platform::log::QueuedSink;

// Only a safety net against a hang; no case depends on it.
constexpr auto BOUND = 10s;

// An output that writes only as far as the test lets it, like a console held by a selection.
class GatedSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    lines_.push_back(fmt::format("{} {} {}", fmt::to_string(msg.logger_name),
                                 quorvel_platform::log::level_name(msg.level),
                                 fmt::to_string(msg.payload)));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void allow(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True once the writer has begun its n-th write.
  bool entered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, BOUND, [&] { return entered_ >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  int permits_ = 0;
  bool open_ = false;
  std::vector<std::string> lines_;
};

std::string line(const std::string& text) {
  return "quorvel_api::gateway INFO " + text;
}
std::string report(std::uint64_t n) {
  return "quorvel_gateway WARN " + dropped_lines_text(n);
}

struct Fixture {
  explicit Fixture(std::size_t capacity)
      : gate(std::make_shared<GatedSink>()),
        queued(std::make_shared<QueuedSink>(gate, "quorvel_gateway", capacity)),
        logger("quorvel_api::gateway", queued) {
    logger.set_level(spdlog::level::trace);
  }
  ~Fixture() { gate->open(); }  // a writer left stuck by a case may finish
  std::shared_ptr<GatedSink> gate;
  std::shared_ptr<QueuedSink> queued;
  spdlog::logger logger;
};

TEST(QueuedSink, AFullQueueDropsAndCountsAndTheCountTakesTheLostLinesPlace) {
  Fixture f(3);
  f.logger.info("1");
  ASSERT_TRUE(f.gate->entered(1));  // the writer is stuck on "1"; the logger is not
  for (const char* text : {"2", "3", "4", "5", "6"}) f.logger.info(text);
  EXPECT_EQ(f.queued->dropped_total(), 2u);

  f.gate->allow(1);
  ASSERT_TRUE(f.gate->entered(2));  // "2" taken: one slot free
  f.logger.info("7");
  f.logger.info("8");  // full again, and nothing follows it
  f.gate->open();
  ASSERT_TRUE(f.queued->drain(BOUND));
  f.logger.info("9");
  ASSERT_TRUE(f.queued->drain(BOUND));

  EXPECT_EQ(f.gate->lines(),
            (std::vector<std::string>{line("1"), line("2"), line("3"), line("4"), report(2),
                                      line("7"), report(1), line("9")}));
  EXPECT_EQ(f.queued->dropped_total(), 3u);
}

TEST(QueuedSink, CloseWritesWhatIsQueuedAndGivesUpOnAStuckOutput) {
  {
    Fixture f(8);
    for (const char* text : {"a", "b", "c"}) f.logger.info(text);
    f.gate->open();
    EXPECT_TRUE(f.queued->close(BOUND));
    f.logger.info("after close");
    EXPECT_EQ(f.gate->lines(), (std::vector<std::string>{line("a"), line("b"), line("c")}));
  }
  {
    Fixture f(8);
    f.logger.info("stuck");
    f.logger.info("behind it");
    ASSERT_TRUE(f.gate->entered(1));
    EXPECT_FALSE(f.queued->close(20ms));
    // Closing again (the sink's destructor does) spends no second wait: this would hang.
    EXPECT_FALSE(f.queued->close(std::chrono::hours(1)));
    EXPECT_TRUE(f.gate->lines().empty());
  }
}

}  // namespace
