/*
 * Drives run_service through a ServiceBody made of a RecordingHost, a stub engine and a stub log
 * setup, then checks the status reports sent to the service manager, the answers to controls and
 * the lines logged under the quorvel_service target. The host keeps the handler and context from
 * registration so a test can send controls from inside the engine stub, as the manager would while
 * the engine runs. It can also refuse registration, one state, or reports offering chosen
 * controls. A run stopped by a control reports Running, Stop pending and Stopped; one whose engine
 * just returns reports Running and then Stopped.
 */
#include "quorvel_service/service_run.hpp"

#include <gtest/gtest.h>

#include "quorvel_platform/stop_deadline.hpp"
#include "quorvel_service/config.hpp"
#include "quorvel_testing/log_capture.hpp"
#include "service_test_support.hpp"

namespace {

namespace scm = quorvel_platform::scm;
using quorvel_platform::OsError;
using quorvel_service::EngineResult;
using quorvel_testing::LogCapture;
using namespace service_test;

// Records what the body tells the service manager, and can refuse either call.
class RecordingHost final : public quorvel_service::ServiceHost {
 public:
  // Counts every attempt, refused ones included, and keeps the handler and its context only when
  // it accepts.
  std::expected<void, OsError> register_handler(scm::ControlHandler handler,
                                                std::shared_ptr<void> context) override {
    ++registrations;
    if (refuse_registration) return std::unexpected(OsError{5, "Access is denied."});
    handler_ = handler;
    context_ = std::move(context);
    return {};
  }
  // Refuses a report whose state equals refuse_state or that offers any control in
  // refuse_accepting. Only accepted reports are recorded, so reports lists what the manager
  // actually took.
  std::expected<void, OsError> report(const scm::ServiceStatus& status) override {
    if (refuse_state == status.current_state) return std::unexpected(OsError{6, "bad handle"});
    if ((status.controls_accepted & refuse_accepting) != 0)
      return std::unexpected(OsError{87, "The parameter is incorrect."});
    reports.push_back(status);
    return {};
  }
  // What the manager does when a control arrives.
  std::uint32_t control(std::uint32_t code) { return handler_(code, 0, nullptr, context_.get()); }

  int registrations = 0;
  bool refuse_registration = false;
  std::uint32_t refuse_state = 0;
  std::uint32_t refuse_accepting = 0;  // controls a system without them refuses to be offered
  std::vector<scm::ServiceStatus> reports;

 private:
  scm::ControlHandler handler_ = nullptr;
  std::shared_ptr<void> context_;
};

// Builds an own-process status in field order: state, accepted controls, Win32 exit code,
// service-specific code, check point and wait hint, with zero for any left out.
scm::ServiceStatus status(std::uint32_t state, std::uint32_t accepted = 0, std::uint32_t win32 = 0,
                          std::uint32_t specific = 0, std::uint32_t check_point = 0,
                          std::uint32_t wait_hint = 0) {
  return {scm::OWN_PROCESS, state, accepted, win32, specific, check_point, wait_hint};
}

const scm::ServiceStatus kRunning =
    status(scm::STATE_RUNNING, scm::ACCEPT_STOP | scm::ACCEPT_PRESHUTDOWN);
const scm::ServiceStatus kStopped = status(scm::STATE_STOPPED);
// A failed stop carries the service-specific error with code 1.
const scm::ServiceStatus kFailed =
    status(scm::STATE_STOPPED, 0, scm::W32_SERVICE_SPECIFIC_ERROR, 1);

// Keeps only the service's own records, in order, so lines from other targets logged during a run
// do not affect the comparisons.
std::vector<std::pair<spdlog::level::level_enum, std::string>> service_lines(
    const LogCapture& capture) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  for (const auto& r : capture.records())
    if (r.target == "quorvel_service") lines.emplace_back(r.level, r.text);
  return lines;
}

// A config with a valid gateway section and the given log_dir; the doubled braces are fmt escapes
// for literal JSON braces, and folder is inserted as given, unescaped.
std::string with_log_dir(std::string_view folder) {
  return fmt::format(
      R"({{"gateway": {{"role": "a", "local_port": 1, "remote_port": 2}}, "log_dir": "{}"}})",
      folder);
}

