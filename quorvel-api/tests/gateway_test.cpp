/*
 * Tests gateway helpers and run_gateway's restart loop: stats_interval_from parsing, the
 * PendingQueue limits, delivered_bytes on chunk datagrams and link_config's session path. For the
 * restarts, the Restarts fake supplies the connection runner and the clock. Each connection
 * records its virtual start time and returns the next scripted result, and the clock's sleep only
 * advances now. When the script runs out, the runner clears the running flag, which ends the loop.
 * The tests then read the gaps between starts and the log lines.
 */
#include "quorvel_api/gateway.hpp"

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"

namespace {

using namespace quorvel_api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepted: one optional leading '+' then decimal digits, leading zeros allowed. The largest
// 64-bit unsigned value maps to milliseconds::max(), one more falls back to the default. Anything
// else, unset included, gives the 5000 ms default.
TEST(StatsInterval, DigitsWithOnePlusElseTheDefault) {
  const struct {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, 5000ms},
      {"0", 0ms},
      {"250", 250ms},
      {"+250", 250ms},
      {"007", 7ms},
      {"18446744073709551615", std::chrono::milliseconds::max()},
      {"18446744073709551616", 5000ms},
      {"", 5000ms},
      {"+", 5000ms},
      {"++5", 5000ms},
      {"-5", 5000ms},
      {" 250", 5000ms},
      {"250 ", 5000ms},
      {"25x", 5000ms},
      {"1e3", 5000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stats_interval_from(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(PendingQueue, LimitsDatagramsAndBytes) {
  const quorvel_platform::Endpoint from{{127, 0, 0, 1}, 4000};
  PendingQueue q;
  const Bytes small(10, 1);
  // 1024 ten-byte datagrams reach the count limit long before the byte limit.
  for (std::size_t i = 0; i < PENDING_QUEUE_DATAGRAMS; ++i) ASSERT_TRUE(q.admit(small, from));
  EXPECT_FALSE(q.admit(Bytes{}, from)) << "the 1025th, however small";
  EXPECT_EQ(q.size(), 1024u);
  EXPECT_EQ(q.bytes(), 10240u);
  // pop_front gives back the popped datagram's bytes, making room for one more.
  q.pop_front();
  EXPECT_EQ(q.bytes(), 10230u);
  EXPECT_TRUE(q.admit(small, from));

  PendingQueue big;
  const Bytes datagram(65507, 2);
  std::uint64_t total = 0;
  // Fills with datagrams of 65507 bytes while the total still fits within PENDING_QUEUE_BYTES.
  while (total + datagram.size() <= PENDING_QUEUE_BYTES) {
    ASSERT_TRUE(big.admit(datagram, from));
    total += datagram.size();
  }
  EXPECT_FALSE(big.admit(datagram, from)) << "beyond 32 MiB";
  // The remainder fills the queue exactly to the limit, so a total equal to the limit is accepted.
  const Bytes fits(PENDING_QUEUE_BYTES - total, 3);
  EXPECT_TRUE(big.admit(fits, from)) << "a smaller one that fits is still taken";
  EXPECT_EQ(big.bytes(), PENDING_QUEUE_BYTES);
  // The front is the first datagram admitted, with its source kept.
  EXPECT_EQ(big.front().data, datagram);
  EXPECT_EQ(big.front().source, from);
}

TEST(DeliveredBytes, ChunkDatagramsCountTheirPayload) {
  const Bytes payload(100, 7);
  const Bytes series = build_chunk_datagram(3, 1, 2, 0, payload);
  const Bytes single =
      build_chunk_datagram(SINGLE_CHUNK_MSG_ID, 0, 1, message_crc32(payload), payload);
  const Bytes odd = build_chunk_datagram(3, 0, 1, 0, payload);  // count 1, not the single form
  // Chunk datagrams, in a series or in the single form, count only their payload. The odd one, a
  // count of 1 without SINGLE_CHUNK_MSG_ID, counts 112, more than its payload. A raw payload
  // counts its full size.
  EXPECT_EQ(delivered_bytes(series), 100u);
  EXPECT_EQ(delivered_bytes(single), 100u);
  EXPECT_EQ(delivered_bytes(odd), 112u);
  EXPECT_EQ(delivered_bytes(payload), 100u);
  EXPECT_EQ(delivered_bytes(Bytes{}), 0u);
}

TEST(LinkConfigOfGateway, SnapshotPathIsReadAsUtf8) {
  namespace fs = std::filesystem;
  const auto with = [](std::string role, std::optional<std::string> session_path, bool no_persist) {
    GatewayConfig c = GatewayConfig::defaults();
    c.role = std::move(role);
    c.session_path = std::move(session_path);
    c.no_persist = no_persist;
    return c;
  };
  // Without a path, the file name follows the role ("a" gives _a, "responder" gives _b). A given
  // path is used as it is, and no_persist gives no path even when one is set.
  const struct {
    GatewayConfig config;
    std::optional<fs::path> want;
  } cases[] = {
      {with("a", std::nullopt, false), fs::path(u8"gateway_session_a.json")},
      {with("responder", std::nullopt, false), fs::path(u8"gateway_session_b.json")},
      {with("b", "D:\\网关\\s.json", false), fs::path(u8"D:\\网关\\s.json")},
      {with("a", "/srv/网关/会话.json", false), fs::path(u8"/srv/网关/会话.json")},
      {with("a", "/srv/网关/会话.json", true), std::nullopt},
  };
  for (const auto& c : cases) {
    const LinkConfig link = link_config(c.config);
    ASSERT_EQ(link.session_path.has_value(), c.want.has_value());
    // Compared in the native form: the same name, not one that merely converts alike.
    if (c.want) {
      EXPECT_EQ(link.session_path->native(), c.want->native());
    }
  }
}

// run_gateway's restarts on a virtual clock: connections that fail until told otherwise.
struct Restarts {
  // The virtual time, moved only by the fake sleep.
  Clock::time_point now{};
  // Each connection's start offset; the gaps between them are the restart delays.
  std::vector<Clock::duration> starts;  // since the first start
  // Scripted result of each connection, in order.
  std::vector<std::expected<void, ApiError>> results;
  std::vector<bool> came_up;  // per connection; absent: it never came up
  // A shared flag, so the runner and on_sleep can clear the same flag that run_gateway watches.
  RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  // Optional hook called after each sleep has advanced now.
  std::function<void()> on_sleep;

  RestartClock clock() {
    return RestartClock{[this] { return now; },
                        [this](std::chrono::milliseconds d) {
                          now += d;
                          if (on_sleep) on_sleep();
                        }};
  }
  ConnectionRunner connection() {
    return [this](const GatewayConfig&, RunningFlag) -> ConnectionEnd {
      starts.push_back(now - Clock::time_point{});
      const std::size_t n = starts.size() - 1;
      // Past the script, the runner stops the loop and fails once more, so every run ends after
      // one extra connection.
      if (n >= results.size()) {
        running->store(false);
        return {std::unexpected(NotConnected{}), false};
      }
      // A connection missing from came_up counts as one that never came up.
      return {results[n], n < came_up.size() && came_up[n]};
    };
  }
  std::expected<void, ApiError> run(const GatewayConfig& config = GatewayConfig::defaults()) {
    return run_gateway(config, running, connection(), clock());
  }
};

// Each failed connection is followed by a doubled delay, starting at 500 ms and capped at 30 s.
// Ten starts come from nine scripted timeouts plus the final connection that stops the loop.
TEST(RunGateway, WaitsAGrowingDelayBetweenFailedConnections) {
  quorvel_testing::LogCapture log;
  Restarts r;
  r.results.assign(9, std::unexpected(ApiError{Timeout{}}));
  ASSERT_TRUE(r.run().has_value());
  // 0.5, 1, 2, 4, 8, 16, 30, 30, 30 s, each waited in whole 100 ms slices.
  const std::vector<std::int64_t> gaps_ms{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  ASSERT_EQ(r.starts.size(), gaps_ms.size() + 1);
  for (std::size_t i = 0; i < gaps_ms.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.starts[i + 1] - r.starts[i])
                  .count(),
              gaps_ms[i]);
  EXPECT_EQ(log.count("Gateway connection failed: timeout; retrying"), 9u) << "the ninth failure";
  // The info line is logged once the run starts.
  EXPECT_TRUE(log.contains(spdlog::level::info, "系统定时器精度已提升至 1ms"));
}

TEST(RunGateway, TheDelayStartsAgainAfterAConnectionThatCameUp) {
  quorvel_testing::LogCapture log;
  const struct {
    std::vector<bool> came_up;  // one per failed connection
    std::vector<std::int64_t> gaps_ms;
  } cases[] = {
      // A link lost after it ran: 0.5 s, then growing again from there.
      {{false, false, false, true, false, false}, {500, 1000, 2000, 500, 1000, 2000}},
      // Every restart of a long run after a link that ran, however many.
      {{true, true, true, true, true, true, true, true}, std::vector<std::int64_t>(8, 500)},
      // Unreachable long enough to reach the largest delay, then up once.
      {{false, false, false, false, false, false, false, true, false},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 500, 1000}},
  };
  for (const auto& c : cases) {
    Restarts r;
    r.results.assign(c.came_up.size(), std::unexpected(ApiError{NotConnected{}}));
    r.came_up = c.came_up;
    ASSERT_TRUE(r.run().has_value());
    ASSERT_EQ(r.starts.size(), c.gaps_ms.size() + 1);
    for (std::size_t i = 0; i < c.gaps_ms.size(); ++i)
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.starts[i + 1] - r.starts[i])
                    .count(),
                c.gaps_ms[i])
          << "gap " << i;
  }
}

TEST(RunGateway, AFailedCloseAfterAStopStillEndsWithSuccess) {
  quorvel_testing::LogCapture log;
  // With no script, the only connection clears running and fails. run_gateway still logs the
  // failure, does not wait, and returns success.
  Restarts r;  // its only connection sees the stop and fails to close
  ASSERT_TRUE(r.run().has_value());
  EXPECT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(r.now, Clock::time_point{}) << "no wait once running is false";
  EXPECT_TRUE(
      log.contains(spdlog::level::err, "Gateway connection failed: not connected; retrying"));
}

TEST(RunGateway, EndsOnStopOrSuccessAndRefusesABadConfiguration) {
  {
    quorvel_testing::LogCapture log;
    Restarts r;
    // Stopped before the start: no connection is opened, but the info line is still logged.
    r.running->store(false);
    EXPECT_TRUE(r.run().has_value());
    EXPECT_TRUE(r.starts.empty()) << "nothing opened after a stop before the start";
    EXPECT_TRUE(log.contains("系统定时器精度已提升至 1ms"));
  }
  {
    Restarts r;
    r.results = {std::unexpected(ApiError{Timeout{}})};
    // Stopped during the wait: seen at the next slice, without another connection.
    r.on_sleep = [&] {
      if (r.now - Clock::time_point{} >= 200ms) r.running->store(false);
    };
    EXPECT_TRUE(r.run().has_value());
    EXPECT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.now - Clock::time_point{}, Clock::duration(200ms));
  }
  {
    Restarts r;
    // A connection that ends with success ends run_gateway after one start.
    r.results = {std::expected<void, ApiError>{}};
    EXPECT_TRUE(r.run().has_value());
    EXPECT_EQ(r.starts.size(), 1u) << "a connection that stopped cleanly ends the call";
  }
  {
    quorvel_testing::LogCapture log;
    Restarts r;
    GatewayConfig bad = GatewayConfig::defaults();
    // An invalid configuration is refused with the validation text wrapped as a transport and
    // persist error. This happens before the info line and before any connection.
    bad.local_port = 0;
    const auto result = r.run(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()),
              "transport error: persist error: local UDP port must not be zero");
    EXPECT_TRUE(r.starts.empty());
    EXPECT_FALSE(log.contains("系统定时器精度已提升至 1ms")) << "refused before anything else";
  }
}

}  // namespace
