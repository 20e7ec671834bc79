/*
 * Tests the service program's commands. Windows command-line quoting is checked directly. On other
 * hosts each command (install, uninstall, run, status, console) is started as a real child process
 * through Program, which captures stdout and stderr in files that wait reads back once the child
 * has ended. The Commands fixture points ProgramData and QUORVEL_SERVICE_REGISTRY at its temporary
 * root, so the service record is a plain file the tests can read, and state_line runs `status` to
 * observe the service's state. Tests that need a running service start it, poll with eventually,
 * then signal it and wait. On Windows only the console code page is checked.
 */
#include "quorvel_service/commands.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

// Program copies the parent's environment from here, because posix_spawn given an explicit envp
// passes on nothing else.
extern char** environ;
#endif

namespace {

using namespace service_test;

// The cases trace the quoting. A part with no blank, tab, vertical tab, newline or quote stays as
// it is. Otherwise it is wrapped in quotes and each quote gets a backslash. Backslashes are
// doubled only where a quote follows them: `a\\b c` keeps its two, `a\"b c` turns one into three,
// and a trailing `\` before the closing quote becomes two. An empty part becomes "".
TEST(CommandLine, PartsAreQuotedByTheWindowsRules) {
  const struct {
    std::string_view part;
    std::string_view quoted;
  } cases[] = {
      {"run", "run"},
      {R"(C:\Quorvel\quorvel-service.exe)", R"(C:\Quorvel\quorvel-service.exe)"},
      {R"(C:\Program Files\Quorvel\quorvel-service.exe)",
       R"("C:\Program Files\Quorvel\quorvel-service.exe")"},
      {"", R"("")"},
      {"a\tb", "\"a\tb\""},
      {"a\vb", "\"a\vb\""},
      {"a\nb", "\"a\nb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"网关 服务", "\"网关 服务\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel_service::quote_argument(c.part), c.quoted);
  // The path holds a blank, so it is quoted, and the single argument run follows it.
  EXPECT_EQ(quorvel_service::service_command_line(fs::path("/opt/q s/quorvel-service")),
            "\"/opt/q s/quorvel-service\" run");
}

#ifdef _WIN32

// The code page belongs to the console the program shares with whoever started it (a batch
// file in GBK goes on after it): what the program switched to UTF-8 comes back at its exit.
TEST(ConsoleCodePage, IsPutBackWhenTheProgramEnds) {
  // GetConsoleOutputCP returns 0 when the process has no console at all.
  if (GetConsoleOutputCP() == 0) {
    // Wine has a console only on a terminal; the run made for this case gives it one.
    if (get_env("QUORVEL_EXPECT_CONSOLE")) FAIL() << "no console";
    GTEST_SKIP() << "no console to share";
  }
  // The tester's code page is kept to be put back at the end. Switching to kOem makes any change
  // the child leaves behind visible afterwards.
  const UINT before = GetConsoleOutputCP();
  constexpr UINT kOem = 437;
  if (SetConsoleOutputCP(kOem) == 0 || GetConsoleOutputCP() != kOem)
    GTEST_SKIP() << "the console keeps its code page";

  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // The program is expected beside the test binary.
  const fs::path program = fs::path(self).parent_path() / L"quorvel-service.exe";
  // The NUL handle is inheritable so the child can use it for all three standard handles. Creation
  // flags 0 keep the child on this console rather than a new one, which is what the test needs.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE null =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
  PROCESS_INFORMATION process{};
  // Only the quoted program name is passed, so the child prints its usage and exits with 0 without
  // running any command.
  std::wstring command = L"\"" + program.wstring() + L"\"";  // no command: the usage
  ASSERT_NE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process),
            0);
  // 60 s only guards against a hang. A child that does not exit fails here, and the later checks
  // still run.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(null);
  EXPECT_EQ(status, 0u);
  // The child has exited, so the console must show kOem again: anything the child switched was
  // restored before it ended.
  EXPECT_EQ(GetConsoleOutputCP(), kOem);
  SetConsoleOutputCP(before);
}

#else

// The exact stdout for no arguments or for any first word that is not a command; the tests below
// compare it byte for byte.
constexpr std::string_view kUsage =
    "Quorvel Gateway Windows Service\n"
    "\n"
    "用法: quorvel-service <command>\n"
    "\n"
    "命令:\n"
    "  install   - 注册 Windows 服务\n"
    "  uninstall - 移除 Windows 服务\n"
    "  run       - 作为 Windows 服务运行 (由 SCM 调用)\n"
    "  status    - 查看服务状态\n"
    "  console   - 以控制台模式运行 (调试用)\n";

// The stderr line the tests expect, together with exit status 1, when a call to the service
// manager fails.
constexpr std::string_view kWinapiFailure = "quorvel-service failed: IO error in winapi call\n";

struct Outcome {
  // For example, a child killed by SIGKILL (9) gives 137, and one ended by SIGTERM (15) gives 143.
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// The program as a process of its own, its output kept in files.
class Program {
 public:
  // A process-wide counter gives each instance its own out-N and err-N files in folder, so several
  // runs in one test never overwrite each other's output. program becomes argv[0] and is the path
  // posix_spawn executes.
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& folder, const std::string& program = QUORVEL_SERVICE_EXE) {
    static int counter = 0;
    const int n = counter++;
    out_ = folder / fmt::format("out-{}", n);
    err_ = folder / fmt::format("err-{}", n);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The std::map merges the environments: inherited variables first, then each name in env
    // replaces the inherited value. Entries without '=' are dropped.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) variables[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);

    // argv and envp point into the strings of argv_text and env_text, which stay alive until
    // posix_spawn returns. Both arrays end with the null pointer exec requires.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null, a child that reads input sees end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, so argv[0] must be a usable path. Its result is an error
    // number, not -1 with errno.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn, started() is false and the destructor kills nothing.
    if (failed != 0) pid_ = -1;
  }
  // Kills and reaps a child still running, for instance when an ASSERT leaves the test before
  // wait, so no process outlives its test.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { ::kill(pid_, number); }

