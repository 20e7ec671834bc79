#include "quorvel_service/service_run.hpp"

#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvel_platform/console_stop.hpp"
#include "quorvel_platform/data_dir.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/stop_deadline.hpp"
#include "quorvel_platform/utf8_path.hpp"
#include "quorvel_service/config.hpp"

namespace quorvel_service {
namespace {

namespace fs = std::filesystem;
namespace scm = quorvel_platform::scm;
using quorvel_platform::OsError;

std::shared_ptr<spdlog::logger> logger() {
  return quorvel_platform::log::target("quorvel_service");
}

// The handler's context. `phase` orders the two reports that can race: the handler's
// StopPending and the body's Stopped, which must never be followed by another report.
struct ServiceContext {
  ServiceContext(std::shared_ptr<std::atomic<bool>> flag, ServiceHost& owner)
      : running(std::move(flag)), host(owner) {}
  std::shared_ptr<std::atomic<bool>> running;
  ServiceHost& host;
  std::atomic<int> phase{kRunning};
  std::atomic<bool> stop_pending_reported{false};

  static constexpr int kRunning = 0;
  static constexpr int kStopPending = 1;  // claimed by the handler
  static constexpr int kStopped = 2;      // claimed by the body
};

scm::ServiceStatus running_status(std::uint32_t shutdown_control) {
  scm::ServiceStatus s;
  s.current_state = scm::STATE_RUNNING;
  s.controls_accepted = scm::ACCEPT_STOP | shutdown_control;
  return s;
}

// Pre-shutdown, so that a reboot waits for the graceful stop; where the system does not know it
// (it refuses the report as an invalid parameter), Shutdown.
std::expected<void, OsError> report_running(ServiceHost& host) {
  auto reported = host.report(running_status(scm::ACCEPT_PRESHUTDOWN));
  if (!reported && reported.error().code == static_cast<int>(scm::W32_INVALID_PARAMETER))
    reported = host.report(running_status(scm::ACCEPT_SHUTDOWN));
  return reported;
}

scm::ServiceStatus stop_pending_status() {
  scm::ServiceStatus s;
  s.current_state = scm::STATE_STOP_PENDING;
  s.check_point = 1;
  s.wait_hint_ms = static_cast<std::uint32_t>(STOP_WAIT_HINT.count());
  return s;
}

scm::ServiceStatus stopped_status(bool failed, std::uint32_t win32_exit_code) {
  scm::ServiceStatus s;
  s.current_state = scm::STATE_STOPPED;
  if (failed) {
    s.win32_exit_code = win32_exit_code;
    if (win32_exit_code == scm::W32_SERVICE_SPECIFIC_ERROR)
      s.service_specific_exit_code = SERVICE_FAILURE_CODE;
  }
  return s;
}

void report_stop_pending(ServiceContext& context) {
  int expected = ServiceContext::kRunning;
  if (!context.phase.compare_exchange_strong(expected, ServiceContext::kStopPending)) return;
  // A refused report changes nothing for the stop itself; Stopped still follows.
  (void)context.host.report(stop_pending_status());
  context.stop_pending_reported.store(true);
}

std::expected<void, OsError> report_stopped(
    ServiceContext& context, bool failed,
    std::uint32_t win32_exit_code = scm::W32_SERVICE_SPECIFIC_ERROR) {
  // A StopPending report under way must reach the manager before Stopped does.
  // It takes one service-manager call, so a short spin serves (and std::atomic::wait of this
  // compiler can miss its wake-up on Windows).
  if (context.phase.exchange(ServiceContext::kStopped) == ServiceContext::kStopPending) {
    while (!context.stop_pending_reported.load()) std::this_thread::yield();
  }
  return context.host.report(stopped_status(failed, win32_exit_code));
}

}  // namespace

std::string unsafe_place_text(const quorvel_platform::PlaceFault& fault) {
  const std::string place = quorvel_platform::path_to_utf8(fault.place);
  if (fault.kind == quorvel_platform::PlaceFaultKind::Link)
    return fmt::format("{} is a junction or symbolic link, and the service runs as LocalSystem",
                       place);
  return fmt::format(
      "{} can be changed by users other than administrators, and the service runs as LocalSystem",
      place);
}

std::expected<std::optional<quorvel_platform::PlaceFault>, OsError> prepare_service_folder(
    const fs::path& dir) {
  if (auto made = quorvel_platform::create_service_dirs(dir); !made)
    return std::unexpected(made.error());
  return quorvel_platform::service_place_fault(dir);
}

std::expected<std::optional<quorvel_platform::PlaceFault>, OsError> prepare_configured_folders(
    const ServiceConfig& config) {
  std::vector<fs::path> folders;
  if (config.log_dir) folders.push_back(quorvel_platform::path_from_utf8(*config.log_dir));
  if (config.gateway.log_dir)
    folders.push_back(quorvel_platform::path_from_utf8(*config.gateway.log_dir));
  if (config.gateway.session_path && !config.gateway.no_persist) {
    const fs::path folder =
        quorvel_platform::path_from_utf8(*config.gateway.session_path).parent_path();
    folders.push_back(folder.empty() ? fs::path(".") : folder);
  }
  for (const fs::path& folder : folders) {
    auto fault = prepare_service_folder(folder);
    if (!fault || *fault) return fault;
  }
  return std::nullopt;
}

namespace {

// A file that cannot be queried counts as absent, as load_config has it; a link counts.
bool present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

std::unexpected<StartRefusal> refusal(StartRefusal::Cause cause, std::string text) {
  return std::unexpected(StartRefusal{cause, std::move(text)});
}

std::unexpected<StartRefusal> refusal(
    StartRefusal::Cause cause,
    const std::expected<std::optional<quorvel_platform::PlaceFault>, OsError>& judged) {
  return refusal(
      cause, judged ? unsafe_place_text(**judged) : quorvel_platform::to_string(judged.error()));
}

}  // namespace

std::expected<ServiceConfig, StartRefusal> check_start() {
  using Cause = StartRefusal::Cause;
  if (auto judged = prepare_service_folder(quorvel_platform::data_dir()); !judged || *judged)
    return refusal(Cause::DataFolder, judged);
  if (const fs::path config = quorvel_platform::config_path(); present(config)) {
    if (auto judged = quorvel_platform::service_place_fault(config); !judged || *judged)
      return refusal(Cause::Unsafe, judged);
  }
  auto config = load_config();
  if (!config) return refusal(Cause::Config, to_string(config.error()));
  if (auto judged = prepare_configured_folders(*config); !judged || *judged)
    return refusal(Cause::Unsafe, judged);
  // What the engine restores from is what the peer's data and the application's come from.
  const quorvel_api::GatewayConfig engine = engine_options(*config);
  if (!engine.no_persist && engine.session_path) {
    const fs::path snapshot = quorvel_platform::path_from_utf8(*engine.session_path);
    for (const char* sibling : {"", ".tmp", ".bak"}) {
      fs::path file = snapshot;
      if (*sibling != '\0') file.replace_extension(sibling);
      if (!present(file)) continue;
      if (auto judged = quorvel_platform::service_place_fault(file); !judged || *judged)
        return refusal(Cause::Unsafe, judged);
    }
  }
  return std::move(*config);
}

std::expected<void, OsError> ManagerHost::register_handler(scm::ControlHandler handler,
                                                           std::shared_ptr<void> context) {
  auto handle = scm::register_control_handler(SERVICE_NAME, handler, context.get());
  if (!handle) return std::unexpected(handle.error());
  context_ = std::move(context);
  handle_.store(handle->value);
  return {};
}

std::expected<void, OsError> ManagerHost::report(const scm::ServiceStatus& status) {
  return scm::set_service_status(scm::StatusHandle{handle_.load()}, status);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                                      void* /*event_data*/, void* context) {
  if (context == nullptr) return scm::W32_CALL_NOT_IMPLEMENTED;
  auto& service = *static_cast<ServiceContext*>(context);
  switch (control) {
    case scm::CONTROL_PRESHUTDOWN:
    case scm::CONTROL_SHUTDOWN:
      // The system goes on with its shut-down once this time has passed, ready or not.
      quorvel_platform::limit_stop_deadline(control == scm::CONTROL_PRESHUTDOWN
                                                ? PRESHUTDOWN_TIMEOUT
                                                : quorvel_platform::ENDING_EVENT_GRACE);
      [[fallthrough]];
    case scm::CONTROL_STOP:
      service.running->store(false);
      report_stop_pending(service);
      return scm::W32_NO_ERROR;
    case scm::CONTROL_INTERROGATE:
      return scm::W32_NO_ERROR;
    default:
      return scm::W32_CALL_NOT_IMPLEMENTED;
  }
}

void run_service(const ServiceBody& body) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto context = std::make_shared<ServiceContext>(running, body.host);
  enum class Registration { NotTried, Done, Failed } registration = Registration::NotTried;

