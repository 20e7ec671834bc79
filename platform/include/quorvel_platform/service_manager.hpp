#pragma once
// The operating system's service manager: registering, removing and querying a service, and
// a service process's side of it (the dispatcher, the control handler, status reports).
// Windows calls the service control manager. POSIX has none, so a stand-in keeps the
// registrations in a registry file (QUORVEL_SERVICE_REGISTRY, else "service-registry" in the
// data folder) and plays the manager's part for a service process itself: the service's main
// routine runs on a thread of its own, SIGTERM is the Stop control, SIGUSR1 the system's
// shut-down (Pre-shutdown to a service that accepts it, else Shutdown to one that accepts
// that), and the status reports land in the registry, where a query finds them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform::scm {

// Win32 numbers, spelled apart from the <windows.h> macros of the same meaning.
inline constexpr std::uint32_t OWN_PROCESS = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t AUTO_START = 2;      // SERVICE_AUTO_START
inline constexpr std::uint32_t ERROR_CONTROL_NORMAL = 1;

inline constexpr std::uint32_t STATE_STOPPED = 1;
inline constexpr std::uint32_t STATE_START_PENDING = 2;
inline constexpr std::uint32_t STATE_STOP_PENDING = 3;
inline constexpr std::uint32_t STATE_RUNNING = 4;
inline constexpr std::uint32_t STATE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t STATE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t STATE_PAUSED = 7;

inline constexpr std::uint32_t ACCEPT_STOP = 1;
inline constexpr std::uint32_t ACCEPT_SHUTDOWN = 4;
inline constexpr std::uint32_t ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_PAUSE = 2;
inline constexpr std::uint32_t CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t CONTROL_PRESHUTDOWN = 15;

// Win32 error numbers the service code and the stand-in deal in.
inline constexpr std::uint32_t W32_NO_ERROR = 0;
inline constexpr std::uint32_t W32_ACCESS_DENIED = 5;
inline constexpr std::uint32_t W32_INVALID_HANDLE = 6;
inline constexpr std::uint32_t W32_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t W32_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t W32_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t W32_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t W32_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr std::uint32_t W32_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::uint32_t W32_SERVICE_EXISTS = 1073;

enum class ManagerAccess { Connect, Create };  // SC_MANAGER_CONNECT, SC_MANAGER_CREATE_SERVICE
enum class ServiceAccess { QueryStatus, ChangeConfig, Delete };

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string command_line;  // UTF-8, already quoted
  std::uint32_t service_type = OWN_PROCESS;
  std::uint32_t start_type = AUTO_START;
  std::uint32_t error_control = ERROR_CONTROL_NORMAL;
};

// The SERVICE_STATUS record of a report.
struct ServiceStatus {
  std::uint32_t service_type = OWN_PROCESS;
  std::uint32_t current_state = STATE_STOPPED;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = W32_NO_ERROR;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// One opened service; its handle closes with it.
class Service {
 public:
  Service(Service&& other) noexcept;
  Service& operator=(Service&& other) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  std::expected<void, OsError> set_description(std::string_view description);  // ChangeConfig
  // How long the system's shut-down waits for the service once it has sent Pre-shutdown.
  std::expected<void, OsError> set_preshutdown_timeout(std::chrono::milliseconds timeout);
  // Deletes the registration; a service that is not stopped is only marked, and goes when it
  // reports Stopped.
  std::expected<void, OsError> remove();  // Delete
  // dwCurrentState as the manager reports it.
  std::expected<std::uint32_t, OsError> current_state();  // QueryStatus

 private:
  friend class Manager;
  Service(std::intptr_t handle, std::string name, ServiceAccess access)
      : handle_(handle), name_(std::move(name)), access_(access) {}
  std::intptr_t handle_;
  std::string name_;
  ServiceAccess access_;
};

// The local machine's service manager and its default database; the handle closes with it.
class Manager {
 public:
  static std::expected<Manager, OsError> open(ManagerAccess access);
  Manager(Manager&& other) noexcept;
  Manager& operator=(Manager&& other) noexcept;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Registers a service under LocalSystem; the new service is opened for ChangeConfig.
  std::expected<Service, OsError> create(const ServiceDefinition& definition);
  std::expected<Service, OsError> open_service(std::string_view name, ServiceAccess access);

 private:
  Manager(std::intptr_t handle, ManagerAccess access) : handle_(handle), access_(access) {}
  std::intptr_t handle_;
  ManagerAccess access_;
};

// The full path of the running program.
std::expected<std::filesystem::path, OsError> executable_path();

// A service's main routine; it gets the service's arguments, the service name first.
using ServiceMain = void (*)(std::vector<std::string> args);

// Connects the process to the service manager as the one service `name` and blocks; the
// manager starts `main` on a thread of its own and sends its controls to the handler that
// `main` registers, on the calling thread. Returns when the service has stopped and `main`
// has returned. Fails at once when the process was not started by the service manager.
std::expected<void, OsError> run_service_dispatcher(std::string_view name, ServiceMain main);

// HandlerEx: control code, event type, event data, the registered context; answers a Win32
// error number.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                         void* event_data, void* context);

struct StatusHandle {
  std::uintptr_t value = 0;
};

// Called from a service's main routine; `context` must stay valid for as long as the manager
// may call the handler.
std::expected<StatusHandle, OsError> register_control_handler(std::string_view name,
                                                              ControlHandler handler,
                                                              void* context);
std::expected<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status);

}  // namespace quorvel_platform::scm
