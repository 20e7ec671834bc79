/*
 * Drives run_program end to end through a scripted terminal and a recording set of services, then
 * checks the exit status, the exact stdout and stderr text, and the configuration handed to the
 * engine. FakeTerminal plays the operator: it hands back queued answers, can inject read and flush
 * failures, and collects both streams. World supplies the adapter scan and the set of openable
 * adapters, plus a gateway stub that records its config and stop flag. Each test builds a World,
 * runs arguments through it and inspects what was recorded. The remaining tests cover port
 * parsing, the log filter, the log style and the console line layout.
 */
#include "cli.hpp"

#include <deque>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "console_log.hpp"

namespace {

using quorvel_api::GatewayConfig;
using quorvel_gateway::parse_port;
using quorvel_gateway::run_program;
using quorvel_gateway::Services;
using usb_transport::AdapterInfo;
using usb_transport::ChipKind;
using usb_transport::DeviceError;

// Plays the operator: answers prompts from a script, records both output streams.
class FakeTerminal final : public quorvel_gateway::Terminal {
 public:
  // Answers are consumed front first. With the default empty queue, the first read already reports
  // end of input.
  explicit FakeTerminal(std::deque<std::string> input = {}) : input_(std::move(input)) {}

  void write_out(std::string_view text) override { out += text; }
  void write_err(std::string_view text) override { err += text; }
  // Writes append straight to out, so a flush only matters as a failure point: it fails on every
  // call while flush_error is set.
  std::expected<void, std::string> flush_out() override {
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  }
  // Every call is counted, failing ones included, so tests can prove whether the program waited
  // for input. An injected error takes precedence over queued answers. An empty queue yields
  // nullopt, which means end of input, not an error.
  std::expected<std::optional<std::string>, std::string> read_line() override {
    ++reads;
    if (read_error) return std::unexpected(*read_error);
    if (input_.empty()) return std::nullopt;
    std::string line = std::move(input_.front());
    input_.pop_front();
    return line;
  }

  std::string out;
  std::string err;
  std::optional<std::string> flush_error;
  std::optional<std::string> read_error;
  // Number of read_line calls. The console-window test uses it to tell whether an exit prompt
  // actually waited.
  int reads = 0;

 private:
  std::deque<std::string> input_;
};

// Only bus, address and product name vary. Vendor id, product id and chip kind are fixed, so every
// test adapter looks like the same supported kind and the selection logic is driven purely by bus,
// address and openability.
AdapterInfo adapter(std::uint8_t bus, std::uint8_t address, std::string product = "USB LAN") {
  return AdapterInfo{"maker", std::move(product), 0x0BDA, 0x8153, ChipKind::Rtl8152b, bus, address};
}

// Tests compare against usb_transport::to_string of this value rather than a literal, so the
// expectations follow whatever text that function produces.
const DeviceError SCAN_FAILURE = usb_transport::OpenFailed{usb_transport::UsbErrorKind::Access};

// The world outside the program: adapters, which of them open, and an engine that records.
struct World {
  std::expected<std::vector<AdapterInfo>, DeviceError> devices = std::vector<AdapterInfo>{};
  // Pairs of (bus, address) that can_open_device reports as openable. The uint8_t arguments widen
  // to int for the lookup.
  std::set<std::pair<int, int>> openable;
  std::optional<std::string> engine_error;
  bool console_closes = false;

  // Stays empty unless the engine was actually started, which is how tests tell a failed start
  // from a run.
  std::optional<GatewayConfig> ran;
  std::optional<std::string> logger_filter;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  bool running_when_engine_started = false;
  bool same_flag = false;
  int listings = 0;

