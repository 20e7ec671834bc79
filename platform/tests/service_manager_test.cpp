#include "quorvel_platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#endif

namespace {

namespace scm = quorvel_platform::scm;
namespace fs = std::filesystem;

// Reduces a result to 0 on success or to the OS error code on failure, so assertions can compare
// it with the W32_ constants.
template <class T>
int error_code(const std::expected<T, quorvel_platform::OsError>& result) {
  return result ? 0 : result.error().code;
}

// A registration whose program does not exist; the tests only register, query and remove it, and
// never launch that program.
scm::ServiceDefinition definition(std::string name) {
  scm::ServiceDefinition d;
  d.name = std::move(name);
  d.display_name = "Quorvel platform test";
  d.command_line = "\"C:\\no such\\program.exe\" run";
  return d;
}

#ifdef _WIN32

// Against the system's service manager (Wine's under the test run): a service that is
// registered, described, queried and deleted, never started.
TEST(ServiceManager, RegistersQueriesAndRemovesAService) {
  // Registering needs Create access; without the right to create services the case is skipped
  // rather than failed.
  auto manager = scm::Manager::open(scm::ManagerAccess::Create);
  if (!manager && manager.error().code == static_cast<int>(scm::W32_ACCESS_DENIED))
    GTEST_SKIP() << "needs the right to create services";
  ASSERT_TRUE(manager.has_value()) << manager.error().text;
  const std::string name = "QuorvelPlatformTest";
  {
    auto created = manager->create(definition(name));
    ASSERT_TRUE(created.has_value()) << created.error().text;
    EXPECT_TRUE(created->set_description("Quorvel 测试服务").has_value());
    // A second create under a taken name fails with SERVICE_EXISTS instead of replacing the first.
    EXPECT_EQ(error_code(manager->create(definition(name))), scm::W32_SERVICE_EXISTS);
  }
  {
    auto query = manager->open_service(name, scm::ServiceAccess::QueryStatus);
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->current_state(), scm::STATE_STOPPED);
    // A handle opened with QueryStatus access alone may not delete.
    EXPECT_EQ(error_code(query->remove()), scm::W32_ACCESS_DENIED);
  }
  {
    auto removable = manager->open_service(name, scm::ServiceAccess::Delete);
    ASSERT_TRUE(removable.has_value());
    EXPECT_TRUE(removable->remove().has_value());
  }  // the registration goes with the last open handle
  // Once the delete handle is closed, opening by name reports that the service does not exist.
  EXPECT_EQ(error_code(manager->open_service(name, scm::ServiceAccess::QueryStatus)),
            scm::W32_SERVICE_DOES_NOT_EXIST);
}

// A dispatcher started from a console is refused only after Wine's 10 s wait for the
// manager's pipe; the program's own test under Wine covers it.

#else

class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id plus a per-process counter keeps folders apart across runs and across cases
    // in one run; any leftover of the same name is removed first.
    folder_ = fs::temp_directory_path() / fmt::format("quorvel-scm-{}-{}", getpid(), counter++);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    setenv("QUORVEL_SERVICE_REGISTRY", (folder_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVEL_SERVICE_REGISTRY");
    fs::remove_all(folder_);
  }
  // Yields 0 when the service cannot be opened or its state cannot be read, so the assertions use
  // 0 to mean absent.
  static std::uint32_t state(const std::string& name) {
    auto manager = scm::Manager::open(scm::ManagerAccess::Connect);
    auto service = manager->open_service(name, scm::ServiceAccess::QueryStatus);
    if (!service) return 0;
    return service->current_state().value_or(0);
  }
  void install(const std::string& name) {
    auto manager = scm::Manager::open(scm::ManagerAccess::Create);
    ASSERT_TRUE(manager.has_value());
    ASSERT_TRUE(manager->create(definition(name)).has_value());
  }
  fs::path folder_;
};

