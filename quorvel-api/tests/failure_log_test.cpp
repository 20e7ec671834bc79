/*
 * Tests RepeatedFailureLog, which limits repeated failure lines to about one a second.
 * failed(text, instant) writes the first failure at once and holds later ones that come within a
 * second, counting them. flush_due(instant) writes the latest held failure with its count once a
 * second has passed since the last line. Lines go to the "quorvel_api::gateway" target, at err by
 * default or at a level and counting word given to the constructor. LogCapture collects the
 * records for comparison.
 */
#include "quorvel_api/failure_log.hpp"

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"

namespace {

using namespace quorvel_api;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(RepeatedFailureLog, AtMostOneLinePerSecondWithTheCountSinceTheLast) {
  // A failure ("E" and its number) or a turn without one ("-"), at a time since the start.
  struct Event {
    // Offset of the event from the shared start instant.
    Ms at;
    const char* what;
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> lines;
  } cases[] = {
      {"one failure reads as ever", {{0ms, "E1"}}, {"E1"}},
      {"a storm: the first at once, then one a second",
       {{0ms, "E1"},
        {10ms, "E2"},
        {500ms, "E3"},
        {999ms, "E4"},
        {1000ms, "E5"},
        {1500ms, "E6"},
        {2000ms, "E7"}},
       {"E1", "E5 (4 failures since the last line)", "E7 (2 failures since the last line)"}},
      {"held-back failures come out a second later without another failure",
       {{0ms, "E1"}, {100ms, "E2"}, {200ms, "E3"}, {900ms, "-"}, {1200ms, "-"}, {5000ms, "-"}},
       {"E1", "E3 (2 failures since the last line)"}},
      {"failures a second apart are each a line of their own",
       {{0ms, "E1"}, {1000ms, "E2"}, {3000ms, "E3"}},
       {"E1", "E2", "E3"}},
      {"after a quiet spell the next failure is written at once",
       {{0ms, "E1"}, {300ms, "E2"}, {1300ms, "-"}, {9000ms, "E3"}},
       {"E1", "E2", "E3"}},
  };
  // An arbitrary base an hour past the steady clock's epoch.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel_testing::LogCapture log;
    RepeatedFailureLog failures;
    for (const auto& e : c.events) {
      // In the storm, E1 is written at 0 ms and E2 to E4 are held. E5 at 1000 ms goes out with a
      // count of 4, which includes itself. E6 is held and goes out with E7 at 2000 ms (count 2).
      if (std::string(e.what) != "-") failures.failed(e.what, start + e.at);
      // flush_due runs after every event, failure or not. This is how held failures come out on a
      // later quiet turn: the 900 ms turn is too early, the 1200 ms turn writes E3. A single held
      // failure is written with no count suffix, as "E2" shows.
      failures.flush_due(start + e.at);
    }
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "quorvel_api::gateway");
      lines.push_back(r.text);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RepeatedFailureLog, WritesAtItsLevelAndCountsInItsOwnWord) {
  quorvel_testing::LogCapture log;
  // A warn-level log whose count suffix says "drops". The flush exactly one second after D1 writes
  // D3 with a count of 2, covering D2 and D3.
  RepeatedFailureLog drops(spdlog::level::warn, "drops");
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  drops.failed("D1", start);
  drops.failed("D2", start + 10ms);
  drops.failed("D3", start + 20ms);
  drops.flush_due(start + 1s);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "D1");
  EXPECT_EQ(records[1].text, "D3 (2 drops since the last line)");
  for (const auto& r : records) EXPECT_EQ(r.level, spdlog::level::warn);
}

}  // namespace