  // Each lambda captures this, so the Services must not outlive the World. run builds them fresh
  // for every call, which keeps them pointing at the live object.
  Services services() {
    return Services{
        .list_devices =
            [this] {
              ++listings;
              return devices;
            },
        .can_open_device =
            [this](std::uint8_t bus, std::uint8_t address) {
              return openable.contains({bus, address});
            },
        .start_logger = [this](std::string_view filter) { logger_filter = std::string(filter); },
        .install_stop = [this](std::shared_ptr<std::atomic<bool>> r) { stop_flag = std::move(r); },
        .run_gateway = [this](const GatewayConfig& config, std::shared_ptr<std::atomic<bool>> r)
            -> std::expected<void, std::string> {
          ran = config;
          // Captures the flag's value at the moment the engine is entered, before anything else
          // could change it.
          running_when_engine_started = r->load();
          // Pointer identity, not value equality: this is true only when the engine receives the
          // very object passed to install_stop.
          same_flag = r == stop_flag;
          if (engine_error) return std::unexpected(*engine_error);
          return {};
        },
        .console_closes_on_exit = [this] { return console_closes; },
    };
  }

  int run(std::vector<std::string> args, FakeTerminal& terminal) {
    return run_program(args, terminal, services());
  }
};

// The first adapter is listed but does not open and only the second does, so automatic selection
// must skip past a listed adapter to land on Bus 2 Addr 5.
World two_adapters_second_ready() {
  World w;
  w.devices = std::vector<AdapterInfo>{adapter(1, 4, "first"), adapter(2, 5, "second")};
  w.openable = {{2, 5}};
  return w;
}

// Header printed at the start of every non-listing run. Its trailing blank line is what the debug
// test replaces.
const std::string BANNER =
    "╔══════════════════════════════════════════════════════════╗\n"
    "║       Quorvel Gateway Service (UDP 网关服务)             ║\n"
    "║  本地 UDP <-> Quorvel <-> 远端 UDP                       ║\n"
    "╚══════════════════════════════════════════════════════════╝\n"
    "\n";

// Expected start notice: local is the UDP listen port and remote the port traffic is forwarded to,
// framed by the same rule line above and below.
std::string start_banner(int local, int remote) {
  const std::string rule = "═══════════════════════════════════════════════════════\n";
  return "\n" + rule +
         "  网关服务已启动!\n\n  外部程序发送数据到 UDP 127.0.0.1:" + std::to_string(local) +
         "\n  → 通过 Quorvel 转发到对端电脑\n  → 对端转发到 UDP 127.0.0.1:" +
         std::to_string(remote) + "\n\n  按 Ctrl+C 停止服务\n" + rule + "\n";
}

// Accepted forms are plain decimal with at most one leading plus and any number of leading zeros.
// Zero alone gets the range message. Everything else is quoted back with the hint, including an
// out-of-range number such as 70000, a sign with no digits, a minus, whitespace, trailing letters
// and a value too long to fit any integer.
TEST(ParsePort, AcceptsDecimalPortsAndNamesTheValueInErrors) {
  struct Case {
    const char* text;
    std::expected<std::uint16_t, std::string> want;
  };
  const std::string invalid = "; expected a UDP port from 1 to 65535";
  const Case cases[] = {
      {"7800", 7800},
      {"+7800", 7800},
      {"0007800", 7800},
      {"1", 1},
      {"65535", 65535},
      {"0", std::unexpected("local_port must be between 1 and 65535")},
      {"+0", std::unexpected("local_port must be between 1 and 65535")},
      {"65536", std::unexpected("invalid local_port '65536'" + invalid)},
      {"70000", std::unexpected("invalid local_port '70000'" + invalid)},
      {"", std::unexpected("invalid local_port ''" + invalid)},
      {"+", std::unexpected("invalid local_port '+'" + invalid)},
      {"++1", std::unexpected("invalid local_port '++1'" + invalid)},
      {"-1", std::unexpected("invalid local_port '-1'" + invalid)},
      {" 1", std::unexpected("invalid local_port ' 1'" + invalid)},
      {"80a", std::unexpected("invalid local_port '80a'" + invalid)},
      {"99999999999999999999999",
       std::unexpected("invalid local_port '99999999999999999999999'" + invalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text, "local_port"), c.want) << c.text;
  // The name argument is what appears in the range message, so the same parser serves both ports.
  EXPECT_EQ(parse_port("0", "remote_port").error(), "remote_port must be between 1 and 65535");
}

TEST(CommandLine, ErrorsAreReportedAsFailedStartWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::string port_hint = "; expected a UDP port from 1 to 65535";
  // 256 and 999 exceed a byte, 0x10 is rejected because only decimal is accepted, and --bus=1 is
  // not recognised as an option so it falls through to the role check.
  const Case cases[] = {
      {{"--bus"}, "--bus requires a value"},
      {{"a", "--bus"}, "--bus requires a value"},
      {{"--bus", "256", "a"}, "invalid --bus value '256'"},
      {{"a", "--bus", "-1"}, "invalid --bus value '-1'"},
      {{"a", "--bus", "a"}, "invalid --bus value 'a'"},
      {{"a", "--address"}, "--address requires a value"},
      {{"a", "--address", "0x10"}, "invalid --address value '0x10'"},
      // An option error comes before any error of the positional arguments.
      {{"x", "--bus", "999"}, "invalid --bus value '999'"},
      {{"a", "7800", "7801", "9"},
       "too many positional arguments; expected role [local_port] [remote_port]"},
      {{"x"}, "invalid role 'x'; expected a/initiator or b/responder"},
      {{"A"}, "invalid role 'A'; expected a/initiator or b/responder"},
      {{"-v"}, "invalid role '-v'; expected a/initiator or b/responder"},
      {{"--bus=1", "a"}, "invalid role '--bus=1'; expected a/initiator or b/responder"},
      {{"a", "0"}, "local_port must be between 1 and 65535"},
      {{"a", "70000"}, "invalid local_port '70000'" + port_hint},
      {{"b", "7800", "0"}, "remote_port must be between 1 and 65535"},
      {{"b", "x", "0"}, "invalid local_port 'x'" + port_hint},
  };
  for (const Case& c : cases) {
    // A fresh World with an openable adapter every time, so any failure can only come from the
    // arguments.
    World world = two_adapters_second_ready();
    FakeTerminal terminal;
    EXPECT_EQ(world.run(c.args, terminal), 1) << c.reason;
    // A failed start writes the fixed prefix plus the reason as a single stderr line, and stdout
    // holds nothing beyond the banner.
    EXPECT_EQ(terminal.err, "启动失败: " + c.reason + "\n");
    EXPECT_EQ(terminal.out, BANNER) << c.reason;
    EXPECT_FALSE(world.ran.has_value());
    EXPECT_FALSE(world.stop_flag) << "the Ctrl+C stop is installed only for a run";
  }
}

TEST(CommandLine, AutomaticAdapterChoiceFailures) {
  struct Case {
    const char* name;
    std::expected<std::vector<AdapterInfo>, DeviceError> devices;
    std::set<std::pair<int, int>> openable;
    std::string reason;
  };
  // Three distinct reasons: the scan's own error text, an empty scan, and a scan whose adapters
  // never open ({1, 6} matches neither listed adapter).
  const Case cases[] = {
      {"scan failed", std::unexpected(SCAN_FAILURE), {}, usb_transport::to_string(SCAN_FAILURE)},
      {"none attached",
       std::vector<AdapterInfo>{},
       {},
       "未找到支持的 USB 网卡 — 请插好网卡并用 Zadig 安装 WinUSB 驱动"},
      {"none opens",
       std::vector<AdapterInfo>{adapter(1, 4), adapter(1, 5)},
       {{1, 6}},
       "检测到网卡但均未安装 WinUSB 驱动 — 请用 Zadig 为网卡安装 WinUSB 驱动后重试"},
  };
  for (const Case& c : cases) {
    World world;
    world.devices = c.devices;
    world.openable = c.openable;
    FakeTerminal terminal;
    EXPECT_EQ(world.run({"a"}, terminal), 1) << c.name;
    EXPECT_EQ(terminal.err, "启动失败: " + c.reason + "\n") << c.name;
    EXPECT_EQ(terminal.out, BANNER) << c.name;
    EXPECT_FALSE(world.ran.has_value());
  }
}

TEST(CommandLine, RunsTheEngineWithTheConfigurationItPrints) {
  struct Case {
    std::vector<std::string> args;
    GatewayConfig want;
    std::string device_line;
    int listings;
  };
  // Builds the expected GatewayConfig field by field so each case states every value the engine
  // should receive.
  const auto config = [](std::string role, std::optional<std::uint8_t> bus,
                         std::optional<std::uint8_t> address, std::uint16_t local,
                         std::uint16_t remote, bool no_persist) {
    GatewayConfig c;
    c.role = std::move(role);
    c.bus = bus;
    c.address = address;
    c.local_port = local;
    c.remote_port = remote;
    c.no_persist = no_persist;
    return c;
  };
  const Case cases[] = {
      // The first adapter that opens, not the first listed.
      {{"b"}, config("responder", 2, 5, 7800, 7801, false), "  设备: Bus 2 Addr 5", 1},
      {{"a", "+7800", "09000"},
       config("initiator", 2, 5, 7800, 9000, false),
       "  设备: Bus 2 Addr 5",
       1},
      {{"--no-persist", "responder", "1", "2"},
       config("responder", 2, 5, 1, 2, true),
       "  设备: Bus 2 Addr 5",
       1},
      // One number alone leaves the choice to the engine; nothing is listed.
      {{"initiator", "--bus", "3"},
       config("initiator", 3, std::nullopt, 7800, 7801, false),
       "  设备: 自动选择",
       0},
      {{"a", "--address", "+09"},
       config("initiator", std::nullopt, 9, 7800, 7801, false),
       "  设备: 自动选择",
       0},
      // The last of repeated options wins; both numbers given skip the listing.
      {{"--bus", "3", "--bus", "4", "--address", "7", "-d", "a"},
       config("initiator", 4, 7, 7800, 7801, false),
       "  设备: Bus 4 Addr 7",
       0},
  };
  for (const Case& c : cases) {
    World world = two_adapters_second_ready();
    FakeTerminal terminal;
    EXPECT_EQ(world.run(c.args, terminal), 0) << c.device_line;
    ASSERT_TRUE(world.ran.has_value());
    EXPECT_EQ(*world.ran, c.want);
    // listings shows whether the program scanned at all. A single bus or address number, or both,
    // skips the scan entirely.
    EXPECT_EQ(world.listings, c.listings);
    // Checks the printed configuration block against the config actually run, so the screen and
    // the engine cannot disagree.
    EXPECT_NE(terminal.out.find("配置:\n  角色: " + c.want.role + "\n" + c.device_line + "\n"),
              std::string::npos)
        << terminal.out;
    EXPECT_EQ(terminal.err, "");
  }
}

// Default logging is at info. The stop flag is installed, shared with the engine, and already
// reads true when the engine starts. The stopped line follows the start notice once the engine
// returns.
TEST(CommandLine, WholeOutputOfARun) {
  World world = two_adapters_second_ready();
  FakeTerminal terminal;
  EXPECT_EQ(world.run({"a", "7000", "7001"}, terminal), 0);
  EXPECT_EQ(terminal.out, BANNER +
                              "配置:\n"
                              "  角色: initiator\n"
                              "  设备: Bus 2 Addr 5\n"
                              "  本地 UDP 监听: 127.0.0.1:7000\n"
                              "  转发到本地应用: 127.0.0.1:7001\n" +
                              start_banner(7000, 7001) + "网关已停止。\n");
  EXPECT_EQ(world.logger_filter, "info");
  ASSERT_TRUE(world.stop_flag);
  EXPECT_TRUE(world.same_flag) << "the engine and the Ctrl+C stop share one flag";
  EXPECT_TRUE(world.running_when_engine_started);
}

// Both spellings switch the log filter to debug. The banner's final blank line is dropped (substr
// removes the last newline) and replaced by the debug notice followed by a blank line.
TEST(CommandLine, DebugModeLogsAtDebugAndSaysSoInTheBanner) {
  for (const char* flag : {"-d", "--debug"}) {
    World world = two_adapters_second_ready();
    FakeTerminal terminal;
    EXPECT_EQ(world.run({"b", flag}, terminal), 0);
    EXPECT_EQ(world.logger_filter, "debug");
    EXPECT_TRUE(terminal.out.starts_with(BANNER.substr(0, BANNER.size() - 1) +
                                         "  [DEBUG 模式 - 显示所有收发包详情]\n\n"));
  }
}

// Engine failures use a different stderr prefix from start failures, and by then the start notice
// and the stopped line have both been printed.
TEST(Engine, AnErrorIsShownAndEndsWithStatusOne) {
  World world = two_adapters_second_ready();
  world.engine_error = "transport error: persist error: local UDP port must not be zero";
  FakeTerminal terminal;
  EXPECT_EQ(world.run({"a"}, terminal), 1);
  EXPECT_EQ(terminal.err,
            "网关错误: transport error: persist error: local UDP port must not be zero\n");
  EXPECT_TRUE(terminal.out.ends_with(start_banner(7800, 7801) + "网关已停止。\n"));
}

// The program waits for Enter only when the console would close and the start failed. Here an
// engine error counts as a failed start, while a clean stop or a listing, even one ending with
// status 2, never waits.
TEST(ConsoleWindow, OnlyAFailedStartWaitsForEnterAndOnlyWhenTheWindowWouldClose) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool attached;
    std::optional<std::string> engine_error;
    int status;
    bool failed_start;
  };
  const Case cases[] = {
      {"bad role", {"x"}, true, std::nullopt, 1, true},
      {"interactive, no adapter", {}, false, std::nullopt, 1, true},
      {"engine error", {"a"}, true, "transport error: persist error: bind failed", 1, true},
      {"stopped run", {"a"}, true, std::nullopt, 0, false},
      {"listing, none ready", {"--list-devices"}, false, std::nullopt, 2, false},
  };
  for (const Case& c : cases) {
    for (const bool closes : {false, true}) {
      // An empty World has no adapters, which makes empty arguments (interactive mode) fail at
      // setup.
      World world = c.attached ? two_adapters_second_ready() : World{};
      world.engine_error = c.engine_error;
      world.console_closes = closes;
      // A single empty answer is queued so that a wait, if it happens, completes after exactly one
      // read.
      FakeTerminal terminal({""});
      EXPECT_EQ(world.run(c.args, terminal), c.status) << c.name;
      const bool waits = closes && c.failed_start;
      EXPECT_EQ(terminal.reads, waits ? 1 : 0) << c.name << " closes=" << closes;
      EXPECT_EQ(terminal.out.ends_with("按 Enter 键退出..."), waits) << c.name << terminal.out;
    }
  }
}