// A path inside a JSON string: backslashes doubled.
std::string json_text(const fs::path& path) {
  std::string text;
  for (const char c : path_text(path)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  return text;
}

// The refusal text expected for place, built from unsafe_place_text with a Changeable fault so the
// expectation follows that function's wording and the test checks only which place was named.
std::string changeable_text(const fs::path& place) {
  return quorvel_service::unsafe_place_text(
      {place, quorvel_platform::PlaceFaultKind::Changeable, true});
}

// A refused start for a place others can change ends with the Win32 access-denied code and no
// service-specific code.
const scm::ServiceStatus kAccessDenied = status(scm::STATE_STOPPED, 0, scm::W32_ACCESS_DENIED);

using Lines = std::vector<std::pair<spdlog::level::level_enum, std::string>>;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kError = spdlog::level::err;

// Each run gets fresh engine and log stubs over the same host and capture, so tests that run more
// than once clear reports, capture and log paths in between.
class ServiceRun : public TempDir {
 protected:
  // Runs the body with an engine that answers with `outcome` after `during` has had its turn
  // (where a test sends controls, as the manager would while the engine runs).
  void run(EngineResult outcome, const std::function<void()>& during = {}) {
    // The engine stub records the config and the running flag before calling during, so controls
    // sent there can check the flag; the log stub records every path.
    const quorvel_service::ServiceBody body{
        host_,
        [&](const quorvel_api::GatewayConfig& config, std::shared_ptr<std::atomic<bool>> running) {
          engine_config_ = config;
          running_ = running;
          if (during) during();
          return outcome;
        },
        [&](const fs::path& path) -> std::expected<void, quorvel_service::ServiceLogError> {
          log_paths_.push_back(path);
          // log_fails_ counts from 1, so at 0 it never equals the size after push_back and every
          // setup succeeds.
          if (log_fails_ == log_paths_.size())
            return std::unexpected(quorvel_service::ServiceLogError{
                quorvel_service::Io{OsError{13, "Permission denied"}}});
          return {};
        }};
    quorvel_service::run_service(body);
  }

  RecordingHost host_;
  LogCapture capture_;
  std::vector<fs::path> log_paths_;
  std::size_t log_fails_ = 0;  // which log setup call fails (1-based), 0 none
  std::optional<quorvel_api::GatewayConfig> engine_config_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// The system's shut-down (Pre-shutdown, or Shutdown where that is all it has) stops the
// engine as the Stop control does.
TEST_F(ServiceRun, StopIsAnsweredWithStopPendingThenStoppedWhenTheEngineHasEnded) {
  // Each stop code gets its own run, with reports, lines and log paths cleared first.
  for (const std::uint32_t stop :
       {scm::CONTROL_STOP, scm::CONTROL_PRESHUTDOWN, scm::CONTROL_SHUTDOWN}) {
    SCOPED_TRACE(stop);
    host_.reports.clear();
    capture_.clear();
    log_paths_.clear();
    std::vector<std::uint32_t> answers;
    run({}, [&] {
      // Interrogate and both stops answer 0, meaning no error; the flag is already false after the
      // first stop, while the engine is still inside during.
      answers.push_back(host_.control(scm::CONTROL_INTERROGATE));
      answers.push_back(host_.control(stop));
      EXPECT_FALSE(running_->load());
      answers.push_back(host_.control(stop));  // a second one changes nothing
    });
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 0, 0}));
    const auto pending = host_.reports.at(1);
    ASSERT_EQ(host_.reports.size(), 3u);
    EXPECT_EQ(host_.reports[0], kRunning);
    // Stop pending offers no controls and uses check point 1; the wait hint is copied into the
    // expectation because only its lower bound is fixed.
    EXPECT_EQ(pending, status(scm::STATE_STOP_PENDING, 0, 0, 0, 1, pending.wait_hint_ms));
    // The engine can be inside a 180 s receive when the Stop comes.
    EXPECT_GE(pending.wait_hint_ms, 190000u);
    EXPECT_EQ(host_.reports[2], kStopped);
    EXPECT_EQ(service_lines(capture_), (Lines{{kInfo, "Quorvel Gateway service started"},
                                              {kInfo, "Quorvel Gateway service stopped"}}));
    // The log path and the engine's log_dir both come out as the data folder in this run.
    EXPECT_EQ(log_paths_, std::vector<fs::path>{data_dir() / "gateway.log"});
    ASSERT_TRUE(engine_config_.has_value());
    EXPECT_EQ(engine_config_->log_dir, path_text(data_dir()));
    if (stop == scm::CONTROL_PRESHUTDOWN) {
      // The reboot goes on after the time-out: the engine's close must fit into it.
      const auto deadline = quorvel_platform::stop_deadline();
      ASSERT_TRUE(deadline.has_value());
      EXPECT_LE(*deadline, std::chrono::steady_clock::now() + quorvel_service::PRESHUTDOWN_TIMEOUT);
    }
  }
}

