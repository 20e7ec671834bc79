// quorvel-service's console command as one end of the link, configured by config.json in its
// data folder, against a quorvel-gateway at the other end.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

const std::string RUNNING = "Gateway running: UDP :";

std::string service_program() {
  const char* value = std::getenv("QUORVEL_SERVICE_EXE");
  return value != nullptr ? value : QUORVEL_E2E_DEFAULT_SERVICE;
}

TEST(ServiceConsole, CarriesDatagramsBothWaysUntilCtrlC) {
  GatewayPair pair;
  Side& b = pair.b();
  const auto data = b.dir / "Quorvel";
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.json") << fmt::format(
      R"({{"gateway": {{"role": "responder", "local_port": {}, "remote_port": {}}}}})",
      b.local_port, b.app->port());

  auto a = pair.start(pair.a());
  ProcessOptions o;
  o.program = service_program();
  o.args = {"console"};
  o.env = simulator_env(b.sim_config);
  o.env.push_back("ProgramData=" + b.dir.string());
  o.cwd = b.dir;
  o.name = "service-b";
  Process service(std::move(o));
  ASSERT_TRUE(a->wait_for_err(RUNNING, 30s)) << a->err();
  ASSERT_TRUE(service.wait_for_out(RUNNING, 30s)) << service.out() << service.err();

  constexpr std::uint32_t COUNT = 200;
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(pair.a().app->send(pair.a().local_port, numbered_datagram(i)));
    ASSERT_TRUE(b.app->send(b.local_port, numbered_datagram(1000 + i)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(b.app->wait_for_count(COUNT, 60s)) << b.app->count();
  ASSERT_TRUE(pair.a().app->wait_for_count(COUNT, 60s)) << pair.a().app->count();
  const auto to_b = b.app->received();
  const auto to_a = pair.a().app->received();
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    EXPECT_EQ(seq_of(to_b[i].message), i);
    EXPECT_EQ(seq_of(to_a[i].message), 1000 + i);
  }

  // The service keeps its snapshot in the data folder, not where it runs.
  EXPECT_TRUE(std::filesystem::exists(data / "gateway_session_b.json"));
  EXPECT_FALSE(std::filesystem::exists(b.dir / "gateway_session_b.json"));

  service.signal(SIGINT);
  const auto status = service.wait_for(20s);
  ASSERT_TRUE(status.has_value()) << service.out();
  EXPECT_EQ(*status, 0) << service.out() << service.err();
  EXPECT_NE(service.out().find("Shutting down gateway..."), std::string::npos) << service.out();
  EXPECT_EQ(service.err(), "");
  // The service's engine writes its metrics into the data folder, not where it runs.
  EXPECT_TRUE(std::filesystem::exists(data / "gateway_metrics.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(b.dir / "gateway_metrics.jsonl"));
  a->signal(SIGINT);
  EXPECT_EQ(a->wait_for(20s), 0);
}

}  // namespace
