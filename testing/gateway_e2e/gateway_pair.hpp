#pragma once
// Two quorvel-gateway processes (roles a and b) on simulated adapters joined by the simulator's
// cross-process cable, each with its local application, in a folder of their own. A side runs
// the Linux program with the simulator preloaded, or the Windows one under Wine beside the
// simulator's libusb-1.0.dll.
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "udp_app.hpp"

namespace quorvel_e2e {

// The program and the simulator, as the build hands them to the test.
std::string gateway_program();
std::string simulator_preload();

enum class Build : std::uint8_t { Linux, Windows };

// The Windows programs: QUORVEL_WINDOWS_BIN names the folder where they sit beside the
// simulator's DLL, QUORVEL_WINE64 the Wine loader, WINEPREFIX the prefix whose server runs.
bool windows_programs_given();
// `exe` of that folder under Wine, with `args`; its environment carries no preload.
ProcessOptions windows_program(const std::string& exe, std::vector<std::string> args);

struct CableOptions {
  int rate_mbps = 0;  // 0: no cap
  double loss = 0;
  double corrupt = 0;
  double duplicate = 0;
  int seed = 1;
  // The faults only on the frames that a sends: b's acknowledgements all arrive.
  bool faults_from_a_only = false;
};

// One side: its folder (snapshot and metrics files), its ports, its application.
struct Side {
  char role;  // 'a' or 'b'
  Build build = Build::Linux;
  std::filesystem::path dir;
  std::uint16_t local_port;     // where its application sends
  std::unique_ptr<UdpApp> app;  // where its gateway delivers
  std::string sim_config;
};

// A pair whose cable has no faults fails its test when the simulator dropped a frame on it all
// the same (the programs had gone, or are ended, before the pair is).
class GatewayPair {
 public:
  explicit GatewayPair(CableOptions cable = {}, std::string extra_adapter_settings_a = "",
                       Build build_a = Build::Linux, Build build_b = Build::Linux);
  ~GatewayPair();
  GatewayPair(const GatewayPair&) = delete;
  GatewayPair& operator=(const GatewayPair&) = delete;

  Side& a() { return a_; }
  Side& b() { return b_; }
  // Starts the side's gateway: role, local port and the application's port, plus `extra`.
  std::unique_ptr<Process> start(Side& side, std::vector<std::string> extra_args = {},
                                 std::vector<std::string> extra_env = {});
  // What start() runs, for a test that changes more before it starts the process.
  ProcessOptions options(Side& side, std::vector<std::string> extra_args = {},
                         std::vector<std::string> extra_env = {});
  // The waits for a processor of the harness's own threads (its readers and senders), of every
  // program start() ran and of those watch() was given, which the applications' checks read.
  const StallWatch& stalls() const { return *stalls_; }
  void watch(const Process& process) { stalls_->add(process.pid()); }
  // The frames the simulator dropped on this cable that no fault, link drop, unplug or gone
  // peer accounts for, as both sides' simulators reported them; empty when there were none.
  std::string unexplained_cable_drops() const;

 private:
  bool lossless_;
  TempDir dir_;
  std::unique_ptr<StallWatch> stalls_;
  Side a_;
  Side b_;
  int starts_ = 0;
};

// Where a program on the simulator reports the cable's unexplained drops, in its folder.
inline constexpr const char* CABLE_DROPS_FILE = "cable_drops.txt";

// The environment of a program run on the simulator with `sim_config`.
std::vector<std::string> simulator_env(const std::string& sim_config);
// Added to a Linux side's start (extra_env): every fsync and fdatasync of its gateway takes
// `delay_ms` longer, as on a disk that other programs keep busy.
std::vector<std::string> slow_sync_env(int delay_ms);

}  // namespace quorvel_e2e
