#pragma once
// The service body under the service manager: configuration and gateway.log, the status
// reports and the Stop control around one run of the engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel_api/config.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_platform/os_error.hpp"
#include "quorvel_platform/service_manager.hpp"
#include "quorvel_service/config.hpp"
#include "quorvel_service/service_log.hpp"

namespace quorvel_service {

inline constexpr std::string_view SERVICE_NAME = "QuorvelGateway";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Quorvel Gateway Service";

// What every failed service-manager call shows.
inline constexpr std::string_view WINAPI_ERROR_TEXT = "IO error in winapi call";

// A stop after a failure: ERROR_SERVICE_SPECIFIC_ERROR with this code of our own, so the
// manager shows no unrelated Win32 text.
inline constexpr std::uint32_t SERVICE_FAILURE_CODE = 1;

// How long a Stop may take before the engine returns: one loop turn can wait 60 s for send
// window space and then receive a legacy-form message, 180 s for its length and 180 s again
// for its body; the close follows.
inline constexpr std::chrono::milliseconds STOP_WAIT_HINT =
    std::chrono::seconds(60 + 180 + 180 + 10);

// How long a reboot waits for the service's graceful stop after Pre-shutdown (set at install):
// the rest of the message being handed on (at the line's pace, when it fits), the close drain
// (CLOSE_DRAIN, 5 s), the final save and the FIN, with room for the loop turn under way.
inline constexpr std::chrono::milliseconds PRESHUTDOWN_TIMEOUT{15000};

// The engine as the service calls it: returns after `running` has turned false, or at once
// with the error's display text.
using EngineResult = std::expected<void, std::string>;
using Engine = std::function<EngineResult(const quorvel_api::GatewayConfig&,
                                          std::shared_ptr<std::atomic<bool>>)>;

// The service manager as the body sees it: the real one in the program, a recorder in tests.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Registers `handler`; the host keeps `context` alive for as long as it may be called.
  virtual std::expected<void, quorvel_platform::OsError> register_handler(
      quorvel_platform::scm::ControlHandler handler, std::shared_ptr<void> context) = 0;
  virtual std::expected<void, quorvel_platform::OsError> report(
      const quorvel_platform::scm::ServiceStatus& status) = 0;
};

// The platform's service manager under SERVICE_NAME.
class ManagerHost final : public ServiceHost {
 public:
  std::expected<void, quorvel_platform::OsError> register_handler(
      quorvel_platform::scm::ControlHandler handler, std::shared_ptr<void> context) override;
  std::expected<void, quorvel_platform::OsError> report(
      const quorvel_platform::scm::ServiceStatus& status) override;

 private:
  std::shared_ptr<void> context_;
  // Written by the service's thread before the Running report, read by the handler's.
  std::atomic<std::uintptr_t> handle_{0};
};

using LogSetup =
    std::function<std::expected<void, ServiceLogError>(const std::filesystem::path& path)>;

// What run_service works with; the defaults are the program's.
struct ServiceBody {
  ServiceHost& host;
  Engine engine;
  LogSetup init_logging = init_service_logging;
};

// Why the service does not use a place: "{place} can be changed by users other than
// administrators, and the service runs as LocalSystem", or "{place} is a junction or symbolic
// link, and the service runs as LocalSystem".
std::string unsafe_place_text(const quorvel_platform::PlaceFault& fault);

// `dir` made for the service's use where it is missing (create_service_dirs), then judged
// (service_place_fault): what was made by anyone else in between is judged like the rest.
std::expected<std::optional<quorvel_platform::PlaceFault>, quorvel_platform::OsError>
prepare_service_folder(const std::filesystem::path& dir);

// The folders config.json names for files the service writes there, each prepared as above:
// log_dir, gateway.log_dir and, while a snapshot is kept, the folder of gateway.session_path.
// The first fault.
std::expected<std::optional<quorvel_platform::PlaceFault>, quorvel_platform::OsError>
prepare_configured_folders(const ServiceConfig& config);

// Why a start is refused before the engine runs: the data folder (no log can be written
// there), a file or folder that config.json names or that the service reads, or the
// configuration itself.
struct StartRefusal {
  enum class Cause { DataFolder, Unsafe, Config } cause;
  std::string text;
};

// The checks of every start, the service's and `console`'s, in this order: the data folder
// (made where it is missing), config.json where there is one, the configuration
// (load_config), the folders it names (prepare_configured_folders) and the snapshot file
// with its .tmp and .bak siblings where they exist. A file or folder that others can change,
// or a link, refuses the start.
std::expected<ServiceConfig, StartRefusal> check_start();

// The service's main routine: config.json, gateway.log, the handler, Running, the engine,
// Stopped. A start that fails still ends in a Stopped report, so the manager learns of it at
// once. What check_start refuses for its places stops it with ERROR_ACCESS_DENIED in the report
// (the manager's event shows it) and, unless the data folder is at fault, a line in the data
// folder's gateway.log.
void run_service(const ServiceBody& body);

// HandlerEx of the service; `context` is the one run_service registered. Stop, and the
// system's Pre-shutdown or Shutdown alike, clear `running` and report StopPending (the two
// from the system also set the stop deadline); Interrogate is answered; everything else is
// refused.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, void* context);

}  // namespace quorvel_service
