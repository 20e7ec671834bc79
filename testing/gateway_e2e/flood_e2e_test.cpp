// An application that offers several times the line rate: the pair carries about the line's
// rate, the peer stays connected, the drops are counted in a line a second, and a Ctrl+C ends
// the flooded gateway at once. A flood loads the machine, so this runs alone.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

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

// Mbit/s that reached `app` over `span`: what the application got, which is what was carried.
// A measure below `floor` where the application's own socket dropped while the machine was to
// blame (a late reader, a gateway kept from the processors) is the harness's and taken again, a
// few times; one where it dropped while all were on time shows a gateway that hands on in
// bursts, faster than the line, and fails.
double carried(const UdpApp& app, std::chrono::milliseconds span, double floor,
               const SocketDrops& judge) {
  constexpr int TRIES = 4;
  double best = 0;
  for (int k = 0; k < TRIES; ++k) {
    const std::size_t first = app.reads().size();
    const std::size_t got = app.count();
    const auto from = Steady::now();
    std::this_thread::sleep_for(span);
    const double elapsed = seconds(Steady::now() - from);
    const double mbps = static_cast<double>((app.count() - got) * SIZE) * 8 / 1e6 / elapsed;
    best = std::max(best, mbps);
    if (mbps >= floor) return mbps;
    const auto judged = judge_socket_drops(app, judge, first);
    if (!judged.all_excused()) {
      ADD_FAILURE() << mbps << " Mbit/s, below " << floor << "; "
                    << (judged.any() ? judged.why : "the application's socket dropped none");
      return mbps;
    }
    std::printf("[ harness  ] %.1f Mbit/s below %.1f, measured again: %s\n", mbps, floor,
                judged.why.c_str());
  }
  return best;
}

// Ctrl+C while the application keeps sending: the gateway ends, with 0, within about a second.
void expect_prompt_stop(Process& gateway, Flood& flood) {
  const auto stop_at = Steady::now();
  gateway.signal(SIGINT);
  const auto status = gateway.wait_for(10s);
  const double stop_s = seconds(Steady::now() - stop_at);
  flood.stop();
  ASSERT_TRUE(status.has_value()) << gateway.err();
  EXPECT_EQ(*status, 0) << gateway.err();
  std::printf("[ figures  ] stop during the flood: %.2f s\n", stop_s);
  EXPECT_LE(stop_s, 1.5 * SLOWDOWN) << gateway.err();
}

TEST(Flood, ThePairCarriesTheLineAndAStopIsPrompt) {
  GatewayPair pair(CableOptions{.rate_mbps = LINE_MBPS});
  std::unique_ptr<Process> a, b;
  // Without the snapshot, whose saves on a loaded machine's disk would set the pace instead.
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b, {"--no-persist"}));
  UdpApp& app_b = *pair.b().app;

  const StallWatch& watch = pair.stalls();
  const SocketDrops judge(app_b, LINE_MBPS * 1e6 / 8 / SIZE, SIZE, &watch);
  // Margins for a loaded machine, where the two spans do not see the same load.
  const double floor = 0.4 * LINE_MBPS / SLOWDOWN;

  // What this machine's pair carries for a sender that keeps pace, then under the flood.
  double paced = 0;
  {
    WindowedStream stream(*pair.a().app, pair.a().local_port, app_b, SIZE, 512);
    ASSERT_TRUE(wait_until([&] { return app_b.count() >= 1000; }, DELIVERY)) << a->err();
    paced = carried(app_b, 3s, floor, judge);
  }
  const auto from = Steady::now();
  Flood flood(*pair.a().app, pair.a().local_port, SIZE, 5 * LINE_MBPS);
  ASSERT_TRUE(a->wait_for_err(DROP_LINE, DELIVERY)) << a->err();
  const double flooded = carried(app_b, 3s, std::max(floor, 0.7 * paced), judge);
  std::printf("[ figures  ] paced %.1f Mbit/s, flooded %.1f Mbit/s\n", paced, flooded);
  EXPECT_GE(flooded, 0.7 * paced);
  EXPECT_GE(flooded, floor);

  // Heartbeats and acknowledgements kept their pace: neither side lost the link.
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  EXPECT_EQ(b->err().find(DISCONNECTED), std::string::npos) << b->err();

  // The stop comes round while the application keeps sending.
  ASSERT_NO_FATAL_FAILURE(expect_prompt_stop(*a, flood));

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

  ASSERT_NO_FATAL_FAILURE(expect_prompt_stop(*a, flood));
  const std::size_t lines = count_of(a->err(), DROP_LINE);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(static_cast<double>(lines), seconds(Steady::now() - from) + 3) << lines << " lines";
}

}  // namespace
