/*
 * Wraps the Windows service control manager. Manager opens a connection to the manager and creates
 * or opens services through it. Service owns one service handle and uses it to change
 * configuration, delete the service or query its state. Both types keep the raw handle as an
 * integer, with 0 meaning none, and close it on destruction and on move-assignment. A process that
 * runs as a service calls run_service_dispatcher, whose dispatcher runs service_main_entry on its
 * own thread. That main routine then uses register_control_handler and set_service_status to
 * receive controls and report its state.
 */
#include <windows.h>

#include <winsvc.h>

#include <atomic>
#include <utility>

#include "quorvel_platform/service_manager.hpp"

namespace quorvel_platform::scm {
namespace {

std::wstring to_utf16(std::string_view text) {
  // Empty input returns at once rather than calling the converter with a zero length.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string to_utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // A length of -1 makes the converter count and write the terminating NUL, so n includes it. For
  // example, L"ab" gives n = 3, and the resize below trims that to 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(n) - 1);  // the terminating NUL
  return narrow;
}

SC_HANDLE sc(std::intptr_t handle) {
  return reinterpret_cast<SC_HANDLE>(handle);
}

std::intptr_t raw(SC_HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// Resetting to 0 makes a repeated call a no-op, so the destructor and move-assignment can both
// call it on the same member.
void close(std::intptr_t& handle) {
  if (handle != 0) CloseServiceHandle(sc(handle));
  handle = 0;
}

// Maps the portable access level to the single right that OpenServiceW is asked for; a value
// outside the enum gets 0, meaning no rights.
DWORD service_rights(ServiceAccess access) {
  switch (access) {
    case ServiceAccess::QueryStatus:
      return SERVICE_QUERY_STATUS;
    case ServiceAccess::ChangeConfig:
      return SERVICE_CHANGE_CONFIG;
    case ServiceAccess::Delete:
      return DELETE;
  }
  return 0;
}

// One service per process: the dispatcher's table and main routine live here.
std::wstring g_service_name;
// Set by run_service_dispatcher before the dispatcher starts, and called from service_main_entry
// on the dispatcher's thread.
ServiceMain g_service_main = nullptr;
// Tells run_service_dispatcher whether the main routine ever began. Without it, the dispatcher
// would wait on an event that nothing will set.
std::atomic<bool> g_main_started{false};
// Created once, on the first dispatcher run, and kept. Being manual-reset, it stays signalled
// after the main routine returns.
HANDLE g_main_done = nullptr;  // a manual-reset event

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  // The flag is stored before the main routine runs, and the event is set only after it returns,
  // so the waiting side sees both in that order.
  g_main_started.store(true);
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  g_service_main(std::move(args));
  SetEvent(g_main_done);
}

// Pairs the caller's handler with its context so that control_entry, which receives a pointer to
// this as its context, can forward both.
struct Registration {
  ControlHandler handler;
  void* context;
};

DWORD WINAPI control_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  const auto* registration = static_cast<const Registration*>(context);
  return registration->handler(control, event_type, event_data, registration->context);
}

}  // namespace

// A move takes the handle and leaves 0 behind, so the moved-from Service's destructor closes
// nothing.
Service::Service(Service&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      name_(std::move(other.name_)),
      access_(other.access_) {}

Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    close(handle_);
    handle_ = std::exchange(other.handle_, 0);
    name_ = std::move(other.name_);
    access_ = other.access_;
  }
  return *this;
}

Service::~Service() {
  close(handle_);
}