// --list-devices anywhere in the arguments takes over and ignores the rest, even malformed
// options. It prints "bus address" for openable adapters only, in scan order. It exits 2 when none
// are ready, 1 with a message on scan failure and 0 otherwise, never prints the banner and never
// starts the logger, even with -d.
TEST(ListingMode, PrintsReadyAdaptersBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::expected<std::vector<AdapterInfo>, DeviceError> devices;
    std::set<std::pair<int, int>> openable;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"none attached", {"--list-devices"}, std::vector<AdapterInfo>{}, {}, "", "", 2},
      {"attached, none ready",
       {"--list-devices"},
       std::vector<AdapterInfo>{adapter(1, 4), adapter(1, 5)},
       {},
       "",
       "",
       2},
      {"ready ones only, in list order",
       {"--list-devices"},
       std::vector<AdapterInfo>{adapter(3, 9), adapter(1, 4), adapter(1, 5)},
       {{3, 9}, {1, 5}},
       "3 9\n1 5\n",
       "",
       0},
      {"other arguments are not looked at",
       {"x", "--bus", "--list-devices", "7", "8", "9"},
       std::vector<AdapterInfo>{adapter(1, 4)},
       {{1, 4}},
       "1 4\n",
       "",
       0},
      {"scan failed",
       {"-d", "--list-devices"},
       std::unexpected(SCAN_FAILURE),
       {},
       "",
       "device scan failed: " + usb_transport::to_string(SCAN_FAILURE) + "\n",
       1},
  };
  for (const Case& c : cases) {
    World world;
    world.devices = c.devices;
    world.openable = c.openable;
    FakeTerminal terminal;
    EXPECT_EQ(world.run(c.args, terminal), c.status) << c.name;
    EXPECT_EQ(terminal.out, c.out) << c.name;
    EXPECT_EQ(terminal.err, c.err) << c.name;
    EXPECT_FALSE(world.logger_filter.has_value()) << c.name;
    EXPECT_FALSE(world.ran.has_value()) << c.name;
  }
}