  // Whether the process has its own handler for `number` in place (Linux's view of it).
  bool catches(int number) const {
    const std::string status = read_file(fmt::format("/proc/{}/status", pid_));
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return ((mask >> (number - 1)) & 1) != 0;
  }

  // Blocks until the child ends. Only then are the files read, so they hold all of its output.
  // Clearing pid_ keeps the destructor from signalling a process already reaped.
  Outcome wait() {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    Outcome outcome;
    // A normal exit gives its code; a child ended by a signal gives 128 plus that signal.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    outcome.out = read_file(out_);
    outcome.err = read_file(err_);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

// Waits for something another process does; the deadline only guards against a hang.
bool eventually(const std::function<bool()>& condition) {
  // Polls every 5 ms. The 20 s limit only turns a hang into a failed expectation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each test gets a fresh temporary root that serves as ProgramData, holding the data folder, the
// service record and the children's output files.
class Commands : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // NO_COLOR keeps escape codes out of the captured output, so it can be compared as plain text.
    env_ = {{"ProgramData", path_text(root_)},
            {"QUORVEL_SERVICE_REGISTRY", path_text(root_ / "registry")},
            {"NO_COLOR", "1"}};
  }

  // run waits for the child to finish. start hands back one still running, owned by the
  // unique_ptr, which kills it if the test never waits.
  Outcome run(const std::vector<std::string>& args) {
    Program program(args, env_, root_);
    EXPECT_TRUE(program.started());
    return program.wait();
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& args) {
    auto program = std::make_unique<Program>(args, env_, root_);
    EXPECT_TRUE(program->started());
    return program;
  }
  // stdout of `status`, compared against state_is or not_installed_.
  std::string state_line() { return run({"status"}).out; }
  static std::string state_is(std::string_view name) {
    return fmt::format("服务: Quorvel Gateway Service\n状态: {}\n", name);
  }

  fs::path config() const { return data_dir() / "config.json"; }
  std::string gateway_log() const { return read_file(data_dir() / "gateway.log"); }

  // Builds a gateway document that parses, with the given session_path. Doubled braces are fmt's
  // escapes for literal braces.
  static std::string with_session_path(std::string_view path) {
    return fmt::format(
        R"({{"gateway": {{"role": "a", "local_port": 1, "remote_port": 2, "session_path": "{}"}}}})",
        path);
  }

  const std::string not_installed_ = "服务未安装: QuorvelGateway\n";
  std::map<std::string, std::string> env_;
};

// A capitalised command, help, and an empty first word all fall through to the usage. None of
// these runs may create the data folder.
TEST_F(Commands, AnythingButACommandWordPrintsTheUsage) {
  const std::vector<std::vector<std::string> > cases = {
      {}, {"Install"}, {"STATUS"}, {"help"}, {"", "install"}};
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(Commands, InstallStartStopUninstall) {
  EXPECT_EQ(state_line(), not_installed_);

  // The second argument must have no effect on install.
  const Outcome installed = run({"install", "ignored"});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out, fmt::format("已创建默认配置: {0}\n"
                                       "服务已安装: Quorvel Gateway Service\n"
                                       "配置文件: {0}\n"
                                       "使用 'sc start QuorvelGateway' 启动服务\n",
                                       path_text(config())));
  EXPECT_EQ(installed.err, "");
  // The config written on first install is exactly the text of a default ServiceConfig.
  EXPECT_EQ(read_file(config()), quorvel_service::config_text(quorvel_service::ServiceConfig{}));
  // The service manager starts the program by its full path with the one argument `run`.
  EXPECT_NE(read_file(root_ / "registry").find(std::string(QUORVEL_SERVICE_EXE) + " run"),
            std::string::npos);
  // A reboot waits this long (15 s, the last field) for the graceful stop.
  EXPECT_NE(read_file(root_ / "registry").find("\t15000\n"), std::string::npos);
  EXPECT_EQ(state_line(), state_is("Stopped"));

  // The stand-in's Stop (SIGTERM) and the system's shut-down (SIGUSR1) stop it alike.
  for (const int stop : {SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(stop);
    // The log is removed on each pass, so the started and stopped lines found belong to this pass
    // only.
    fs::remove(data_dir() / "gateway.log");
    auto service = start({"run"});
    ASSERT_TRUE(eventually([&] { return state_line() == state_is("Running"); }));
    // The line follows the Running report.
    EXPECT_TRUE(eventually([&] {
      return gateway_log().find("[INFO] Quorvel Gateway service started\n") != std::string::npos;
    }));
    service->signal(stop);
    const Outcome ran = service->wait();
    // The signal counts as a stop request, not a crash: the child exits with 0, prints nothing,
    // and leaves the state Stopped.
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out + ran.err, "");
    EXPECT_EQ(state_line(), state_is("Stopped"));
    EXPECT_NE(gateway_log().find("[INFO] Quorvel Gateway service stopped\n"), std::string::npos);
  }

  const Outcome removed = run({"uninstall"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "服务已移除: QuorvelGateway\n");
  EXPECT_EQ(state_line(), not_installed_);
  // uninstall removes the service record but keeps the configuration.
  EXPECT_TRUE(fs::exists(config()));
}

// The service runs as LocalSystem: a program that others could replace, or put files beside, is
// not registered, and nothing is created.
TEST_F(Commands, InstallFromAPlaceOthersCanChangeIsRefused) {
  // Each case opens up exactly one of the program or its folder, and the error must name that one.
  const struct {
    const char* name;
    fs::perms folder;
    fs::perms program;
    bool folder_named;  // else the program is
  } cases[] = {
      {"folder anyone may write", fs::perms(0777), fs::perms(0755), true},
      {"program its group may write", fs::perms(0755), fs::perms(0775), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "downloads";
    const fs::path copy = folder / "quorvel-service";
    fs::create_directories(folder);
    // A copy is used so its mode and its folder's mode can be changed without touching the built
    // program.
    fs::copy_file(QUORVEL_SERVICE_EXE, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, c.program);
    fs::permissions(folder, c.folder);
    Program program({"install"}, env_, root_, path_text(copy));
    ASSERT_TRUE(program.started());
    const Outcome o = program.wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, fmt::format("quorvel-service failed: install refused: {} can be changed by "
                                 "users other than administrators, and the service runs as "
                                 "LocalSystem; copy the program and libusb-1.0.dll to "
                                 "/opt/quorvel and run install from there\n",
                                 path_text(c.folder_named ? folder : copy)));
    // A refused install neither creates the data folder nor registers the service.
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_EQ(state_line(), not_installed_);
    // The folder goes back to 0755, so the next case has only the program at fault.
    fs::permissions(folder, fs::perms(0755));
  }
}

// ProgramData lets every user make folders: install never takes such a folder back in place,
// where what its maker opened or planted would stay theirs. It moves it aside, names it, and
// makes a new one; a config.json that another may have written in a folder of the service's
// own is refused.
TEST_F(Commands, InstallMovesADataFolderMadeBeforeAsideAndRefusesOthersConfig) {
  // Cases with another owner need chown and so run only as root.
  const bool as_root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool others_own;  // the folder, or the config.json where there is one
    fs::perms mode;
    bool config;
  } cases[] = {
      {"a folder anyone may write", false, fs::perms(0777), false},
      {"a folder someone else owns", true, fs::perms(0755), false},
      {"a config.json anyone may write", false, fs::perms(0666), true},
      {"a config.json someone else owns", true, fs::perms(0644), true},
  };
  // A config pointing session_path outside the data folder, used to check it is never taken up as
  // the service's own.
  const std::string planted = with_session_path("/etc/anywhere.json");
  // The first moved-aside folder is expected under the suffix -1. It is removed before each case
  // so that name is always free.
  const fs::path aside = root_ / "Quorvel.old-1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others_own && !as_root) continue;  // needs chown
    // Data folder, aside folder and service record are cleared, so every case installs from
    // nothing.
    fs::remove_all(data_dir());
    fs::remove_all(aside);
    fs::remove(root_ / "registry");
    fs::create_directories(data_dir());
    // made is the path that receives the case's mode and owner: config.json in the config cases,
    // else the folder itself.
    const fs::path made = c.config ? config() : data_dir();
    if (c.config) {
      write_file(config(), planted);
    } else {
      // Folder cases fill it with a temporary config, a session file and a subfolder, to check
      // that everything moves aside intact.
      write_file(data_dir() / "config.json.tmp", planted);
      write_file(data_dir() / "gateway_session_a.json", "{}");
      fs::create_directories(data_dir() / "sub");
    }
    fs::permissions(made, c.mode);
    if (c.others_own) {
      // Gives the path to a uid and gid other than the test's own, which is root here.
      ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
    }

    const Outcome o = run({"install"});
    // A config.json at fault is refused: the file is left exactly as planted and no service is
    // registered.
    if (c.config) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, fmt::format("quorvel-service failed: install refused: {} can be changed by "
                                   "users other than administrators, and the service runs as "
                                   "LocalSystem; let only administrators change it and run "
                                   "install again\n",
                                   path_text(config())));
      EXPECT_EQ(read_file(config()), planted);
      EXPECT_EQ(state_line(), not_installed_);
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, fmt::format("warning: {} can be changed by users other than "
                                   "administrators, and the service runs as LocalSystem; moved it "
                                   "to {} and made a new one\n",
                                   path_text(data_dir()), path_text(aside)));
      // The new folder must be 0755, belong to the installing user, and hold only the default
      // config.json.
      struct stat info {};
      ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0755u);
      EXPECT_EQ(info.st_uid, ::geteuid());
      std::vector<fs::path> held;
      for (const auto& entry : fs::directory_iterator(data_dir())) held.push_back(entry.path());
      EXPECT_EQ(held, std::vector<fs::path>{config()});
      EXPECT_EQ(read_file(config()),
                quorvel_service::config_text(quorvel_service::ServiceConfig{}));
      EXPECT_EQ(read_file(aside / "config.json.tmp"), planted);
      EXPECT_TRUE(fs::exists(aside / "gateway_session_a.json"));
      EXPECT_EQ(state_line(), state_is("Stopped"));
    }
  }
}

