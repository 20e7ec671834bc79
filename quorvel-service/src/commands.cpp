/*
 * run_program picks one of five commands from args[1] and turns its Done result into exit status 0
 * or 1, printing a failure on standard error. install checks the program's own folder and then the
 * data folder before it writes a default config.json and registers the service. uninstall and
 * status only talk to the service manager. run passes the engine to the dispatcher through a
 * global, because the service's main routine is a plain function. console runs the same start
 * checks and the same engine in the terminal, and Ctrl+C stops it. to_string renders each
 * CommandError alternative.
 */
#include "quorvel_service/commands.hpp"

#include <cstdio>
#include <expected>
#include <system_error>
#include <vector>

#include "quorvel_platform/data_dir.hpp"
#include "quorvel_platform/file_access.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/service_manager.hpp"
#include "quorvel_platform/utf8_path.hpp"
#include "quorvel_service/ctrl_c.hpp"

namespace quorvel_service {
namespace {

namespace fs = std::filesystem;
namespace scm = quorvel_platform::scm;
using Done = std::expected<void, CommandError>;

using quorvel_platform::path_to_utf8;

template <class Part>
std::unexpected<CommandError> failure(Part part) {
  // Builds the variant alternative in place, so `Part` must be one of CommandError's alternatives.
  return std::unexpected<CommandError>(std::in_place, std::move(part));
}

std::unexpected<CommandError> winapi(quorvel_platform::OsError error) {
  // The OsError is kept inside the error, but to_string shows only WINAPI_ERROR_TEXT for it.
  return failure(Winapi{std::move(error)});
}

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  // Each message is flushed at once, so it appears in order with warnings printed on standard
  // error.
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The service runs as LocalSystem: whoever can replace the program or the libusb it loads, or
// put files beside them, runs code as SYSTEM. The programs load libusb-1.0.dll from their own
// folder only, so that copy is the one to check.
Done check_program_is_protected(const fs::path& program) {
  const fs::path folder = program.parent_path();
  // The parts that are checked are the folder, the program and, when bundled_library names a
  // library, the copy of it beside the program.
  std::vector<fs::path> parts{folder, program};
  if (const auto library = quorvel_platform::bundled_library()) {
    fs::path beside = folder / fs::path(std::string(*library));
    std::error_code ec;
    // A missing library is refused before any permission check, and protected_program_dir is
    // offered as the place to copy to.
    if (!fs::is_regular_file(beside, ec))
      return failure(MissingLibrary{std::move(beside), quorvel_platform::protected_program_dir()});
    parts.push_back(std::move(beside));
  }
  for (const fs::path& part : parts) {
    // Returns the part that others can change, or nothing; a failed check is returned as an Io
    // error, never treated as a pass.
    auto changeable = quorvel_platform::changeable_by_others(part);
    if (!changeable) return failure(Io{changeable.error()});
    if (*changeable)
      return failure(UnsafeProgram{**changeable, quorvel_platform::protected_program_dir()});
  }
  return {};
}

// The service takes config.json from the data folder and creates, renames and deletes files
// there as SYSTEM. A folder that someone else made first (ProgramData lets every user) or
// opened up is never taken back in place: what they opened or planted in it would stay theirs.
// It is moved aside and a new one made. A link there, a folder above that others can change
// or a config.json they may have written is refused.
Done prepare_data_dir(const fs::path& dir, const fs::path& config) {
  auto judged = prepare_service_folder(dir);
  if (!judged) return failure(Io{judged.error()});
  // Only a Changeable fault of the data folder itself is repaired by moving the folder aside; a
  // link, or a fault in a folder above it, is refused. If the move fails, the original fault is
  // reported.
  if (*judged && (*judged)->itself &&
      (*judged)->kind == quorvel_platform::PlaceFaultKind::Changeable) {
    auto aside = quorvel_platform::move_aside(dir);
    if (!aside) return failure(UnsafeData{**judged});
    fmt::print(stderr, "warning: {}; moved it to {} and made a new one\n",
               unsafe_place_text(**judged), path_to_utf8(*aside));
    std::fflush(stderr);
    // The new folder is prepared and judged again, and any fault it still has is refused below.
    judged = prepare_service_folder(dir);
    if (!judged) return failure(Io{judged.error()});
  }
  if (*judged) return failure(UnsafeData{**judged});
  std::error_code ec;
  // symlink_status counts a link at config.json as present instead of following it; a status error
  // leaves the file treated as absent.
  if (fs::exists(fs::symlink_status(config, ec))) {
    judged = quorvel_platform::service_place_fault(config);
    if (!judged) return failure(Io{judged.error()});
    if (*judged) return failure(UnsafeData{**judged});
    // A file that does not parse names no folders; the start refuses it with its error.
    if (auto existing = load_config_from(config)) {
      judged = prepare_configured_folders(*existing);
      if (!judged) return failure(Io{judged.error()});
      if (*judged) return failure(UnsafeData{**judged});
    }
  }
  return {};
}

Done install() {
  // Refused before anything is created.
  auto program = scm::executable_path();
  if (!program) return failure(Io{program.error()});
  if (auto safe = check_program_is_protected(*program); !safe) return safe;
  const fs::path config = quorvel_platform::config_path();
  if (auto prepared = prepare_data_dir(quorvel_platform::data_dir(), config); !prepared)
    return prepared;
  std::error_code ec;
  // Defaults are written only when config.json's status cannot be read or it is absent; an
  // existing file is never overwritten.
  const auto status = fs::status(config, ec);
  if (ec || !fs::exists(status)) {
    if (auto saved = save_config(config, ServiceConfig{}); !saved)
      return failure(Config{saved.error()});
    say("已创建默认配置: {}", path_to_utf8(config));
  }
  auto manager = scm::Manager::open(scm::ManagerAccess::Create);
  if (!manager) return winapi(manager.error());
  scm::ServiceDefinition definition;
  definition.name = std::string(SERVICE_NAME);
  definition.display_name = std::string(SERVICE_DISPLAY_NAME);
  definition.command_line = service_command_line(*program);
  auto service = manager->create(definition);
  if (!service) return winapi(service.error());
  // A failed description or pre-shutdown time-out only warns, and the service stays installed.
  if (auto described = service->set_description(SERVICE_DESCRIPTION); !described) {
    fmt::print(stderr, "warning: failed to set service description: {}\n", WINAPI_ERROR_TEXT);
    std::fflush(stderr);
  }
  if (auto timed = service->set_preshutdown_timeout(PRESHUTDOWN_TIMEOUT); !timed) {
    fmt::print(stderr, "warning: failed to set service pre-shutdown time-out: {}\n",
               WINAPI_ERROR_TEXT);
    std::fflush(stderr);
  }
  say("服务已安装: {}", SERVICE_DISPLAY_NAME);
  say("配置文件: {}", path_to_utf8(config));
  say("使用 'sc start {}' 启动服务", SERVICE_NAME);
  return {};
}

Done uninstall() {
  auto manager = scm::Manager::open(scm::ManagerAccess::Connect);
  if (!manager) return winapi(manager.error());
  // Unlike status, a service that does not exist makes this command fail.
  auto service = manager->open_service(SERVICE_NAME, scm::ServiceAccess::Delete);
  if (!service) return winapi(service.error());
  if (auto removed = service->remove(); !removed) return winapi(removed.error());
  say("服务已移除: {}", SERVICE_NAME);
  return {};
}

std::string_view state_name(std::uint32_t state) {
  // Indexes by `state - STATE_STOPPED`, so the state constants must be consecutive in this order.
  // For example, STATE_STOPPED + 3 gives "Running". Callers check the range first.
  constexpr std::string_view names[] = {"Stopped",         "StartPending", "StopPending", "Running",
                                        "ContinuePending", "PausePending", "Paused"};
  return names[state - scm::STATE_STOPPED];
}

Done status() {
  auto manager = scm::Manager::open(scm::ManagerAccess::Connect);
  if (!manager) return winapi(manager.error());
  auto service = manager->open_service(SERVICE_NAME, scm::ServiceAccess::QueryStatus);
  if (!service) {
    // A service that does not exist is reported as not installed, with exit status 0; any other
    // open error fails.
    if (service.error().code != static_cast<int>(scm::W32_SERVICE_DOES_NOT_EXIST))
      return winapi(service.error());
    say("服务未安装: {}", SERVICE_NAME);
    return {};
  }
  auto state = service->current_state();
  if (!state) return winapi(state.error());
  // Keeps out-of-range values from indexing past state_name's seven names.
  if (*state < scm::STATE_STOPPED || *state > scm::STATE_PAUSED)
    return winapi(quorvel_platform::OsError{0, "unknown service state"});
  say("服务: {}", SERVICE_DISPLAY_NAME);
  say("状态: {}", state_name(*state));
  return {};
}

// The dispatcher calls a plain function; the program's one engine waits here for it.
const Engine* g_service_engine = nullptr;

void service_main(std::vector<std::string> /*args*/) {
  // Lives as long as the process: the manager may call the handler until it ends.
  static ManagerHost host;
  // Reads the engine that run stored before dispatching; service_main is reached only through that
  // dispatcher.
  run_service(ServiceBody{host, *g_service_engine});
}

Done run(const Engine& engine) {
  // The engine referenced here must stay valid for as long as the dispatcher can call
  // service_main.
  g_service_engine = &engine;
  if (auto dispatched = scm::run_service_dispatcher(SERVICE_NAME, &service_main); !dispatched)
    return winapi(dispatched.error());
  return {};
}

Done console(const Engine& engine) {
  if (auto logging = init_console_logging(); !logging) return failure(Log{logging.error()});
  // Every queued line reaches the terminal before the command's own failure line.
  struct CloseLogging {
    ~CloseLogging() { close_console_logging(); }
  } close_logging;
  quorvel_platform::log::target("quorvel_service")
      ->info("Running in console mode (Ctrl+C to stop)");
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Installed before the start checks, so a Ctrl+C from here on clears `running`, and the engine
  // sees it.
  install_ctrl_c_handler(running, CTRL_C_POLL_INTERVAL);
  auto config = check_start();
  // Only the refusal's text is kept; its cause is dropped.
  if (!config) return failure(Refused{std::move(config.error().text)});
  if (auto result = engine(engine_options(*config), running); !result)
    return failure(Gateway{std::move(result.error())});
  return {};
}

}  // namespace

std::string to_string(const CommandError& e) {
  // Config and Log fall to the final branch, which uses their own to_string; UnsafeData's advice
  // depends on whether the fault is a link.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Winapi>)
          return std::string(WINAPI_ERROR_TEXT);
        else if constexpr (std::is_same_v<T, Io>)
          return quorvel_platform::to_string(v.inner);
        else if constexpr (std::is_same_v<T, Gateway> || std::is_same_v<T, Refused>)
          return v.text;
        else if constexpr (std::is_same_v<T, UnsafeProgram>)
          return fmt::format(
              "install refused: {} can be changed by users other than administrators, and the "
              "service runs as LocalSystem; copy the program and libusb-1.0.dll to {} and run "
              "install from there",
              path_to_utf8(v.changeable), path_to_utf8(v.instead));
        else if constexpr (std::is_same_v<T, MissingLibrary>)
          return fmt::format(
              "install refused: {} is missing, and the service loads libusb-1.0.dll from the "
              "program's folder only; copy the program and libusb-1.0.dll to {} and run install "
              "from there",
              path_to_utf8(v.missing), path_to_utf8(v.instead));
        else if constexpr (std::is_same_v<T, UnsafeData>)
          return fmt::format("install refused: {}; {} and run install again",
                             unsafe_place_text(v.fault),
                             v.fault.kind == quorvel_platform::PlaceFaultKind::Link
                                 ? "remove the link"
                                 : "let only administrators change it");
        else
          return to_string(v.inner);
      },
      e);
}