// Usage text shown when no role is given, just before the interactive prompts.
const std::string INTERACTIVE_HEAD =
    "用法: quorvel-gateway [role] [local_port] [remote_port]\n"
    "\n"
    "  role:        a (发起方) 或 b (响应方)\n"
    "  local_port:  本地 UDP 监听端口 (默认 7800)\n"
    "  remote_port: 转发到本地应用的端口 (默认 7801)\n"
    "\n"
    "交互模式启动...\n"
    "\n";
const std::string DEVICE_PROMPT = "\n选择设备 [0]: ";
const std::string ROLE_PROMPT = "角色 (a=发起方, b=响应方) [a]: ";
// When input runs out, nothing is echoed after a prompt, so consecutive prompts run together on
// one line.
const std::string PORT_PROMPTS = "本地 UDP 监听端口 [7800]: 转发到本地应用端口 [7801]: ";

// With no answers at all, every prompt takes its default. The device default is index 0, here Bus
// 1 Addr 4, which is picked even though only the second adapter is ready.
TEST(Interactive, WholeDialogueAtEndOfInputTakesEveryDefault) {
  World world = two_adapters_second_ready();
  FakeTerminal terminal;
  EXPECT_EQ(world.run({}, terminal), 0);
  EXPECT_EQ(terminal.out, BANNER + INTERACTIVE_HEAD +
                              "可用设备:\n"
                              "  [0] Bus 1 Addr 4 [需 Zadig 装驱动] - first\n"
                              "  [1] Bus 2 Addr 5 [WinUSB 就绪] - second\n" +
                              DEVICE_PROMPT + ROLE_PROMPT + PORT_PROMPTS +
                              "\n"
                              "配置:\n"
                              "  角色: initiator\n"
                              "  设备: Bus 1 Addr 4\n"
                              "  本地 UDP 监听: 127.0.0.1:7800\n"
                              "  转发到本地应用: 127.0.0.1:7801\n" +
                              start_banner(7800, 7801) + "网关已停止。\n");
  EXPECT_EQ(terminal.err, "");
  GatewayConfig want = GatewayConfig::defaults();
  want.bus = 1;
  want.address = 4;
  EXPECT_EQ(world.ran, want);
}