  // Ends a start that failed before the engine ran. Without a Stopped report the manager
  // would wait out its start time-out while the process lingers.
  const auto fail_start = [&](const std::string& text,
                              std::uint32_t win32_exit_code = scm::W32_SERVICE_SPECIFIC_ERROR) {
    logger()->error("Service error: {}", text);
    if (registration == Registration::Failed) return;  // no handle to report with
    if (registration == Registration::NotTried) {
      if (auto registered = body.host.register_handler(service_control_handler, context);
          !registered) {
        logger()->error("Service error: {}", WINAPI_ERROR_TEXT);
        return;
      }
    }
    if (auto reported = report_stopped(*context, true, win32_exit_code); !reported)
      logger()->error("Service error: {}", WINAPI_ERROR_TEXT);
  };
  // gateway.log in the data folder, for a start that cannot take the configured place.
  const auto fallback_logging = [&] {
    if (auto fallback = body.init_logging(quorvel_platform::data_dir() / "gateway.log");
        !fallback) {
      fmt::print(stderr, "Failed to initialize fallback service logging: {}\n", fallback.error());
      std::fflush(stderr);
    }
  };

  // Whoever can change these chooses where SYSTEM creates, renames and deletes files, and
  // what it sends.
  auto config = check_start();
  if (!config) {
    const StartRefusal& refused = config.error();
    // Not when the data folder is at fault: a rotation there would rename and delete whatever
    // others made those names point to.
    if (refused.cause != StartRefusal::Cause::DataFolder) fallback_logging();
    if (refused.cause == StartRefusal::Cause::Config) {
      logger()->error("Failed to load service config: {}", refused.text);
      return fail_start(refused.text);
    }
    return fail_start(refused.text, scm::W32_ACCESS_DENIED);
  }
  if (auto logging = body.init_logging(service_log_path(*config)); !logging)
    return fail_start(to_string(logging.error()));

  if (auto registered = body.host.register_handler(service_control_handler, context); !registered) {
    registration = Registration::Failed;
    return fail_start(std::string(WINAPI_ERROR_TEXT));
  }
  registration = Registration::Done;
  if (auto reported = report_running(body.host); !reported)
    return fail_start(std::string(WINAPI_ERROR_TEXT));
  logger()->info("Quorvel Gateway service started");

  const EngineResult result = body.engine(engine_options(*config), running);

  if (auto reported = report_stopped(*context, !result); !reported) {
    logger()->error("Service error: {}", WINAPI_ERROR_TEXT);
    return;
  }
  if (result) {
    logger()->info("Quorvel Gateway service stopped");
    return;
  }
  logger()->error("Gateway loop error: {}", result.error());
  logger()->error("Service error: {}", result.error());
}

}  // namespace quorvel_service