std::string usage_text() {
  return "Quorvel Gateway Windows Service\n"
         "\n"
         "用法: quorvel-service <command>\n"
         "\n"
         "命令:\n"
         "  install   - 注册 Windows 服务\n"
         "  uninstall - 移除 Windows 服务\n"
         "  run       - 作为 Windows 服务运行 (由 SCM 调用)\n"
         "  status    - 查看服务状态\n"
         "  console   - 以控制台模式运行 (调试用)\n";
}

std::string quote_argument(std::string_view part) {
  // A non-empty argument with no blank, tab, line feed, vertical tab or quote is returned as it
  // is, e.g. `C:\x\y.exe`.
  if (!part.empty() && part.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(part);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : part) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a quotation mark (the escaped one or the closing).
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so they cannot escape the closing quote: `C:\My Dir\` becomes
  // `"C:\My Dir\\"`.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string service_command_line(const fs::path& program) {
  // "run" needs no quotes, so the result looks like `"C:\Program Files\q\svc.exe" run`.
  return quote_argument(path_to_utf8(program)) + " " + quote_argument("run");
}

int run_program(std::span<const std::string> args, const Engine& engine) {
  // A missing args[1] becomes the empty command, which falls through to the usage text.
  const std::string_view command = args.size() > 1 ? std::string_view(args[1]) : "";
  Done done;
  if (command == "install")
    done = install();
  else if (command == "uninstall")
    done = uninstall();
  else if (command == "run")
    done = run(engine);
  else if (command == "status")
    done = status();
  else if (command == "console")
    done = console(engine);
  else {
    // An unknown or missing command prints the usage and exits with 0, not as an error.
    fmt::print(stdout, "{}", usage_text());
    std::fflush(stdout);
    return 0;
  }
  if (done) return 0;
  // The failure is formatted through CommandError's fmt formatter, which uses to_string.
  fmt::print(stderr, "quorvel-service failed: {}\n", done.error());
  std::fflush(stderr);
  return 1;
}

}  // namespace quorvel_service
