// The Windows programs carrying traffic under Wine, on the simulator's libusb-1.0.dll: a pair of
// Windows gateways, the service's console mode as one end, and a Linux gateway against a
// Windows one on one cable. This driver is a Linux program: Wine's sockets are the host's, so
// its applications reach the Windows programs on 127.0.0.1, and a signal reaches a Windows
// process as it reaches any other (SIGINT becomes Wine's console Ctrl+C event).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;

constexpr std::uint32_t DATAGRAMS = 500;
constexpr std::size_t DATAGRAM_SIZE = 1000;
constexpr std::size_t MESSAGE_SIZE = 5'000'000;
const std::string STOPPED = "网关已停止。";

// Wine's standard streams end lines as Windows does.
std::string unix_lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

class WineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shared lock of the build's prefix, as every Windows program of the run holds it:
    // the server is not ended or made anew while these tests run.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr) {
      lock_fd_ =
          ::open((std::string(prefix) + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_SH);
    }
  }
  static void TearDownTestSuite() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }
  void SetUp() override {
    if (!windows_programs_given())
      GTEST_SKIP() << "run by the Windows build's ctest, which names its programs and Wine";
  }

 private:
  static inline int lock_fd_ = -1;
};

// The data folder of the service's console mode: Wine sets ProgramData itself, whatever the
// environment says, so it is the prefix's own (ctest keeps the other user of it apart).
std::filesystem::path service_data() {
  return std::filesystem::path(std::getenv("WINEPREFIX")) / "drive_c" / "ProgramData" / "Quorvel";
}

// The service's console command as side b: config.json in its data folder says what the
// command line says to the gateway.
std::unique_ptr<Process> start_service(Side& b) {
  const auto data = service_data();
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.json") << fmt::format(
      R"({{"gateway": {{"role": "responder", "local_port": {}, "remote_port": {}}}}})",
      b.local_port, b.app->port());
  ProcessOptions o = windows_program("quorvel-service.exe", {"console"});
  const auto env = simulator_env(b.sim_config);
  o.env.insert(o.env.end(), env.begin() + 1, env.end());
  o.cwd = b.dir;
  o.name = "service-b";
  return std::make_unique<Process>(std::move(o));
}

// The console program logs to standard error, the service's console mode to standard output.
bool wait_running(Process& p, bool service) {
  return service ? p.wait_for_out(RUNNING, STARTUP) : p.wait_for_err(RUNNING, STARTUP);
}

// Ctrl+C, and a clean end: status 0 and, for the console program, its closing line.
void stop_cleanly(Process& p, bool service) {
  ASSERT_NO_FATAL_FAILURE(stop(p));
  if (service)
    EXPECT_NE(p.out().find("Shutting down gateway..."), std::string::npos) << p.out();
  else
    EXPECT_TRUE(unix_lines(p.out()).ends_with(STOPPED + "\n")) << p.out();
}

struct Receiver {
  const char* name;
  bool service;
};

class WindowsPair : public WineTest, public ::testing::WithParamInterface<Receiver> {};

// RTL8153 against AX88772C, snapshot kept: 500 datagrams of 1000 bytes, then one message of
// 5 MB in chunk datagrams, arrive intact and in order; Ctrl+C stops both.
TEST_P(WindowsPair, CarriesDatagramsAndAChunkedMessageAndStopsOnCtrlC) {
  const bool service = GetParam().service;
  GatewayPair pair({.rate_mbps = 100}, "", Build::Windows, Build::Windows);
  auto a = pair.start(pair.a());
  auto b = service ? start_service(pair.b()) : pair.start(pair.b());
  ASSERT_TRUE(wait_running(*a, false)) << a->err();
  ASSERT_TRUE(wait_running(*b, service)) << b->out() << b->err();

  std::vector<Bytes> sent;
  for (std::uint32_t k = 0; k < DATAGRAMS; ++k) {
    sent.push_back(numbered_datagram(k, DATAGRAM_SIZE));
    ASSERT_TRUE(pair.a().app->send(pair.a().local_port, sent.back()));
  }
  sent.push_back(plain_datagram(MESSAGE_SIZE, 7));
  pair.a().app->send_chunked(pair.a().local_port, sent.back(), 7, 1ms);

  const UdpApp& app = *pair.b().app;
  ASSERT_TRUE(app.wait_for_count(sent.size(), DELIVERY)) << app.count() << " of " << sent.size();
  const auto got = app.received();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(got[i].crc_ok) << i;
    EXPECT_TRUE(got[i].message == sent[i]) << "message " << i << " differs or is out of order";
  }
  EXPECT_EQ(app.repeated_chunks(), 0u);
  // A save under way moves the file to its .bak before the new one takes its place, and a
  // restart resumes from either.
  const auto kept = [](const std::filesystem::path& snapshot) {
    return std::filesystem::exists(snapshot) ||
           std::filesystem::exists(std::filesystem::path(snapshot).replace_extension(".bak"));
  };
  EXPECT_TRUE(kept(pair.a().dir / "gateway_session_a.json"));
  EXPECT_TRUE(kept((service ? service_data() : pair.b().dir) / "gateway_session_b.json"));

  stop_cleanly(*b, service);
  stop_cleanly(*a, false);
  if (service) std::filesystem::remove_all(service_data());
}

