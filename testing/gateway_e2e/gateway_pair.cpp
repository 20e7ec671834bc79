/*
 * Builds the harness of two gateways joined by one simulated cable. Environment lookups pick the
 * gateway program, the simulator library and Wine's settings, and fall back to build-time defaults
 * when unset. The constructor gives each side a folder under one temporary directory, a local
 * port, its application and a simulator configuration naming an adapter and its end of the cable.
 * options() turns a side into a command line and environment, and start() runs it and adds its pid
 * to the stall watch. The destructor reads the drop reports the simulators wrote into each folder,
 * and fails the test only when the cable was lossless.
 */
#include "gateway_pair.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel_e2e {

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}
}  // namespace

std::string gateway_program() {
  return env_or("QUORVEL_GATEWAY_EXE", QUORVEL_E2E_DEFAULT_GATEWAY);
}
std::string simulator_preload() {
  return env_or("QUORVEL_E2E_PRELOAD", QUORVEL_E2E_DEFAULT_PRELOAD);
}

// The preload must stay the first entry, because options() drops exactly the first entry for a
// Windows side.
std::vector<std::string> simulator_env(const std::string& sim_config) {
  // A path relative to the program's folder, which Wine understands as well.
  return {"LD_PRELOAD=" + simulator_preload(), "QUORVEL_USBSIM=" + sim_config,
          "QUORVEL_LOG_STYLE=never", "QUORVEL_LOG=info",
          std::string("QUORVEL_USBSIM_DROPS=") + CABLE_DROPS_FILE};
}

// The simulator is repeated ahead of the slow-sync library because, given as extra_env, this
// LD_PRELOAD comes after simulator_env's and replaces it when the environment is merged.
std::vector<std::string> slow_sync_env(int delay_ms) {
  return {"LD_PRELOAD=" + simulator_preload() + ":" +
              env_or("QUORVEL_E2E_SLOW_SYNC", QUORVEL_E2E_DEFAULT_SLOW_SYNC),
          fmt::format("QUORVEL_TEST_SYNC_DELAY_MS={}", delay_ms)};
}

// True only when all three variables are set; an empty value still counts as set.
bool windows_programs_given() {
  for (const char* name : {"QUORVEL_WINDOWS_BIN", "QUORVEL_WINE64", "WINEPREFIX"})
    if (std::getenv(name) == nullptr) return false;
  return true;
}

// The Wine loader is the program and the executable's path is its first argument, e.g.
// QUORVEL_WINDOWS_BIN unset gives "./quorvel-gateway.exe". The empty LD_PRELOAD replaces any the
// test itself inherited.
ProcessOptions windows_program(const std::string& exe, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = env_or("QUORVEL_WINE64", "wine64");
  o.args = {(std::filesystem::path(env_or("QUORVEL_WINDOWS_BIN", ".")) / exe).string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The simulator is the DLL beside the program; Wine's own chatter stays off.
  o.env = {"LD_PRELOAD=", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
  return o;
}

namespace {

// For example, a 100 Mbit/s cable with defaults gives "rate=100 loss=0 corrupt=0 duplicate=0
// seed=1".
std::string cable_settings(const CableOptions& c) {
  return fmt::format("rate={} loss={} corrupt={} duplicate={} seed={}", c.rate_mbps, c.loss,
                     c.corrupt, c.duplicate, c.seed);
}

}  // namespace

GatewayPair::GatewayPair(CableOptions cable, std::string extra_adapter_settings_a, Build build_a,
                         Build build_b)
    : lossless_(cable.loss == 0 && cable.corrupt == 0 && cable.duplicate == 0),
      stalls_(std::make_unique<StallWatch>(std::vector<int>{::getpid()})) {
  // The cable's two ends need distinct ports, so b's is drawn again until it differs from a's.
  const auto cable_a = free_udp_port();
  auto cable_b = free_udp_port();
  while (cable_b == cable_a) cable_b = free_udp_port();
  a_.role = 'a';
  b_.role = 'b';
  a_.build = build_a;
  b_.build = build_b;
  for (Side* s : {&a_, &b_}) {
    s->dir = dir_.path() / std::string(1, s->role);
    std::filesystem::create_directories(s->dir);
    s->local_port = free_udp_port();
    s->app = std::make_unique<UdpApp>();
    s->app->set_stalls(stalls_.get());
  }
  // Two chip families, so both drivers carry the traffic.
  a_.sim_config =
      fmt::format("adapter a chip=rtl8153 bus=1 address=2 {}; cable a udp={} peer={} {}",
                  extra_adapter_settings_a, cable_a, cable_b, cable_settings(cable));
  // b's end keeps the rate but is seeded 1000 apart (seed 1 becomes 1001), so its faults are drawn
  // from another sequence; with faults_from_a_only its fault rates are zeroed.
  CableOptions other = cable;
  other.seed = cable.seed + 1000;
  if (cable.faults_from_a_only) other.loss = other.corrupt = other.duplicate = 0;
  b_.sim_config = fmt::format("adapter b chip=ax88772c bus=1 address=2; cable b udp={} peer={} {}",
                              cable_b, cable_a, cable_settings(other));
}

// lossless_ was fixed at construction from a's cable options, before faults_from_a_only could zero
// b's.
GatewayPair::~GatewayPair() {
  const std::string drops = unexplained_cable_drops();
  if (drops.empty()) return;
  // On a lossy cable the programs must recover from these too; there they are only told.
  if (lossless_)
    ADD_FAILURE() << "the lossless simulated cable dropped frames:\n" << drops;
  else
    std::printf("[ harness  ] the simulated cable dropped frames beyond its faults:\n%s",
                drops.c_str());
}

std::string GatewayPair::unexplained_cable_drops() const {
  std::string out;
  for (const Side* s : {&a_, &b_})
    if (const auto path = s->dir / CABLE_DROPS_FILE; std::filesystem::exists(path))
      out += read_file(path);
  return out;
}

std::unique_ptr<Process> GatewayPair::start(Side& side, std::vector<std::string> extra_args,
                                            std::vector<std::string> extra_env) {
  // Adding the pid to the watch makes this program's run-queue waits count in the applications'
  // checks.
  auto process =
      std::make_unique<Process>(options(side, std::move(extra_args), std::move(extra_env)));
  watch(*process);
  return process;
}

ProcessOptions GatewayPair::options(Side& side, std::vector<std::string> extra_args,
                                    std::vector<std::string> extra_env) {
  // Role letter, local port, application port, then the extras, e.g. "a 40000 40001 --no-persist".
  std::vector<std::string> args{std::string(1, side.role), std::to_string(side.local_port),
                                std::to_string(side.app->port())};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessOptions o;
  if (side.build == Build::Windows) {
    o = windows_program("quorvel-gateway.exe", std::move(args));
    // Everything but simulator_env's LD_PRELOAD goes after Wine's entries, so the Windows side
    // keeps the empty preload.
    const auto env = simulator_env(side.sim_config);
    o.env.insert(o.env.end(), env.begin() + 1, env.end());
  } else {
    o.program = gateway_program();
    o.args = std::move(args);
    o.env = simulator_env(side.sim_config);
  }
  // Appended last, so the merge lets these override any entry of the same name.
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.cwd = side.dir;
  // The counter runs over both sides (gateway-a-1, gateway-b-2, gateway-a-3), so a restarted side
  // writes new output files instead of truncating the earlier ones.
  o.name = fmt::format("gateway-{}-{}", side.role, ++starts_);
  return o;
}

}  // namespace quorvel_e2e