TEST(Interactive, AnswersGiveTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::deque<std::string> answers;
    std::string role;
    int device;
    std::uint16_t local;
    std::uint16_t remote;
    int role_prompts;
  };
  // Answers are trimmed, and roles match case-insensitively in both short and long form. In the
  // first retry case, device defaults on the empty answer, c and bb are rejected, and b is
  // accepted, giving three role prompts. With typo, input ends at the second prompt, which then
  // takes the default.
  const Case cases[] = {
      {{}, {"1", "b", "9000", "9001"}, "responder", 1, 9000, 9001, 1},
      {{}, {"  +1 ", " B ", "+9000", "09001"}, "responder", 1, 9000, 9001, 1},
      // Beyond the last index is the last adapter; anything not a number is adapter 0.
      {{}, {"5"}, "initiator", 1, 7800, 7801, 1},
      {{}, {"x"}, "initiator", 0, 7800, 7801, 1},
      {{}, {"99999999999999999999"}, "initiator", 0, 7800, 7801, 1},
      {{}, {"", "responder"}, "responder", 0, 7800, 7801, 1},
      {{}, {"", "Initiator"}, "initiator", 0, 7800, 7801, 1},
      {{}, {"", "RESPONDER"}, "responder", 0, 7800, 7801, 1},
      // A typo asks again instead of silently making an initiator.
      {{}, {"", "c", "bb", "b"}, "responder", 0, 7800, 7801, 3},
      {{}, {"", "typo"}, "initiator", 0, 7800, 7801, 2},
      // Invalid port answers give the defaults; 0 is taken and left to the engine's check.
      {{}, {"", "", "70000", "-5"}, "initiator", 0, 7800, 7801, 1},
      {{}, {"", "", "0", "abc"}, "initiator", 0, 0, 7801, 1},
      // Options alone still mean interactive mode, and have no effect there.
      {{"--no-persist", "--bus", "9", "--address", "9"}, {"1"}, "initiator", 1, 7800, 7801, 1},
  };
  for (const Case& c : cases) {
    World world = two_adapters_second_ready();
    FakeTerminal terminal(c.answers);
    EXPECT_EQ(world.run(c.args, terminal), 0);
    ASSERT_TRUE(world.ran.has_value());
    GatewayConfig want = GatewayConfig::defaults();
    want.role = c.role;
    // Maps the chosen index back to the adapters of two_adapters_second_ready: 0 is Bus 1 Addr 4
    // and 1 is Bus 2 Addr 5.
    want.bus = c.device == 0 ? 1 : 2;
    want.address = c.device == 0 ? 4 : 5;
    want.local_port = c.local;
    want.remote_port = c.remote;
    EXPECT_EQ(*world.ran, want) << c.answers.size();
    std::size_t prompts = 0;
    // Each search restarts one past the previous match, so every printed role prompt is counted
    // exactly once.
    for (auto at = terminal.out.find(ROLE_PROMPT); at != std::string::npos;
         at = terminal.out.find(ROLE_PROMPT, at + 1))
      ++prompts;
    EXPECT_EQ(prompts, static_cast<std::size_t>(c.role_prompts));
  }
}