// A system without Pre-shutdown refuses to be offered it; the service takes Shutdown instead.
TEST_F(ServiceRun, WithoutPreShutdownTheServiceAcceptsShutdown) {
  // Any report offering pre-shutdown is refused, so the Running report that gets through is the
  // later one offering Shutdown instead.
  host_.refuse_accepting = scm::ACCEPT_PRESHUTDOWN;
  run({}, [&] { EXPECT_EQ(host_.control(scm::CONTROL_SHUTDOWN), scm::W32_NO_ERROR); });
  ASSERT_EQ(host_.reports.size(), 3u);
  EXPECT_EQ(host_.reports[0], status(scm::STATE_RUNNING, scm::ACCEPT_STOP | scm::ACCEPT_SHUTDOWN));
  EXPECT_EQ(host_.reports[2], kStopped);
  EXPECT_FALSE(running_->load());
}

// Pause, continue, 0 and an unknown code all get call-not-implemented, the engine keeps running
// and no Stop pending is reported. The last check calls the handler directly with a null context,
// and even Stop is refused then.
TEST_F(ServiceRun, ControlsOtherThanStopAreRefusedAndChangeNothing) {
  std::vector<std::uint32_t> answers;
  run({}, [&] {
    for (const std::uint32_t code : {scm::CONTROL_PAUSE, scm::CONTROL_CONTINUE, 0u, 999u})
      answers.push_back(host_.control(code));
    EXPECT_TRUE(running_->load());
  });
  EXPECT_EQ(answers, std::vector<std::uint32_t>(4, scm::W32_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(host_.reports, (std::vector<scm::ServiceStatus>{kRunning, kStopped}));
  EXPECT_EQ(quorvel_service::service_control_handler(scm::CONTROL_STOP, 0, nullptr, nullptr),
            scm::W32_CALL_NOT_IMPLEMENTED);
}

// The engine's error text is logged twice, as the loop error and as the service error, and the
// stop carries the service-specific code.
TEST_F(ServiceRun, AnEngineErrorStopsWithTheServiceSpecificCode) {
  run(std::unexpected(std::string("transport error: persist error: bind failed")));
  EXPECT_EQ(host_.reports, (std::vector<scm::ServiceStatus>{kRunning, kFailed}));
  EXPECT_EQ(service_lines(capture_),
            (Lines{{kInfo, "Quorvel Gateway service started"},
                   {kError, "Gateway loop error: transport error: persist error: bind failed"},
                   {kError, "Service error: transport error: persist error: bind failed"}}));
}

// Role x is invalid, so the log_dir the file names is not used: the log goes to the data folder,
// the engine never starts, and the only report is the failed stop, with no Running before it.
TEST_F(ServiceRun, AnInvalidConfigLogsToTheDataFolderAndStopsAtOnce) {
  write_file(
      data_dir() / "config.json",
      R"({"gateway": {"role": "x", "local_port": 1, "remote_port": 2}, "log_dir": "elsewhere"})");
  run({});
  EXPECT_FALSE(engine_config_.has_value());
  EXPECT_EQ(log_paths_, std::vector<fs::path>{data_dir() / "gateway.log"});
  const std::string reason = "invalid gateway configuration: invalid gateway role: x";
  EXPECT_EQ(service_lines(capture_), (Lines{{kError, "Failed to load service config: " + reason},
                                            {kError, "Service error: " + reason}}));
  EXPECT_EQ(host_.registrations, 1);
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kFailed});
}

