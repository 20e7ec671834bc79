/*
 * Emulates the Windows service control manager on POSIX, keeping one tab-separated record per
 * service in a registry file that is read and rewritten whole. Commands open a Manager and
 * Services whose access level gates each call, and every change goes through update, which holds
 * an exclusive flock on a sibling ".lock" file across load, change and store. A service process
 * calls run_service_dispatcher, which marks its record start-pending, runs the main routine on a
 * thread, and turns SIGTERM and SIGUSR1 into Stop and shut-down controls through a self-pipe.
 * set_service_status writes the reported state back and wakes the dispatcher so it can retry held
 * controls.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "quorvel_platform/data_dir.hpp"
#include "quorvel_platform/file_ops.hpp"
#include "quorvel_platform/service_manager.hpp"

namespace quorvel_platform::scm {
namespace {

namespace fs = std::filesystem;

// What the stand-in remembers of one registered service.
struct Record {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;
  std::uint32_t service_type = OWN_PROCESS;
  std::uint32_t start_type = AUTO_START;
  std::uint32_t error_control = ERROR_CONTROL_NORMAL;
  std::uint32_t state = STATE_STOPPED;
  std::uint32_t win32_exit_code = W32_NO_ERROR;
  std::uint32_t specific_exit_code = 0;
  // Set by remove while the service is not stopped; set_state erases the record once Stopped is
  // reported.
  bool marked_for_delete = false;
  std::uint32_t preshutdown_timeout_ms = 0;  // 0: the system's default
};
using Records = std::vector<Record>;

// The service manager's own failures carry the Win32 numbers and texts Windows gives them.
OsError win32(std::uint32_t code) {
  switch (code) {
    case W32_ACCESS_DENIED:
      return {static_cast<int>(code), "Access is denied."};
    case W32_INVALID_HANDLE:
      return {static_cast<int>(code), "The handle is invalid."};
    case W32_SERVICE_DOES_NOT_EXIST:
      return {static_cast<int>(code),
              "The specified service does not exist as an installed service."};
    case W32_FAILED_SERVICE_CONTROLLER_CONNECT:
      return {static_cast<int>(code),
              "The service process could not connect to the service controller."};
    case W32_SERVICE_MARKED_FOR_DELETE:
      return {static_cast<int>(code), "The specified service has been marked for deletion."};
    case W32_SERVICE_EXISTS:
      return {static_cast<int>(code), "The specified service already exists."};
    default:
      // Any other code keeps its number but gets a generic text.
      return {static_cast<int>(code), "Unknown error."};
  }
}

// The process ended without reporting Stopped (ERROR_PROCESS_ABORTED).
constexpr std::uint32_t W32_PROCESS_ABORTED = 1067;

// A non-empty QUORVEL_SERVICE_REGISTRY overrides the default under data_dir. The ".lock" and
// ".tmp" files sit beside whichever path is chosen.
fs::path registry_path() {
  const char* value = std::getenv("QUORVEL_SERVICE_REGISTRY");
  if (value != nullptr && *value != '\0') return fs::path(value);
  return data_dir() / "service-registry";
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// One record a line, fields separated by tabs; backslash, tab and line feed escaped.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// A backslash takes the next character, with 't' and 'n' mapped back to tab and line feed, and a
// lone trailing backslash is kept. For example, the four characters a, \, t, b become a, tab, b.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::string format_record(const Record& r) {
  std::string line;
  // Four escaped text fields and then eight numbers, each followed by a tab. Because numbers
  // always follow, the final tab can be replaced by the line feed, giving 12 fields.
  for (const std::string& text : {r.name, r.display_name, r.description, r.command_line}) {
    line += escape(text);
    line += '\t';
  }
  for (const std::uint32_t number :
       {r.service_type, r.start_type, r.error_control, r.state, r.win32_exit_code,
        r.specific_exit_code, static_cast<std::uint32_t>(r.marked_for_delete),
        r.preshutdown_timeout_ms}) {
    line += std::to_string(number);
    line += '\t';
  }
  line.back() = '\n';
  return line;
}

std::optional<Record> parse_record(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    // With no tab left, `tab` is npos and substr takes the rest, so every line yields at least one
    // field. An empty line gives one field and is rejected.
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Registries written before the pre-shutdown time-out was kept lack its field.
  if (fields.size() != 11 && fields.size() != 12) return std::nullopt;
  std::uint32_t numbers[8] = {};
  // With 11 fields only numbers[0] to numbers[6] are filled; numbers[7], the pre-shutdown
  // time-out, stays 0, which means the system default.
  for (std::size_t i = 0; i + 4 < fields.size(); ++i) {
    const std::string text(fields[4 + i]);
    char* end = nullptr;
    numbers[i] = static_cast<std::uint32_t>(std::strtoul(text.c_str(), &end, 10));
    // An empty or partly numeric field rejects the whole record.
    if (text.empty() || *end != '\0') return std::nullopt;
  }
  return Record{unescape(fields[0]), unescape(fields[1]), unescape(fields[2]), unescape(fields[3]),
                numbers[0],          numbers[1],          numbers[2],          numbers[3],
                numbers[4],          numbers[5],          numbers[6] != 0,     numbers[7]};
}

std::expected<Records, OsError> load(const fs::path& path) {
  auto file = file_ops::InputFile::open(path);
  if (!file) {
    // A missing registry file means no services are registered.
    if (file.error() == std::errc::no_such_file_or_directory) return Records{};
    return std::unexpected(os_error(file.error()));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(os_error(n.error()));
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  Records records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still parsed, and a final line feed ends the loop without
    // adding an empty record.
    if (end == std::string::npos) end = text.size();
    auto record = parse_record(std::string_view(text).substr(start, end - start));
    // One malformed line fails the whole load with EINVAL.
    if (!record) return std::unexpected(os_error(EINVAL));
    records.push_back(std::move(*record));
    start = end + 1;
  }
  return records;
}

std::expected<void, OsError> store(const fs::path& path, const Records& records) {
  std::string text;
  for (const Record& r : records) text += format_record(r);
  // The text goes to "<path>.tmp" and is renamed over the registry. Readers that load without the
  // lock therefore see either the old file or the new one.
  const fs::path tmp = with_suffix(path, ".tmp");
  auto file = file_ops::OutputFile::create(tmp);
  if (!file) return std::unexpected(os_error(file.error()));
  if (auto ec = file->write_all(text); ec) return std::unexpected(os_error(ec));
  if (auto ec = file->close(); ec) return std::unexpected(os_error(ec));
  if (auto ec = file_ops::rename_replacing(tmp, path); ec) return std::unexpected(os_error(ec));
  return {};
}

// Read, change and write the registry under an exclusive lock, so that the commands and the
// service processes of several programs never lose each other's changes.
template <class T>
std::expected<T, OsError> update(const std::function<std::expected<T, OsError>(Records&)>& change) {
  const fs::path path = registry_path();
  // The lock file is created with 0644 when missing and reopened by each update.
  const int lock = ::open(with_suffix(path, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::unexpected(last_os_error());
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the lock
  } unlock{lock};
  // flock interrupted by a signal is retried; any other failure gives up before loading.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  auto records = load(path);
  if (!records) return std::unexpected(records.error());
  auto result = change(*records);
  // A refused change returns before store, so the registry file is left as it was.
  if (!result) return result;
  if (auto stored = store(path, *records); !stored) return std::unexpected(stored.error());
  return result;
}

// The pointer points into `records` and stays valid only until that vector is erased from or
// grown.
Record* find(Records& records, std::string_view name) {
  const auto it =
      std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.name == name; });
  return it == records.end() ? nullptr : &*it;
}

// Records a state and its exit codes under the lock, failing if the service is not registered.
std::expected<void, OsError> set_state(std::string_view name, std::uint32_t state,
                                       std::uint32_t win32_exit_code,
                                       std::uint32_t specific_exit_code) {
  return update<void>([&](Records& records) -> std::expected<void, OsError> {
    Record* record = find(records, name);
    if (record == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
    record->state = state;
    record->win32_exit_code = win32_exit_code;
    record->specific_exit_code = specific_exit_code;
    // A deletion waits for the service to stop, as the service manager's does.
    if (state == STATE_STOPPED && record->marked_for_delete)
      records.erase(records.begin() + (record - records.data()));
    return {};
  });
}

// The service process's side: one dispatcher per process, as with the real manager.
struct Dispatch {
  std::string name;
  // True only while run_service_dispatcher runs; register_control_handler and set_service_status
  // refuse otherwise.
  std::atomic<bool> active{false};
  std::atomic<ControlHandler> handler{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uint32_t> controls_accepted{0};
  // Tells the dispatcher, after the main routine returns, whether it still has to record an abort.
  std::atomic<bool> stopped_reported{false};
};
Dispatch g_dispatch;
// The only handle value set_service_status accepts.
constexpr std::uintptr_t kStatusHandle = 1;

// The write end of the dispatcher's wake-up pipe: 'T' a SIGTERM, 'U' a SIGUSR1, 'S' a status
// report, 'D' the main routine's return.
std::atomic<int> g_wake_fd{-1};

// Makes only a write call, so it can run inside a signal handler. The write end is non-blocking,
// so a full pipe drops the byte instead of blocking.
void wake(char why) {
  const int fd = g_wake_fd.load();
  if (fd >= 0) (void)!::write(fd, &why, 1);
}

// errno is restored so the interrupted code never sees the value left by write.
extern "C" void on_control_signal(int signal) {
  const int saved = errno;
  wake(signal == SIGTERM ? 'T' : 'U');
  errno = saved;
}

// The control the system's shut-down sends to a service that accepts `accepted`; 0: none.
std::uint32_t shutdown_control(std::uint32_t accepted) {
  // Pre-shutdown wins when both are accepted, and 0 means the shut-down request stays held.
  if ((accepted & ACCEPT_PRESHUTDOWN) != 0) return CONTROL_PRESHUTDOWN;
  if ((accepted & ACCEPT_SHUTDOWN) != 0) return CONTROL_SHUTDOWN;
  return 0;
}

}  // namespace

// The moved-from object is left with handle 0.
Service::Service(Service&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      name_(std::move(other.name_)),
      access_(other.access_) {}

Service& Service::operator=(Service&& other) noexcept {
  handle_ = std::exchange(other.handle_, 0);
  name_ = std::move(other.name_);
  access_ = other.access_;
  return *this;
}

Service::~Service() = default;

std::expected<void, OsError> Service::set_description(std::string_view description) {
  // Access is compared for equality, so a Service opened with any other access level is refused
  // here.
  if (access_ != ServiceAccess::ChangeConfig) return std::unexpected(win32(W32_ACCESS_DENIED));
  return update<void>([&](Records& records) -> std::expected<void, OsError> {
    Record* record = find(records, name_);
    if (record == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
    record->description = std::string(description);
    return {};
  });
}

std::expected<void, OsError> Service::set_preshutdown_timeout(std::chrono::milliseconds timeout) {
  if (access_ != ServiceAccess::ChangeConfig) return std::unexpected(win32(W32_ACCESS_DENIED));
  return update<void>([&](Records& records) -> std::expected<void, OsError> {
    Record* record = find(records, name_);
    if (record == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
    record->preshutdown_timeout_ms = static_cast<std::uint32_t>(timeout.count());
    return {};
  });
}

std::expected<void, OsError> Service::remove() {
  if (access_ != ServiceAccess::Delete) return std::unexpected(win32(W32_ACCESS_DENIED));
  return update<void>([&](Records& records) -> std::expected<void, OsError> {
    Record* record = find(records, name_);
    if (record == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
    // Removing a service already marked for deletion fails, as the record is still pending.
    if (record->marked_for_delete) return std::unexpected(win32(W32_SERVICE_MARKED_FOR_DELETE));
    // A stopped service is erased at once; otherwise it is only marked, and set_state erases it
    // when Stopped is reported.
    if (record->state == STATE_STOPPED)
      records.erase(records.begin() + (record - records.data()));
    else
      record->marked_for_delete = true;
    return {};
  });
}

std::expected<std::uint32_t, OsError> Service::current_state() {
  if (access_ != ServiceAccess::QueryStatus) return std::unexpected(win32(W32_ACCESS_DENIED));
  // Reads the registry without taking the lock; the rename in store keeps the file whole.
  auto records = load(registry_path());
  if (!records) return std::unexpected(records.error());
  const Record* record = find(*records, name_);
  if (record == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
  return record->state;
}

// Only Create access checks anything, namely write access to the registry's folder; every Manager
// gets handle 1.
std::expected<Manager, OsError> Manager::open(ManagerAccess access) {
  if (access == ManagerAccess::Create) {
    // Creating services takes the right to change the registry.
    fs::path folder = registry_path().parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK) != 0) {
      if (errno == EACCES || errno == EPERM || errno == EROFS)
        return std::unexpected(win32(W32_ACCESS_DENIED));
      return std::unexpected(last_os_error());
    }
  }
  return Manager(1, access);
}

Manager::Manager(Manager&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), access_(other.access_) {}

Manager& Manager::operator=(Manager&& other) noexcept {
  handle_ = std::exchange(other.handle_, 0);
  access_ = other.access_;
  return *this;
}

Manager::~Manager() = default;

std::expected<Service, OsError> Manager::create(const ServiceDefinition& definition) {
  if (access_ != ManagerAccess::Create) return std::unexpected(win32(W32_ACCESS_DENIED));
  auto created = update<void>([&](Records& records) -> std::expected<void, OsError> {
    // An existing name is refused, with the marked-for-deletion error when that record is waiting
    // to be removed.
    if (const Record* existing = find(records, definition.name)) {
      return std::unexpected(
          win32(existing->marked_for_delete ? W32_SERVICE_MARKED_FOR_DELETE : W32_SERVICE_EXISTS));
    }
    // Description, exit codes and time-out keep their defaults, so a new service starts out
    // stopped.
    Record record;
    record.name = definition.name;
    record.display_name = definition.display_name;
    record.command_line = definition.command_line;
    record.service_type = definition.service_type;
    record.start_type = definition.start_type;
    record.error_control = definition.error_control;
    records.push_back(std::move(record));
    return {};
  });
  if (!created) return std::unexpected(created.error());
  // The new Service gets ChangeConfig access, so the caller can go on to set its description and
  // pre-shutdown time-out.
  return Service(1, definition.name, ServiceAccess::ChangeConfig);
}

std::expected<Service, OsError> Manager::open_service(std::string_view name, ServiceAccess access) {
  // Only the name's existence is checked; the requested access is taken as given.
  auto records = load(registry_path());
  if (!records) return std::unexpected(records.error());
  if (find(*records, name) == nullptr) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
  return Service(1, std::string(name), access);
}

// Reads the /proc/self/exe link that the Linux proc file system provides.
std::expected<std::filesystem::path, OsError> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec));
  return path;
}

std::expected<void, OsError> run_service_dispatcher(std::string_view name, ServiceMain main) {
  {
    // Only a registered service can be started; anything else is a process the manager did
    // not start.
    auto records = load(registry_path());
    if (!records) return std::unexpected(records.error());
    const Record* record = find(*records, name);
    // A record marked for deletion is refused like a missing one.
    if (record == nullptr || record->marked_for_delete)
      return std::unexpected(win32(W32_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(last_os_error());
  for (const int fd : pipe_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);

  // Earlier handler, context and accepted controls are cleared before `active` is set, so nothing
  // from a previous run carries over.
  g_dispatch.name = std::string(name);
  g_dispatch.handler.store(nullptr);
  g_dispatch.context.store(nullptr);
  g_dispatch.controls_accepted.store(0);
  g_dispatch.stopped_reported.store(false);
  g_dispatch.active.store(true);
  // Published before the signal handlers are installed, so a signal that arrives at once finds the
  // pipe.
  g_wake_fd.store(pipe_fds[1]);

  struct sigaction action {};
  action.sa_handler = on_control_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  struct sigaction previous_usr1 {};
  ::sigaction(SIGTERM, &action, &previous);
  ::sigaction(SIGUSR1, &action, &previous_usr1);

  // As the service manager does when it launches a service.
  (void)set_state(name, STATE_START_PENDING, W32_NO_ERROR, 0);

  // The lambda captures `name` by reference, which holds because the thread is joined before this
  // function returns.
  std::thread service([&] {
    main({std::string(name)});
    wake('D');
  });

  // Both requests persist across wake-ups. A SIGTERM that arrives before ACCEPT_STOP is held until
  // a later status report wakes the loop with the bit set.
  bool stop_requested = false;
  bool shutdown_requested = false;
  for (;;) {
    // The wait is in poll, not in read: ThreadSanitizer runs a signal handler at once only
    // inside the calls it knows to block, and GCC 12's runtime does not count read among them.
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // A poll failure other than EINTR falls through to read, which reports the error itself.
    if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
    char why = 0;
    const ssize_t n = ::read(pipe_fds[0], &why, 1);
    if (n < 0 && errno == EINTR) continue;
    // The main routine's return, end of file or a read error ends the loop; requests still held
    // are dropped.
    if (n <= 0 || why == 'D') break;
    if (why == 'T') stop_requested = true;
    if (why == 'U') shutdown_requested = true;
    // A Stop waits until the service accepts it, as `sc stop` is refused before that; so does
    // the shut-down's control.
    const ControlHandler handler = g_dispatch.handler.load();
    const std::uint32_t accepted = g_dispatch.controls_accepted.load();
    // The request is cleared only when it is delivered, so a handler missing now is tried again on
    // the next wake-up.
    if (stop_requested && handler != nullptr && (accepted & ACCEPT_STOP) != 0) {
      stop_requested = false;
      (void)handler(CONTROL_STOP, 0, nullptr, g_dispatch.context.load());
    }
    // The shut-down control is chosen from the controls accepted at this moment, so it follows the
    // most recent status report.
    if (const std::uint32_t control = shutdown_control(accepted);
        shutdown_requested && handler != nullptr && control != 0) {
      shutdown_requested = false;
      (void)handler(control, 0, nullptr, g_dispatch.context.load());
    }
  }
  // Joined before cleanup, so the pipe and signal handlers outlive the main routine.
  service.join();

  ::sigaction(SIGTERM, &previous, nullptr);
  ::sigaction(SIGUSR1, &previous_usr1, nullptr);
  // Cleared before the pipe closes, so wake from a late signal finds -1 and writes nothing.
  g_wake_fd.store(-1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // From here on, register_control_handler and set_service_status refuse.
  g_dispatch.active.store(false);
  // The manager sees a process that ends without a Stopped report as aborted.
  if (!g_dispatch.stopped_reported.load())
    (void)set_state(name, STATE_STOPPED, W32_PROCESS_ABORTED, 0);
  return {};
}

std::expected<StatusHandle, OsError> register_control_handler(std::string_view name,
                                                              ControlHandler handler,
                                                              void* context) {
  // Works only while the dispatcher runs, and only for the name it was started with.
  if (!g_dispatch.active.load())
    return std::unexpected(win32(W32_FAILED_SERVICE_CONTROLLER_CONNECT));
  if (name != g_dispatch.name) return std::unexpected(win32(W32_SERVICE_DOES_NOT_EXIST));
  // The context is stored before the handler, so once the dispatcher loads the handler, the
  // matching context is also visible.
  g_dispatch.context.store(context);
  g_dispatch.handler.store(handler);
  return StatusHandle{kStatusHandle};
}

std::expected<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  if (handle.value != kStatusHandle || !g_dispatch.active.load())
    return std::unexpected(win32(W32_INVALID_HANDLE));
  auto stored = set_state(g_dispatch.name, status.current_state, status.win32_exit_code,
                          status.service_specific_exit_code);
  // A registry failure leaves the accepted controls unchanged and wakes nothing.
  if (!stored) return stored;
  g_dispatch.controls_accepted.store(status.controls_accepted);
  if (status.current_state == STATE_STOPPED) g_dispatch.stopped_reported.store(true);
  // Wakes the dispatcher so held Stop and shut-down requests are checked against the new accepted
  // controls.
  wake('S');
  return {};
}

}  // namespace quorvel_platform::scm
