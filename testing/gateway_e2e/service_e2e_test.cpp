// quorvel-service's console command as one end of the link, configured by config.json in its
// data folder, against a quorvel-gateway at the other end; and the stop of both programs, and of
// the service under the service manager stand-in, while the engine waits for a peer that never
// answers.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// What the engine is doing when the stop comes. Each has a simulated adapter that keeps it
// there far longer than a prompt stop may take.
enum class Doing {
  LinkWait,      // no cable: the carrier never comes, connect would wait 30 s
  Handshake,     // a cable whose other end never answers: 30 s of SYNs
  UsbOpen,       // an AX88772C, whose set-up pauses for about half a second
  RestartDelay,  // an adapter it cannot claim: after the fourth failure it waits 4 s
};

constexpr auto PROMPT = 2s;  // far below those waits, with room for a loaded machine
const std::string CONNECTING = "Establishing Quorvel connection...";
const std::string OPENING = "Initializing USB device...";
const std::string FAILED = "Gateway connection failed: ";
const std::string SHUTTING_DOWN = "Shutting down gateway...";

// One program alone on its simulated adapter, in a folder of its own; the simulator logs
// every libusb call there, so the test sees the frames it sends.
class LoneProgram {
 public:
  explicit LoneProgram(Doing doing) : doing_(doing) {
    std::filesystem::create_directories(data());
    std::ofstream(data() / "config.json") << fmt::format(
        R"({{"gateway": {{"role": "initiator", "local_port": {}, "remote_port": {}}}}})",
        local_port_, remote_port_);
  }

  std::filesystem::path data() const { return dir_.path() / "Quorvel"; }

  // The environment of quorvel-service's commands, without the simulator.
  std::vector<std::string> service_env() const {
    return {"ProgramData=" + dir_.path().string(),
            "QUORVEL_SERVICE_REGISTRY=" + (dir_.path() / "registry").string()};
  }

  std::unique_ptr<Process> start(const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = service_env();
    for (std::string& e : simulator_env(sim_config())) o.env.push_back(std::move(e));
    o.env.push_back("QUORVEL_USBSIM_LOG=" + sim_log().string());
    o.cwd = dir_.path();
    o.name = fmt::format("run{}", ++runs_);
    return std::make_unique<Process>(std::move(o));
  }
  std::unique_ptr<Process> start_gateway() {
    return start(gateway_program(),
                 {"a", std::to_string(local_port_), std::to_string(remote_port_)});
  }

  // The frames the program has handed to its adapter.
  std::size_t frames_sent() const { return count_of(read_file(sim_log()), " bulk 02 length "); }

  // Whether `log` shows the program in the middle of what the case is about.
  bool in_the_middle(const std::string& log) const {
    switch (doing_) {
      case Doing::LinkWait:
        return log.find(CONNECTING) != std::string::npos;
      case Doing::Handshake:
        return log.find(CONNECTING) != std::string::npos && frames_sent() >= 2;
      case Doing::UsbOpen:
        return log.find(OPENING) != std::string::npos;
      case Doing::RestartDelay:
        return count_of(log, FAILED) >= 4;
    }
    return false;
  }

 private:
  std::filesystem::path sim_log() const { return dir_.path() / "usbsim.log"; }
  std::string sim_config() const {
    switch (doing_) {
      case Doing::LinkWait:
        return "adapter x chip=rtl8153 bus=1 address=2";
      case Doing::Handshake:
        // The peer's port is never opened: a peer that has not started counts as present,
        // so the carrier is up and the SYNs go out unanswered.
        return fmt::format("adapter x chip=rtl8153 bus=1 address=2; cable x udp={} peer={}",
                           cable_port_, cable_peer_port_);
      case Doing::UsbOpen:
        return "adapter x chip=ax88772c bus=1 address=2";
      case Doing::RestartDelay:
        return "adapter x chip=rtl8152 bus=1 address=2 claim=BUSY";
    }
    return "";
  }