std::expected<void, OsError> Service::set_description(std::string_view description) {
  std::wstring text = to_utf16(description);
  // The struct only points into text, which stays alive until the call returns.
  SERVICE_DESCRIPTIONW info{text.data()};
  if (ChangeServiceConfig2W(sc(handle_), SERVICE_CONFIG_DESCRIPTION, &info) == 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<void, OsError> Service::set_preshutdown_timeout(std::chrono::milliseconds timeout) {
  SERVICE_PRESHUTDOWN_INFO info{static_cast<DWORD>(timeout.count())};
  if (ChangeServiceConfig2W(sc(handle_), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) == 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<void, OsError> Service::remove() {
  if (DeleteService(sc(handle_)) == 0) return std::unexpected(last_os_error());
  return {};
}

// Returns the raw SERVICE_* state code, such as SERVICE_RUNNING. The handle needs query-status
// rights, which open_service grants for ServiceAccess::QueryStatus.
std::expected<std::uint32_t, OsError> Service::current_state() {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(sc(handle_), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof(status), &needed) == 0)
    return std::unexpected(last_os_error());
  return status.dwCurrentState;
}

std::expected<Manager, OsError> Manager::open(ManagerAccess access) {
  // Create asks only for SC_MANAGER_CREATE_SERVICE; every other level asks for SC_MANAGER_CONNECT,
  // which is what OpenServiceW needs.
  const DWORD rights =
      access == ManagerAccess::Create ? SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT;
  SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, rights);
  if (handle == nullptr) return std::unexpected(last_os_error());
  return Manager(raw(handle), access);
}

Manager::Manager(Manager&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), access_(other.access_) {}

Manager& Manager::operator=(Manager&& other) noexcept {
  if (this != &other) {
    close(handle_);
    handle_ = std::exchange(other.handle_, 0);
    access_ = other.access_;
  }
  return *this;
}

Manager::~Manager() {
  close(handle_);
}

// The new service's handle holds only SERVICE_CHANGE_CONFIG, which is enough for set_description
// and set_preshutdown_timeout. Other operations need a handle from open_service.
std::expected<Service, OsError> Manager::create(const ServiceDefinition& definition) {
  const std::wstring name = to_utf16(definition.name);
  const std::wstring display = to_utf16(definition.display_name);
  const std::wstring command = to_utf16(definition.command_line);
  // No account and no password: LocalSystem. No group, tag or dependencies.
  SC_HANDLE handle =
      CreateServiceW(sc(handle_), name.c_str(), display.c_str(), SERVICE_CHANGE_CONFIG,
                     definition.service_type, definition.start_type, definition.error_control,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (handle == nullptr) return std::unexpected(last_os_error());
  return Service(raw(handle), definition.name, ServiceAccess::ChangeConfig);
}

std::expected<Service, OsError> Manager::open_service(std::string_view name, ServiceAccess access) {
  // The temporary wide string lives until the end of the full expression, so its c_str stays valid
  // through the call.
  SC_HANDLE handle = OpenServiceW(sc(handle_), to_utf16(name).c_str(), service_rights(access));
  if (handle == nullptr) return std::unexpected(last_os_error());
  return Service(raw(handle), std::string(name), access);
}

std::expected<std::filesystem::path, OsError> executable_path() {
  // Starts at MAX_PATH and doubles while the result fills the whole buffer, which is how
  // truncation shows. For example, a 300-character path fills 260, fits in 520, and is then cut
  // down to its 300 characters.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_os_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated
  }
}

std::expected<void, OsError> run_service_dispatcher(std::string_view name, ServiceMain main) {
  g_service_name = to_utf16(name);
  g_service_main = main;
  // The event is created only once per process, so a later call reuses it.
  if (g_main_done == nullptr) {
    g_main_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_main_done == nullptr) return std::unexpected(last_os_error());
  }
  // The table's name points into g_service_name, which must outlive the call.
  // StartServiceCtrlDispatcherW blocks while the service runs, and it fails when the process was
  // not started by the service manager.
  SERVICE_TABLE_ENTRYW table[] = {{g_service_name.data(), &service_main_entry}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table) == 0) return std::unexpected(last_os_error());
  // The dispatcher returns once Stopped is reported, which the main routine may follow with
  // its last log records: they must not be cut off by the process ending.
  if (g_main_started.load()) WaitForSingleObject(g_main_done, INFINITE);
  return {};
}

std::expected<StatusHandle, OsError> register_control_handler(std::string_view name,
                                                              ControlHandler handler,
                                                              void* context) {
  // Kept for the life of the process: the manager may call the handler until it ends.
  auto* registration = new Registration{handler, context};
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(to_utf16(name).c_str(), &control_entry, registration);
  // On success the Registration is never freed. On failure no callback can hold it, so it is
  // deleted, after the error has been read.
  if (handle == nullptr) {
    const OsError error = last_os_error();
    delete registration;
    return std::unexpected(error);
  }
  // Carried as an integer. A service status handle is not closed, so StatusHandle owns nothing.
  return StatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

std::expected<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  // The fields are copied in SERVICE_STATUS order: type, state, accepted controls, Win32 exit
  // code, service-specific exit code, checkpoint, wait hint.
  SERVICE_STATUS record{status.service_type,
                        status.current_state,
                        status.controls_accepted,
                        status.win32_exit_code,
                        status.service_specific_exit_code,
                        status.check_point,
                        status.wait_hint_ms};
  if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &record) == 0)
    return std::unexpected(last_os_error());
  return {};
}

}  // namespace quorvel_platform::scm