// Every setup failure exits 1 before the engine starts. With no ready adapter, the adapter list is
// still printed before the error. -d alone gives no role, so the program is still interactive
// here.
TEST(Interactive, SetUpFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::expected<std::vector<AdapterInfo>, DeviceError> devices;
    std::string err;
    std::string out_tail;
  };
  const Case cases[] = {
      {"scan failed", std::unexpected(SCAN_FAILURE),
       "USB device scan failed: " + usb_transport::to_string(SCAN_FAILURE) + "\n", ""},
      {"none attached", std::vector<AdapterInfo>{},
       "错误: 未找到支持的 USB 网卡。\n"
       "  请检查: 1) 网卡已插好  2) 已用 Zadig 为网卡安装 WinUSB 驱动。\n",
       ""},
      {"none ready", std::vector<AdapterInfo>{adapter(1, 4, "lan")},
       "\n错误: 检测到网卡，但均未安装 WinUSB 驱动。\n"
       "  请用 Zadig 为上述设备安装 WinUSB 驱动后重新运行。\n",
       "可用设备:\n  [0] Bus 1 Addr 4 [需 Zadig 装驱动] - lan\n"},
  };
  for (const Case& c : cases) {
    World world;
    world.devices = c.devices;
    FakeTerminal terminal({"0", "a"});
    EXPECT_EQ(world.run({"-d"}, terminal), 1) << c.name;
    EXPECT_EQ(terminal.err, c.err) << c.name;
    EXPECT_TRUE(terminal.out.ends_with(INTERACTIVE_HEAD + c.out_tail)) << terminal.out;
    EXPECT_FALSE(world.ran.has_value());
  }
}