// Whoever can change the data folder or config.json picks where SYSTEM writes: the start ends
// before the file is read, and the manager's event shows Access denied. gateway.log says why
// only from a folder nobody else can change.
TEST_F(ServiceRun, DataOthersCanChangeStopTheStartBeforeTheConfigIsRead) {
  // Loops over opening config.json and opening the data folder itself. With the folder open no log
  // setup happens at all; with only the file open the log still goes to the data folder.
  for (const fs::path& opened : {data_dir() / "config.json", data_dir()}) {
    SCOPED_TRACE(path_text(opened));
    fs::remove_all(data_dir());
    write_file(data_dir() / "config.json", with_log_dir("elsewhere"));
    ASSERT_TRUE(open_to_everyone(opened));
    host_.reports.clear();
    capture_.clear();
    log_paths_.clear();
    run({});
    EXPECT_FALSE(engine_config_.has_value());
    EXPECT_EQ(log_paths_, opened == data_dir() ? std::vector<fs::path>{}
                                               : std::vector<fs::path>{data_dir() / "gateway.log"});
    EXPECT_EQ(service_lines(capture_),
              (Lines{{kError, "Service error: " + changeable_text(opened)}}));
    EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kAccessDenied});
  }
}

// The folders config.json names for what the service writes, and the snapshot it would load
// (the peer's data and the application's come from it), are judged at every start; the refusal
// goes to the data folder's gateway.log.
TEST_F(ServiceRun, ConfiguredFoldersAndSnapshotsOthersCanChangeStopTheStart) {
  const fs::path open = root_ / "open";
  // Puts one key inside the gateway section, with the path's backslashes escaped for JSON.
  const auto gateway_with = [](std::string_view key, const fs::path& value) {
    return fmt::format(
        R"({{"gateway": {{"role": "a", "local_port": 1, "remote_port": 2, "{}": "{}"}}}})", key,
        json_text(value));
  };
  const struct {
    const char* name;
    std::string config;
    fs::path opened;
  } cases[] = {
      {"log_dir", with_log_dir(json_text(open)), open},
      {"gateway.log_dir", gateway_with("log_dir", open), open},
      {"the folder of gateway.session_path", gateway_with("session_path", open / "s.json"), open},
      {"the snapshot", "", data_dir() / "gateway_session_a.json"},
      {"the snapshot's backup", "", data_dir() / "gateway_session_a.bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::remove_all(open);
    fs::create_directories(data_dir());
    if (!c.config.empty()) write_file(data_dir() / "config.json", c.config);
    // A folder case creates the folder, a file case writes a minimal JSON body, and either is then
    // opened to everyone.
    if (c.opened == open)
      fs::create_directories(open);
    else
      write_file(c.opened, "{}");
    ASSERT_TRUE(open_to_everyone(c.opened));
    host_.reports.clear();
    capture_.clear();
    log_paths_.clear();
    engine_config_.reset();
    run({});
    EXPECT_FALSE(engine_config_.has_value());
    EXPECT_EQ(log_paths_, std::vector<fs::path>{data_dir() / "gateway.log"});
    EXPECT_EQ(service_lines(capture_),
              (Lines{{kError, "Service error: " + changeable_text(c.opened)}}));
    EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kAccessDenied});
  }
  // With persistence off the snapshot is never read, so it is not judged.
  write_file(
      data_dir() / "config.json",
      R"({"gateway": {"role": "a", "local_port": 1, "remote_port": 2, "no_persist": true}})");
  run({});
  EXPECT_TRUE(engine_config_.has_value());
}