INSTANTIATE_TEST_SUITE_P(Receivers, WindowsPair,
                         ::testing::Values(Receiver{"gateway", false}, Receiver{"service", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiving Windows gateway killed mid-stream and started again: with the snapshot kept,
// everything the sending side accepted arrives, in order.
TEST_F(WineTest, AKilledReceiverLosesNothingAcknowledged) {
  GatewayPair pair({.rate_mbps = 100}, "", Build::Windows, Build::Windows);
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  Stream stream(*pair.a().app, pair.a().local_port, 200, 200);
  ASSERT_TRUE(wait_until([&] { return pair.b().app->count() >= 200; }, DELIVERY));
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  const auto killed = Steady::now();
  const auto killed_at = pair.b().app->count();
  std::this_thread::sleep_for(1s);
  b = pair.start(pair.b());
  // Wine frees a killed process's sockets when its server gets round to it, on a busy machine
  // later than the simulator waits to bind the cable's port: that start fails in the simulator,
  // and another is made.
  bool running = b->wait_for_err(RUNNING, STARTUP);
  for (int k = 0; k < 2 && !running && b->err().find("Winsock error 10048") != std::string::npos;
       ++k) {
    std::printf("[ harness  ] restart %d: the killed receiver's cable port was still held\n",
                k + 1);
    b = pair.start(pair.b());
    running = b->wait_for_err(RUNNING, STARTUP);
  }
  ASSERT_TRUE(running) << b->err();
  ASSERT_TRUE(wait_until([&] { return pair.b().app->count() >= killed_at + 400; }, DELIVERY));
  stream.stop();
  // What piled up meanwhile comes at the line's pace once the receiver is back.
  const SocketDrops drops(*pair.b().app, LINE_100_BYTES_PER_S / 200, 200);
  StreamRules rules = StreamRules::after_kills({killed}, RECEIVE_WINDOW);
  rules.drops = &drops;
  expect_stream(*pair.b().app, 0, stream.sent(), rules);
  stop_cleanly(*b, false);
  stop_cleanly(*a, false);
}

// A Linux gateway against a Windows one on one cable, both directions at once: the two builds
// speak the same frames. Between two rounds the Windows side stops and starts again, so it
// resumes from its snapshot against the Linux side's session.
TEST_F(WineTest, ALinuxAndAWindowsGatewayShareOneCable) {
  GatewayPair pair({.rate_mbps = 100}, "", Build::Linux, Build::Windows);
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  for (std::uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::uint32_t to_b_first = round * 10'000;
    const std::uint32_t to_a_first = 100'000 + round * 10'000;
    Stream to_b(*pair.a().app, pair.a().local_port, 300, 600, to_b_first);
    Stream to_a(*pair.b().app, pair.b().local_port, 300, 600, to_a_first);
    std::this_thread::sleep_for(2s);
    to_b.stop();
    to_a.stop();
    const SocketDrops drops_b(*pair.b().app, 300, 600);
    const SocketDrops drops_a(*pair.a().app, 300, 600);
    expect_stream(*pair.b().app, to_b_first, to_b_first + to_b.sent(),
                  StreamRules::less_socket_drops(drops_b));
    expect_stream(*pair.a().app, to_a_first, to_a_first + to_a.sent(),
                  StreamRules::less_socket_drops(drops_a));
    if (round == 0) {
      stop_cleanly(*b, false);
      b = pair.start(pair.b());
      ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
      ASSERT_TRUE(b->wait_for_err(CONNECTED, STARTUP)) << b->err();
    }
  }
  stop_cleanly(*b, false);
  stop_cleanly(*a, false);
}

}  // namespace