TEST_F(StandIn, KeepsRegistrationsAndChecksAccessAsTheManagerDoes) {
  auto connected = scm::Manager::open(scm::ManagerAccess::Connect);
  ASSERT_TRUE(connected.has_value());
  // Connect access is enough to look services up but not to register one.
  EXPECT_EQ(error_code(connected->create(definition("A"))), scm::W32_ACCESS_DENIED);
  EXPECT_EQ(error_code(connected->open_service("A", scm::ServiceAccess::QueryStatus)),
            scm::W32_SERVICE_DOES_NOT_EXIST);

  install("A");
  install("B\twith\\odd\nname");
  auto manager = scm::Manager::open(scm::ManagerAccess::Create);
  EXPECT_EQ(error_code(manager->create(definition("A"))), scm::W32_SERVICE_EXISTS);
  EXPECT_EQ(state("A"), scm::STATE_STOPPED);
  EXPECT_EQ(state("B\twith\\odd\nname"), scm::STATE_STOPPED);

  auto query = manager->open_service("A", scm::ServiceAccess::QueryStatus);
  EXPECT_EQ(error_code(query->remove()), scm::W32_ACCESS_DENIED);
  EXPECT_EQ(error_code(query->set_description("x")), scm::W32_ACCESS_DENIED);
  auto remove = manager->open_service("A", scm::ServiceAccess::Delete);
  // Delete access alone does not allow reading the state.
  EXPECT_EQ(error_code(remove->current_state()), scm::W32_ACCESS_DENIED);
  EXPECT_TRUE(remove->remove().has_value());
  EXPECT_EQ(state("A"), 0u);
  // A second remove finds nothing left to delete.
  EXPECT_EQ(error_code(remove->remove()), scm::W32_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(state("B\twith\\odd\nname"), scm::STATE_STOPPED);  // the other one stays

  // A registry path inside a folder that does not exist makes opening with Create access fail.
  setenv("QUORVEL_SERVICE_REGISTRY", (folder_ / "missing" / "registry").c_str(), 1);
  EXPECT_FALSE(scm::Manager::open(scm::ManagerAccess::Create).has_value());
}

TEST_F(StandIn, OnlyARegisteredServiceCanDispatch) {
  // Nothing is installed under "A", so dispatching fails to connect, and so does registering a
  // handler.
  EXPECT_EQ(error_code(scm::run_service_dispatcher("A", [](std::vector<std::string>) {})),
            scm::W32_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(error_code(scm::register_control_handler(
                "A", [](std::uint32_t, std::uint32_t, void*, void*) -> std::uint32_t { return 0; },
                nullptr)),
            scm::W32_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// What the service's main routine saw, for the test to check after the dispatcher returned.
struct Seen {
  std::vector<std::string> args;
  std::thread::id main_thread;
  std::thread::id handler_thread;
  std::uint32_t state_while_running = 0;
  std::uint32_t state_before_report = 0;
  // Atomic because the control handler sets it while the main routine waits on it.
  std::atomic<bool> stopped{false};
  // Counted by record_stop once for each control it receives.
  std::uint32_t controls = 0;
};
// The main routine lambda captures nothing and reaches this through a global, which the case
// resets before it dispatches.
Seen g_seen;

// The control handler counts every control and records the thread it runs on. A stop sets
// `stopped` and wakes the main routine that waits on it.
std::uint32_t record_stop(std::uint32_t control, std::uint32_t, void*, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->controls;
  seen->handler_thread = std::this_thread::get_id();
  if (control == scm::CONTROL_STOP) {
    seen->stopped.store(true);
    seen->stopped.notify_all();
  }
  return 0;
}

TEST_F(StandIn, RunsTheServiceOnItsOwnThreadWithSigtermAsStop) {
  install("Svc");
  g_seen.args.clear();
  g_seen.controls = 0;
  g_seen.stopped.store(false);
  auto dispatched = scm::run_service_dispatcher("Svc", [](std::vector<std::string> args) {
    g_seen.args = std::move(args);
    g_seen.main_thread = std::this_thread::get_id();
    g_seen.state_before_report = state("Svc");
    auto handle = scm::register_control_handler("Svc", record_stop, &g_seen);
    ASSERT_TRUE(handle.has_value());
    // A Stop before Stop is accepted waits, as the manager refuses it then.
    ::kill(::getpid(), SIGTERM);
    scm::ServiceStatus running;
    running.current_state = scm::STATE_RUNNING;
    running.controls_accepted = scm::ACCEPT_STOP;
    ASSERT_TRUE(scm::set_service_status(*handle, running).has_value());
    g_seen.state_while_running = state("Svc");
    // Blocks until record_stop sees the stop from SIGTERM. The check controls == 1 later shows
    // that it came exactly once.
    g_seen.stopped.wait(false);
    scm::ServiceStatus stopped;
    // Only the exit code is set here; the check after the dispatcher returns expects the service
    // to be STOPPED.
    stopped.win32_exit_code = scm::W32_SERVICE_SPECIFIC_ERROR;
    ASSERT_TRUE(scm::set_service_status(*handle, stopped).has_value());
  });
  ASSERT_TRUE(dispatched.has_value()) << dispatched.error().text;
  EXPECT_EQ(g_seen.args, std::vector<std::string>{"Svc"});
  // The main routine ran on a different thread, while record_stop ran on the thread that called
  // the dispatcher.
  EXPECT_NE(g_seen.main_thread, std::this_thread::get_id());
  EXPECT_EQ(g_seen.handler_thread, std::this_thread::get_id());
  EXPECT_EQ(g_seen.controls, 1u);
  EXPECT_EQ(g_seen.state_before_report, scm::STATE_START_PENDING);
  EXPECT_EQ(g_seen.state_while_running, scm::STATE_RUNNING);
  EXPECT_EQ(state("Svc"), scm::STATE_STOPPED);
  // A handle value that was never handed out is rejected with INVALID_HANDLE.
  EXPECT_EQ(error_code(scm::set_service_status(scm::StatusHandle{1}, scm::ServiceStatus{})),
            scm::W32_INVALID_HANDLE);
}

TEST_F(StandIn, DeletingARunningServiceWaitsForItsStop) {
  install("Svc");
  auto dispatched = scm::run_service_dispatcher("Svc", [](std::vector<std::string>) {
    auto handle = scm::register_control_handler(
        "Svc", [](std::uint32_t, std::uint32_t, void*, void*) -> std::uint32_t { return 0; },
        nullptr);
    scm::ServiceStatus running;
    running.current_state = scm::STATE_RUNNING;
    ASSERT_TRUE(scm::set_service_status(*handle, running).has_value());
    {
      auto manager = scm::Manager::open(scm::ManagerAccess::Connect);
      auto service = manager->open_service("Svc", scm::ServiceAccess::Delete);
      ASSERT_TRUE(service->remove().has_value());
      // Removing a running service only marks it. A second remove then reports it as already
      // marked, and the state stays RUNNING until the stop is reported.
      EXPECT_EQ(error_code(service->remove()), scm::W32_SERVICE_MARKED_FOR_DELETE);
    }
    EXPECT_EQ(state("Svc"), scm::STATE_RUNNING);
    ASSERT_TRUE(scm::set_service_status(*handle, scm::ServiceStatus{}).has_value());
  });
  ASSERT_TRUE(dispatched.has_value());
  // After the stop is reported and the dispatcher returns, the marked registration is gone.
  EXPECT_EQ(state("Svc"), 0u);
}

TEST_F(StandIn, AMainRoutineThatNeverReportsStoppedEndsAsAborted) {
  install("Svc");
  // The routine returns without reporting any status, yet the dispatcher succeeds and the service
  // ends in STOPPED.
  ASSERT_TRUE(scm::run_service_dispatcher("Svc", [](std::vector<std::string>) {}).has_value());
  EXPECT_EQ(state("Svc"), scm::STATE_STOPPED);
}

#endif

TEST(ServiceManager, KnowsItsOwnProgram) {
  // Should give the absolute path of the running test binary, whose name holds "platform_tests".
  auto program = scm::executable_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->is_absolute());
  EXPECT_TRUE(fs::exists(*program));
  EXPECT_NE(program->filename().string().find("platform_tests"), std::string::npos);
}

}  // namespace
