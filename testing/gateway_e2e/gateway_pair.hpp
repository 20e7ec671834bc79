#pragma once
// Two quorvel-gateway processes (roles a and b) on simulated adapters joined by the simulator's
// cross-process cable, each with its local application, in a folder of their own.
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "udp_app.hpp"

namespace quorvel_e2e {

// The program and the simulator, as the build hands them to the test.
std::string gateway_program();
std::string simulator_preload();

struct CableOptions {
  int rate_mbps = 0;  // 0: no cap
  double loss = 0;
  double corrupt = 0;
  double duplicate = 0;
  int seed = 1;
};

// One side: its folder (snapshot and metrics files), its ports, its application.
struct Side {
  char role;  // 'a' or 'b'
  std::filesystem::path dir;
  std::uint16_t local_port;     // where its application sends
  std::unique_ptr<UdpApp> app;  // where its gateway delivers
  std::string sim_config;
};

class GatewayPair {
 public:
  explicit GatewayPair(CableOptions cable = {}, std::string extra_adapter_settings_a = "");

  Side& a() { return a_; }
  Side& b() { return b_; }
  // Starts the side's gateway: role, local port and the application's port, plus `extra`.
  std::unique_ptr<Process> start(Side& side, std::vector<std::string> extra_args = {},
                                 std::vector<std::string> extra_env = {});
  // What start() runs, for a test that changes more before it starts the process.
  ProcessOptions options(Side& side, std::vector<std::string> extra_args = {},
                         std::vector<std::string> extra_env = {});

 private:
  TempDir dir_;
  Side a_;
  Side b_;
  int starts_ = 0;
};

// The environment of a program run on the simulator with `sim_config`.
std::vector<std::string> simulator_env(const std::string& sim_config);

}  // namespace quorvel_e2e