  Doing doing_;
  TempDir dir_;
  std::uint16_t local_port_ = free_udp_port();
  std::uint16_t remote_port_ = free_udp_port();
  std::uint16_t cable_port_ = free_udp_port();
  std::uint16_t cable_peer_port_ = free_udp_port();
  int runs_ = 0;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// What the log must show after a stop in the middle of `doing`: the stop was taken for a stop,
// never for a failed connection, and came where the case meant it to.
void expect_stopped_there(Doing doing, const std::string& log, std::size_t frames_sent,
                          const std::string& name) {
  switch (doing) {
    case Doing::LinkWait:
      EXPECT_EQ(frames_sent, 0u) << name << ": the stop came after the link wait";
      [[fallthrough]];
    case Doing::Handshake:
      EXPECT_EQ(count_of(log, FAILED), 0u) << name << '\n' << log;
      EXPECT_NE(log.find(SHUTTING_DOWN), std::string::npos) << name << '\n' << log;
      break;
    case Doing::UsbOpen:
      // The engine looks at the flag as soon as the open is done.
      EXPECT_EQ(log.find(CONNECTING), std::string::npos) << name << '\n' << log;
      EXPECT_NE(log.find(SHUTTING_DOWN), std::string::npos) << name << '\n' << log;
      break;
    case Doing::RestartDelay:
      EXPECT_EQ(count_of(log, OPENING), 4u) << name << ": another attempt after the stop";
      break;
  }
}

TEST(StopWithoutPeer, CtrlCEndsEitherProgramPromptlyWhateverTheEngineWaitsFor) {
  // The console program's stop during the restart delay is StopSignalsEndARetryingRunPromptly's.
  const struct {
    const char* name;
    bool service;
    Doing doing;
  } cases[] = {
      {"quorvel-gateway, link wait", false, Doing::LinkWait},
      {"quorvel-gateway, handshake", false, Doing::Handshake},
      {"quorvel-gateway, USB open", false, Doing::UsbOpen},
      {"quorvel-service console, link wait", true, Doing::LinkWait},
      {"quorvel-service console, handshake", true, Doing::Handshake},
      {"quorvel-service console, USB open", true, Doing::UsbOpen},
      {"quorvel-service console, restart delay", true, Doing::RestartDelay},
  };
  for (const auto& c : cases) {
    LoneProgram lone(c.doing);
    auto p = c.service ? lone.start(service_program(), {"console"}) : lone.start_gateway();
    const auto log = [&] { return p->out() + p->err(); };
    ASSERT_TRUE(eventually([&] { return lone.in_the_middle(log()); }, 20s)) << c.name << '\n'
                                                                            << log();
    const auto sent = std::chrono::steady_clock::now();
    p->signal(SIGINT);
    const auto status = p->wait_for(PROMPT);
    const long long took = ms_since(sent);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running " << took << " ms after Ctrl+C\n"
                                    << log();
    EXPECT_EQ(*status, 0) << c.name << '\n' << log();
    expect_stopped_there(c.doing, log(), lone.frames_sent(), c.name);
    std::printf("%s: stopped %lld ms after Ctrl+C\n", c.name, took);
  }
}

TEST(StopWithoutPeer, TheServiceReportsStoppedPromptlyAfterAStopDuringConnect) {
  // The service manager stand-in's Stop control is SIGTERM; its registry records the reports,
  // which `quorvel-service status` reads as the service manager's answer.
  const auto state_of = [](LoneProgram& lone) {
    ProcessOptions o;
    o.program = service_program();
    o.args = {"status"};
    o.env = lone.service_env();
    o.cwd = lone.data().parent_path();
    o.name = "status";
    Process status(std::move(o));
    EXPECT_EQ(status.wait_for(20s), 0);
    return status.out();
  };
  for (const Doing doing : {Doing::LinkWait, Doing::Handshake}) {
    const std::string name = doing == Doing::LinkWait ? "link wait" : "handshake";
    LoneProgram lone(doing);
    auto install = lone.start(service_program(), {"install"});
    ASSERT_EQ(install->wait_for(20s), 0) << install->out() << install->err();
    auto service = lone.start(service_program(), {"run"});
    const auto log = [&] { return read_file(lone.data() / "gateway.log"); };
    ASSERT_TRUE(eventually([&] { return lone.in_the_middle(log()); }, 20s)) << name << '\n'
                                                                            << log();
    ASSERT_NE(state_of(lone).find("状态: Running\n"), std::string::npos) << name;

    const auto sent = std::chrono::steady_clock::now();
    service->signal(SIGTERM);
    const bool stopped = eventually(
        [&] { return state_of(lone).find("状态: Stopped\n") != std::string::npos; }, PROMPT);
    const long long took = ms_since(sent);
    ASSERT_TRUE(stopped) << name << ": no Stopped report " << took << " ms after Stop\n" << log();
    EXPECT_EQ(service->wait_for(PROMPT), 0) << name;
    EXPECT_EQ(service->out() + service->err(), "") << name;
    expect_stopped_there(doing, log(), lone.frames_sent(), name);
    EXPECT_NE(log().find("[INFO] Quorvel Gateway service stopped\n"), std::string::npos) << log();
    std::printf("service, %s: Stopped reported %lld ms after Stop\n", name.c_str(), took);
  }
}

}  // namespace