// A link is refused, not moved: nothing is written through it, and no service registered.
TEST_F(Commands, InstallRefusesALinkAsDataFolder) {
  const fs::path target = root_ / "admins-only";
  fs::create_directories(target);
  fs::create_directory_symlink(target, data_dir());
  const Outcome o = run({"install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, fmt::format("quorvel-service failed: install refused: {} is a junction or "
                               "symbolic link, and the service runs as LocalSystem; remove the "
                               "link and run install again\n",
                               path_text(data_dir())));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(state_line(), not_installed_);
}

// A log_dir that others can change is refused by install, and by the start when it is opened
// up later; `console` runs the same checks.
TEST_F(Commands, AConfiguredLogDirOthersCanChangeIsRefusedAtInstallAndStart) {
  // A config whose log_dir names a folder anyone may write.
  const fs::path logs = root_ / "logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms(0777));
  write_file(
      config(),
      fmt::format(
          R"({{"gateway": {{"role": "a", "local_port": 1, "remote_port": 2}}, "log_dir": "{}"}})",
          path_text(logs)));
  const std::string text = fmt::format(
      "{} can be changed by users other than administrators, and the service runs as LocalSystem",
      path_text(logs));
  const Outcome refused = run({"install"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("quorvel-service failed: install refused: {}; let only "
                                     "administrators change it and run install again\n",
                                     text));
  EXPECT_EQ(state_line(), not_installed_);

  // With the folder tightened, install succeeds. Opening the folder again afterwards tests the
  // check at start.
  fs::permissions(logs, fs::perms(0755));
  ASSERT_EQ(run({"install"}).status, 0);
  fs::permissions(logs, fs::perms(0777));
  const Outcome ran = run({"run"});
  EXPECT_EQ(ran.status, 0);
  // The record ends Stopped with exit code 5, as in TheServiceDoesNotRunFromDataOthersCanChange.
  EXPECT_NE(read_file(root_ / "registry").find("\t1\t5\t0\t0\t15000\n"), std::string::npos);
  // The reason goes to the data folder's gateway.log, and nothing is written into the opened
  // log_dir.
  EXPECT_NE(gateway_log().find("[ERROR] Service error: " + text + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs / "gateway.log"));

  // console refuses the same folder with status 1 and the reason on stderr.
  const Outcome console = run({"console"});
  EXPECT_EQ(console.status, 1);
  EXPECT_EQ(console.err, "quorvel-service failed: " + text + "\n");
}

// Opened up after install, the data folder or config.json stops the service before it reads
// the file, with Access denied (5) as its exit code; with only config.json at fault it says why
// in the data folder's gateway.log.
TEST_F(Commands, TheServiceDoesNotRunFromDataOthersCanChange) {
  ASSERT_EQ(run({"install"}).status, 0);
  // config.json first, then the data folder, each opened alone for one run.
  for (const fs::path& opened : {config(), data_dir()}) {
    SCOPED_TRACE(path_text(opened));
    fs::remove(data_dir() / "gateway.log");
    fs::permissions(opened, fs::perms(0777));
    const Outcome ran = run({"run"});
    // The run process still exits with 0. The failure shows in the service record and the log
    // instead.
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(state_line(), state_is("Stopped"));
    // The record's state, exit code, service-specific code, deletion mark, pre-shutdown wait.
    EXPECT_NE(read_file(root_ / "registry").find("\t1\t5\t0\t0\t15000\n"), std::string::npos);
    if (opened == config()) {
      const std::string log = gateway_log();
      EXPECT_NE(log.find(fmt::format("[ERROR] Service error: {} can be changed by users other "
                                     "than administrators, and the service runs as LocalSystem\n",
                                     path_text(opened))),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("service started"), std::string::npos);
    } else {
      // With the data folder itself at fault, nothing is written into it.
      EXPECT_FALSE(fs::exists(data_dir() / "gateway.log"));
    }
    // The mode goes back to 0644 for the file or 0755 for the folder, so the next pass has only
    // its own path at fault.
    fs::permissions(opened, fs::perms(opened == config() ? 0644 : 0755));
  }
}

// The service record is already there, so the second install fails as a service-manager error and
// does not overwrite the config.
TEST_F(Commands, ASecondInstallFailsAndKeepsTheEditedConfig) {
  ASSERT_EQ(run({"install"}).status, 0);
  const std::string edited = R"({"gateway": {"role": "b", "local_port": 1, "remote_port": 2}})";
  write_file(config(), edited);
  const Outcome again = run({"install"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kWinapiFailure);
  EXPECT_EQ(read_file(config()), edited);
}

TEST_F(Commands, FailuresOfTheServiceManagerEndWithStatusOne) {
  // With no service installed, both commands fail in the service manager.
  for (const std::string command : {"uninstall", "run"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.out, "") << command;
    EXPECT_EQ(o.err, kWinapiFailure) << command;
  }
  // No right to register services: the folder and the default file are made all the same.
  env_["QUORVEL_SERVICE_REGISTRY"] = path_text(root_ / "missing" / "registry");
  const Outcome o = run({"install"});
  EXPECT_EQ(o.status, 1);
  // The default config is reported and written before registration is tried.
  EXPECT_EQ(o.out, fmt::format("已创建默认配置: {}\n", path_text(config())));
  EXPECT_EQ(o.err, kWinapiFailure);
  EXPECT_TRUE(fs::exists(config()));
}

// uninstall on a running service only marks it: status still shows Running, a second uninstall
// fails, and the record goes once the service stops.
TEST_F(Commands, AServiceRemovedWhileRunningGoesWhenItStops) {
  ASSERT_EQ(run({"install"}).status, 0);
  auto service = start({"run"});
  ASSERT_TRUE(eventually([&] { return state_line() == state_is("Running"); }));
  EXPECT_EQ(run({"uninstall"}).status, 0);
  EXPECT_EQ(state_line(), state_is("Running"));
  EXPECT_EQ(run({"uninstall"}).status, 1);  // marked already
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().status, 0);
  EXPECT_EQ(state_line(), not_installed_);
}

// A zero local port parses but fails the check. run exits with 0, logs the load failure and the
// service error, and never logs its start.
TEST_F(Commands, AServiceWithAnInvalidConfigStopsAtOnceAndSaysWhyInItsLog) {
  ASSERT_EQ(run({"install"}).status, 0);
  write_file(config(), R"({"gateway": {"role": "a", "local_port": 0, "remote_port": 2}})");
  const Outcome ran = run({"run"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(state_line(), state_is("Stopped"));
  const std::string reason = "invalid gateway configuration: local UDP port must not be zero";
  const std::string log = gateway_log();
  EXPECT_NE(log.find("[ERROR] Failed to load service config: " + reason + "\n"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Service error: " + reason + "\n"), std::string::npos);
  EXPECT_EQ(log.find("service started"), std::string::npos);
}

TEST_F(Commands, ConsoleRunsUntilCtrlCAndRefusesAnInvalidConfig) {
  const std::string start_line = "[INFO] Running in console mode (Ctrl+C to stop)\n";
  auto console = start({"console"});
  // Signalling before the handler is in place would end the child by SIGINT's default action, not
  // by a clean stop.
  ASSERT_TRUE(eventually([&] { return console->catches(SIGINT); }));
  console->signal(SIGINT);
  const Outcome stopped = console->wait();
  EXPECT_EQ(stopped.status, 0);
  // The first line, after the time of day and its blank; the engine's own lines follow.
  ASSERT_GE(stopped.out.size(), 9u);
  // The first 9 characters are the time of day and a blank, as in "12:34:56 ", and the start line
  // follows them.
  EXPECT_EQ(stopped.out.substr(9, start_line.size()), start_line);
  // With no adapter here the engine can only retry, which it logs as errors.
  EXPECT_EQ(stopped.err.find("quorvel-service failed"), std::string::npos) << stopped.err;
  EXPECT_FALSE(fs::exists(data_dir() / "gateway.log"));

  // A gateway that is an integer fails parsing. console still prints its start line and then ends
  // with status 1.
  write_file(config(), "{\"gateway\": 1}");
  const Outcome refused = run({"console"});
  EXPECT_EQ(refused.status, 1);
  ASSERT_GE(refused.out.size(), 9u);
  EXPECT_EQ(refused.out.substr(9), start_line);
  EXPECT_EQ(refused.err,
            "quorvel-service failed: invalid type: integer `1`, expected struct GatewayConfig at "
            "line 1 column 13\n");
}

#endif

}  // namespace