#ifndef _WIN32
// Wine makes no links, so a link in place of the data folder is shown by the Wine suite.
TEST_F(ServiceRun, ALinkAsDataFolderStopsTheStartAndNothingIsWrittenThrough) {
  // The link points to an empty folder that stays empty after the refused start, and log setup is
  // never called, so nothing is written through the link.
  const fs::path target = root_ / "admins-only";
  fs::create_directories(target);
  fs::create_directory_symlink(target, data_dir());
  run({});
  EXPECT_FALSE(engine_config_.has_value());
  EXPECT_TRUE(log_paths_.empty());
  EXPECT_EQ(service_lines(capture_),
            (Lines{{kError, "Service error: " + path_text(data_dir()) +
                                " is a junction or symbolic link, and the service runs as "
                                "LocalSystem"}}));
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kAccessDenied});
  EXPECT_TRUE(fs::is_empty(target));
}
#endif

// One byte over MAX_CONFIG_BYTES; the expected reason gives the size as 1048577 and the limit as
// 1048576.
TEST_F(ServiceRun, AConfigTooLargeToReadStopsAtOnceAsAnInvalidOne) {
  write_file(data_dir() / "config.json", "{}");
  fs::resize_file(data_dir() / "config.json", quorvel_service::MAX_CONFIG_BYTES + 1);
  run({});
  EXPECT_FALSE(engine_config_.has_value());
  const std::string reason = "config.json too large: 1048577 bytes (max 1048576)";
  EXPECT_EQ(service_lines(capture_), (Lines{{kError, "Failed to load service config: " + reason},
                                            {kError, "Service error: " + reason}}));
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kFailed});
}

// The first run fails its only log setup on a broken config.json, yet still ends in a failed stop
// and both error lines reach the capture. The second run names a log folder under root_ and its
// setup fails too, so the engine never starts and only the OS error is logged.
TEST_F(ServiceRun, FailedLogSetupsStillEndInAStoppedReport) {
  write_file(data_dir() / "config.json", "{");
  log_fails_ = 1;
  run({});
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kFailed});
  EXPECT_EQ(service_lines(capture_).size(), 2u);  // logged, though no log file takes them

  write_file(data_dir() / "config.json", with_log_dir(json_text(root_ / "logs")));
  host_.reports.clear();
  capture_.clear();
  log_paths_.clear();
  run({});
  EXPECT_EQ(log_paths_, std::vector<fs::path>{root_ / "logs" / "gateway.log"});
  EXPECT_FALSE(engine_config_.has_value());
  EXPECT_EQ(service_lines(capture_),
            (Lines{{kError, "Service error: Permission denied (os error 13)"}}));
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kFailed});
}

// With registration refused there is no handler, so no report at all is sent and only the error
// line shows what happened.
TEST_F(ServiceRun, ManagerRefusalsEndTheStartWithoutTheEngine) {
  host_.refuse_registration = true;
  run({});
  EXPECT_EQ(host_.registrations, 1);
  EXPECT_TRUE(host_.reports.empty());
  EXPECT_EQ(service_lines(capture_), (Lines{{kError, "Service error: IO error in winapi call"}}));

  // A fresh host refuses only the Running report; the engine is not started, and the failed stop
  // that follows is still accepted.
  host_ = RecordingHost{};
  host_.refuse_state = scm::STATE_RUNNING;
  capture_.clear();
  run({});
  EXPECT_FALSE(engine_config_.has_value());
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kFailed});
  EXPECT_EQ(service_lines(capture_), (Lines{{kError, "Service error: IO error in winapi call"}}));
}

// With the Stopped report refused, the engine's error lines are not logged either: only the start
// line and the report failure appear.
TEST_F(ServiceRun, ARefusedStoppedReportDropsTheClosingLines) {
  host_.refuse_state = scm::STATE_STOPPED;
  run(std::unexpected(std::string("engine failed")));
  EXPECT_EQ(host_.reports, std::vector<scm::ServiceStatus>{kRunning});
  EXPECT_EQ(service_lines(capture_), (Lines{{kInfo, "Quorvel Gateway service started"},
                                            {kError, "Service error: IO error in winapi call"}}));
}

}  // namespace
