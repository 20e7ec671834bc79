// Two Windows gateways under Wine flooded by their application: what the pair delivers does not
// fall below what a stream at about its capacity gets, and Ctrl+C during the flood ends the
// flooded gateway promptly. A flood loads the machine and Wine's server, so this runs alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
constexpr auto MEASURED = 4s;

class WineFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows_programs_given())
      GTEST_SKIP() << "run by the Windows build's ctest, which names its programs and Wine";
    // The shared lock of the build's prefix, as every Windows program of the run holds it.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr) {
      lock_fd_ =
          ::open((std::string(prefix) + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_SH);
    }
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

 private:
  int lock_fd_ = -1;
};

// Datagrams per second that reached b's application over MEASURED, those its own socket
// dropped (the test's, not the gateways') counted as arrived.
double delivered_per_second(const UdpApp& app) {
  const auto drops = [&] { return udp_drops(app.port()).value_or(0); };
  const std::size_t got = app.count();
  const std::uint64_t dropped = drops();
  const auto from = Steady::now();
  std::this_thread::sleep_for(MEASURED);
  const double elapsed = seconds(Steady::now() - from);
  return static_cast<double>(app.count() - got + (drops() - dropped)) / elapsed;
}

TEST_F(WineFlood, AFloodDeliversWhatAStreamAtCapacityGetsAndCtrlCEndsIt) {
  GatewayPair pair({.rate_mbps = LINE_MBPS}, "", Build::Windows, Build::Windows);
  std::unique_ptr<Process> a, b;
  // Without the snapshot's file calls, which under Wine vary with the disk's load.
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b, {"--no-persist"}));
  const UdpApp& app_b = *pair.b().app;

  double paced = 0;
  {
    WindowedStream stream(*pair.a().app, pair.a().local_port, app_b, SIZE, 256);
    ASSERT_TRUE(wait_until([&] { return app_b.count() >= 500; }, DELIVERY)) << a->err();
    paced = delivered_per_second(app_b);
  }
  // Twice the line: far above what the pair carries under Wine.
  Flood flood(*pair.a().app, pair.a().local_port, SIZE, 2 * LINE_MBPS);
  ASSERT_TRUE(a->wait_for_err("[TX] Dropped UDP datagram", DELIVERY)) << a->err();
  const double flooded = delivered_per_second(app_b);
  std::printf("[ figures  ] 1400 B datagrams delivered: paced %.0f/s, flooded %.0f/s\n", paced,
              flooded);
  // Wine's pace varies from run to run: a margin for that, far above a loop that stalls.
  EXPECT_GE(flooded, 0.5 * paced) << "paced " << paced << "/s, flooded " << flooded << "/s";
  EXPECT_EQ(a->err().find(DISCONNECTED), std::string::npos) << a->err();
  EXPECT_EQ(b->err().find(DISCONNECTED), std::string::npos) << b->err();

  const auto stop_at = Steady::now();
  a->signal(SIGINT);
  const auto status = a->wait_for(20s);
  const double stop_s = seconds(Steady::now() - stop_at);
  flood.stop();
  std::printf("[ figures  ] stop during the flood: %.2f s\n", stop_s);
  ASSERT_TRUE(status.has_value()) << a->err();
  EXPECT_EQ(*status, 0) << a->err();
  EXPECT_LE(stop_s, 2.0) << a->err();
  ASSERT_NO_FATAL_FAILURE(stop(*b));
}

}  // namespace