// All four prompts (device, role and two ports) report the flush failure and then the read
// failure, and take their default. The queued answers are never read, so the result is device 0
// with role initiator, and a failed read does not re-ask the role.
TEST(Interactive, TerminalFailuresAreReportedAndTheDefaultsUsed) {
  World world = two_adapters_second_ready();
  FakeTerminal terminal({"1", "b"});
  terminal.read_error = "Input/output error (os error 5)";
  terminal.flush_error = "Broken pipe (os error 32)";
  EXPECT_EQ(world.run({}, terminal), 0);
  std::string want;
  for (int i = 0; i < 4; ++i)
    want +=
        "failed to write terminal output: Broken pipe (os error 32)\n"
        "failed to read terminal input: Input/output error (os error 5); using default\n";
  EXPECT_EQ(terminal.err, want);
  ASSERT_TRUE(world.ran.has_value());
  EXPECT_EQ(world.ran->role, "initiator");
  EXPECT_EQ(world.ran->address, 4);
}

// Directives are comma-separated and trimmed. A bare level sets the default, and target=level
// covers that target and its :: children but not names that merely share a prefix, such as
// quorvel_apix. The most specific match wins, level names ignore case, and directives without a
// valid level are skipped.
TEST(ConsoleLog, FilterGivesEachTargetItsLevel) {
  using quorvel_gateway::LogFilter;
  using spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* target;
    level_enum want;
  };
  const Case cases[] = {
      {"", "quorvel_api", spdlog::level::info},
      {"debug", "quorvel_api::gateway", spdlog::level::debug},
      {"WARN", "rtl8152b", spdlog::level::warn},
      {"off", "rtl8152b", spdlog::level::off},
      {"quorvel_api=trace", "quorvel_api::gateway", spdlog::level::trace},
      {"quorvel_api=trace", "quorvel_api", spdlog::level::trace},
      {"quorvel_api=trace", "quorvel_apix", spdlog::level::info},
      {"quorvel_api=trace", "rtl8152b", spdlog::level::info},
      {"error, quorvel_transport=debug ,quorvel_transport::session=warn",
       "quorvel_transport::session", spdlog::level::warn},
      {"error,quorvel_transport=debug,quorvel_transport::session=warn",
       "quorvel_transport::persist", spdlog::level::debug},
      {"error,quorvel_transport=debug", "usb_transport::device", spdlog::level::err},
      // Directives that name no level are ignored.
      {"loud,rtl8152b=noisy,=debug", "rtl8152b", spdlog::level::info},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LogFilter::parse(c.filter, spdlog::level::info).level_for(c.target), c.want)
        << c.filter << " / " << c.target;
  // When no directive names a target, the second argument to parse is the level it gets.
  EXPECT_EQ(LogFilter::parse("rtl8152b=warn", spdlog::level::debug).level_for("ax88772c"),
            spdlog::level::debug);
}

