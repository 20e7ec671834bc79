// An application that offers several times the line rate: the pair carries about the line's
// rate, the peer stays connected, the drops are counted in a line a second, and a Ctrl+C ends
// the flooded gateway at once. A flood loads the machine, so this runs alone.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flood.hpp"
#include "gateway_pair.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;

constexpr int LINE_MBPS = 100;
constexpr std::size_t SIZE = 1400;
const std::string DROP_LINE = "[TX] Dropped UDP datagram: pending queue limit reached";

TEST(Flood, ThePairCarriesTheLineAndAStopIsPrompt) {
  GatewayPair pair(CableOptions{.rate_mbps = LINE_MBPS});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_b = *pair.b().app;
  const auto app_drops = [&] { return udp_drops(app_b.port()).value_or(0); };

  Flood flood(*pair.a().app, pair.a().local_port, SIZE, 5 * LINE_MBPS);
  // Measured once the pending queue is full and the flood's drops have begun.
  ASSERT_TRUE(a->wait_for_err(DROP_LINE, DELIVERY)) << a->err();
  const auto from = Steady::now();
  const std::size_t got_before = app_b.count();
  const std::uint64_t app_drops_before = app_drops();
  std::this_thread::sleep_for(4s);
  const double elapsed = seconds(Steady::now() - from);
  const std::size_t got = app_b.count() - got_before;
  // What the receiving application's own socket dropped is this test's, not the gateways'.
  const std::uint64_t harness_drops = app_drops() - app_drops_before;
  const double carried_mbps = static_cast<double>((got + harness_drops) * SIZE) * 8 / 1e6 / elapsed;
  std::printf("[ figures  ] flood: %.1f Mbit/s carried, %llu dropped at the receiver's socket\n",
              carried_mbps, static_cast<unsigned long long>(harness_drops));
  EXPECT_GE(carried_mbps, 0.6 * LINE_MBPS / SLOWDOWN)
      << got << " datagrams arrived and " << harness_drops
      << " were dropped at the receiver's socket";

  // Heartbeats and acknowledgements kept their pace: neither side lost the link.
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  EXPECT_EQ(b->err().find(DISCONNECTED), std::string::npos) << b->err();

  // The stop comes round while the application keeps sending.
  const auto stop_at = Steady::now();
  a->signal(SIGINT);
  const auto status = a->wait_for(10s);
  const double stop_s = seconds(Steady::now() - stop_at);
  flood.stop();
  ASSERT_TRUE(status.has_value()) << a->err();
  EXPECT_EQ(*status, 0) << a->err();
  std::printf("[ figures  ] stop during the flood: %.2f s\n", stop_s);
  EXPECT_LE(stop_s, 1.5 * SLOWDOWN) << a->err();

  // The first drop at once, then a line a second at most, each with its count.
  const std::string log = a->err();
  const std::size_t lines = count_of(log, DROP_LINE);
  EXPECT_LE(static_cast<double>(lines), seconds(Steady::now() - from) + 3) << lines << " lines";
  EXPECT_NE(log.find(" drops since the last line)"), std::string::npos) << lines << " lines";
  ASSERT_NO_FATAL_FAILURE(stop(*b));
}

// The peer killed: the flooded gateway loses the link, waits and tries again, its queue full
// all the while; its drop lines still come once a second and a Ctrl+C still ends it at once.
TEST(Flood, WhileThePeerIsAwayDropsAreCountedOnceASecondAndAStopIsPrompt) {
  GatewayPair pair(CableOptions{.rate_mbps = LINE_MBPS});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  const auto from = Steady::now();
  Flood flood(*pair.a().app, pair.a().local_port, SIZE, 5 * LINE_MBPS);
  // Past heartbeat death, into the restart's waits and the next connection's handshake.
  ASSERT_TRUE(a->wait_for_err(DISCONNECTED, DELIVERY)) << a->err();
  ASSERT_TRUE(a->wait_for_err("Establishing Quorvel connection...", DELIVERY, 2)) << a->err();
  std::this_thread::sleep_for(1s);

  const auto stop_at = Steady::now();
  a->signal(SIGINT);
  const auto status = a->wait_for(10s);
  const double stop_s = seconds(Steady::now() - stop_at);
  flood.stop();
  ASSERT_TRUE(status.has_value()) << a->err();
  EXPECT_EQ(*status, 0) << a->err();
  std::printf("[ figures  ] stop during the flood: %.2f s\n", stop_s);
  EXPECT_LE(stop_s, 1.5 * SLOWDOWN) << a->err();
  const std::size_t lines = count_of(a->err(), DROP_LINE);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(static_cast<double>(lines), seconds(Steady::now() - from) + 3) << lines << " lines";
}

}  // namespace