TEST(ConsoleLog, StyleAndLineLayout) {
  // A null or unrecognised style falls back to automatic colouring.
  EXPECT_EQ(quorvel_gateway::parse_log_style(nullptr), spdlog::color_mode::automatic);
  EXPECT_EQ(quorvel_gateway::parse_log_style("always"), spdlog::color_mode::always);
  EXPECT_EQ(quorvel_gateway::parse_log_style("never"), spdlog::color_mode::never);
  EXPECT_EQ(quorvel_gateway::parse_log_style("sometimes"), spdlog::color_mode::automatic);

  const auto formatter = quorvel_gateway::make_console_formatter();
  spdlog::details::log_msg msg(spdlog::source_loc{}, "quorvel_api::gateway", spdlog::level::warn,
                               "Quorvel connected");
  // The message time carries 999 ms, but the expected line shows whole seconds only, in UTC with a
  // Z suffix, followed by the level padded to five characters and the target inside the brackets.
  msg.time = std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)) +
             std::chrono::milliseconds(999);
  spdlog::memory_buf_t line;
  formatter->format(msg, line);
  EXPECT_EQ(std::string(line.data(), line.size()),
            "[2024-05-01T12:34:56Z WARN  quorvel_api::gateway] Quorvel connected\n");
}

}  // namespace
