// The console program as operators and scripts meet it: exit statuses, exact texts on the
// right streams, the listing mode, the prompts, and the Ctrl+C stop.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "process.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

const std::string BANNER =
    "╔══════════════════════════════════════════════════════════╗\n"
    "║       Quorvel Gateway Service (UDP 网关服务)             ║\n"
    "║  本地 UDP <-> Quorvel <-> 远端 UDP                       ║\n"
    "╚══════════════════════════════════════════════════════════╝\n"
    "\n";
const std::string RULE = "═══════════════════════════════════════════════════════\n";
const std::string STOPPED = "网关已停止。\n";
// An adapter that lists and opens, but that the engine cannot claim: the engine retries.
const std::string UNCLAIMABLE = "adapter x chip=rtl8152 bus=1 address=2 claim=BUSY";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ConsoleProgram : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(std::vector<std::string> args, const std::string& sim_config,
                                 std::string input = "") {
    ProcessOptions o;
    o.program = gateway_program();
    o.args = std::move(args);
    o.env = simulator_env(sim_config);
    o.cwd = dir.path();
    o.stdin_text = std::move(input);
    o.name = "run" + std::to_string(++runs);
    return std::make_unique<Process>(std::move(o));
  }
  Outcome run(std::vector<std::string> args, const std::string& sim_config = "",
              std::string input = "") {
    auto p = start(std::move(args), sim_config, std::move(input));
    const auto status = p->wait_for(20s);
    EXPECT_TRUE(status.has_value()) << "still running";
    return {status.value_or(-1), p->out(), p->err()};
  }
  // Stops a gateway that is retrying its connection and returns how it ended.
  Outcome stop_retrying(std::unique_ptr<Process> p) {
    EXPECT_TRUE(p->wait_for_err("Gateway connection failed: ", 20s)) << p->err();
    p->signal(SIGINT);
    const auto status = p->wait_for(5s);
    EXPECT_TRUE(status.has_value());
    return {status.value_or(-1), p->out(), p->err()};
  }

  TempDir dir;
  int runs = 0;
};

TEST_F(ConsoleProgram, CommandLineErrorsFailTheStart) {
  const std::string port_hint = "; expected a UDP port from 1 to 65535";
  const struct {
    std::vector<std::string> args;
    std::string config;
    std::string reason;
  } cases[] = {
      {{"x"}, "", "invalid role 'x'; expected a/initiator or b/responder"},
      {{"a", "7800", "7801", "9"},
       "",
       "too many positional arguments; expected role [local_port] [remote_port]"},
      {{"a", "0"}, "", "local_port must be between 1 and 65535"},
      {{"a", "70000"}, "", "invalid local_port '70000'" + port_hint},
      {{"b", "7800", "-1"}, "", "invalid remote_port '-1'" + port_hint},
      {{"a", "--bus"}, "", "--bus requires a value"},
      {{"a", "--address", "256"}, "", "invalid --address value '256'"},
      {{"b"}, "", "未找到支持的 USB 网卡 — 请插好网卡并用 Zadig 安装 WinUSB 驱动"},
      {{"b"},
       "adapter x chip=rtl8152 open=ACCESS",
       "检测到网卡但均未安装 WinUSB 驱动 — 请用 Zadig 为网卡安装 WinUSB 驱动后重试"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args, c.config);
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, BANNER) << c.reason;
    EXPECT_EQ(r.err, "启动失败: " + c.reason + "\n");
  }
}

TEST_F(ConsoleProgram, ListsReadyAdapters) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string out;
    int status;
  } cases[] = {
      {"none attached", {"--list-devices"}, "", "", 2},
      {"two ready",
       {"x", "--list-devices", "--bus"},
       "adapter p chip=rtl8153 bus=1 address=4; adapter q chip=ax88772b bus=3 address=9",
       "1 4\n3 9\n",
       0},
      {"none ready", {"--list-devices"}, "adapter p chip=rtl8153 open=ACCESS", "", 2},
      {"ready and unready",
       {"--list-devices", "-d"},
       "adapter p chip=rtl8153 bus=1 address=4 open=ACCESS; adapter q chip=ax88772c bus=2 "
       "address=7",
       "2 7\n",
       0},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args, c.config);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // A broken simulator configuration makes libusb_init fail: the scan fails.
  const Outcome failed = run({"--list-devices"}, "adapter p chip=nosuchchip");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("device scan failed: "), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
}

const std::string INTERACTIVE_HEAD =
    "用法: quorvel-gateway [role] [local_port] [remote_port]\n\n"
    "  role:        a (发起方) 或 b (响应方)\n"
    "  local_port:  本地 UDP 监听端口 (默认 7800)\n"
    "  remote_port: 转发到本地应用的端口 (默认 7801)\n\n"
    "交互模式启动...\n\n";

TEST_F(ConsoleProgram, InteractiveSetUpFailures) {
  const struct {
    const char* name;
    std::string config;
    std::string err;
  } cases[] = {
      {"none attached", "",
       "错误: 未找到支持的 USB 网卡。\n  请检查: 1) 网卡已插好  2) 已用 Zadig 为网卡安装 WinUSB "
       "驱动。\n"},
      {"none ready", "adapter p chip=rtl8153 bus=1 address=4 open=ACCESS",
       "\n错误: 检测到网卡，但均未安装 WinUSB 驱动。\n  请用 Zadig 为上述设备安装 WinUSB "
       "驱动后重新运行。\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run({"--no-persist"}, c.config, "0\n");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(r.out.starts_with(BANNER + INTERACTIVE_HEAD)) << r.out;
  }
  const Outcome failed = run({}, "adapter p chip=nosuchchip");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("USB device scan failed: "), std::string::npos) << failed.err;
}

TEST_F(ConsoleProgram, InteractiveAnswersConfigureTheRun) {
  const std::string two = UNCLAIMABLE +
                          "; adapter y chip=ax88772 bus=3 address=5 product=\"LAN 2\" "
                          "claim=BUSY";
  const std::string devices =
      "可用设备:\n"
      "  [0] Bus 1 Addr 2 [WinUSB 就绪] - usbsim adapter\n"
      "  [1] Bus 3 Addr 5 [WinUSB 就绪] - LAN 2\n";
  const std::string role_prompt = "角色 (a=发起方, b=响应方) [a]: ";
  const struct {
    std::string input;
    std::string config_lines;
    int role_prompts;
  } cases[] = {
      // End of input at once: every default.
      {"",
       "  角色: initiator\n  设备: Bus 1 Addr 2\n  本地 UDP 监听: 127.0.0.1:7800\n"
       "  转发到本地应用: 127.0.0.1:7801\n",
       1},
      // A role that is not one of the four is asked again.
      {"1\nresponder?\nResponder\n+17900\n17901\n",
       "  角色: responder\n  设备: Bus 3 Addr 5\n  本地 UDP 监听: 127.0.0.1:17900\n"
       "  转发到本地应用: 127.0.0.1:17901\n",
       2},
  };
  for (const auto& c : cases) {
    const Outcome r = stop_retrying(start({"-d"}, two, c.input));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(devices + "\n选择设备 [0]: "), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, role_prompt), static_cast<std::size_t>(c.role_prompts));
    EXPECT_NE(r.out.find("\n配置:\n" + c.config_lines + "\n" + RULE), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(RULE + "\n" + STOPPED));
  }
  // Port 0 is taken from the prompt; the engine's check then refuses the run.
  const Outcome zero = run({}, two, "0\nb\n0\n");
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err,
            "网关错误: transport error: persist error: local UDP port must not be zero\n");
  EXPECT_TRUE(zero.out.ends_with(STOPPED));
}

TEST_F(ConsoleProgram, StopSignalsEndARetryingRunPromptly) {
  // The watcher looks every 100 ms and the restart wait sleeps in 100 ms slices, so a stop
  // during the third wait (2 s) ends the run long before the wait would.
  for (const int sig : {SIGINT, SIGTERM}) {
    auto p = start({"a", "--bus", "1", "--address", "2"}, UNCLAIMABLE);
    ASSERT_TRUE(p->wait_for_err("Gateway connection failed: ", 20s, 3)) << p->err();
    const auto sent = std::chrono::steady_clock::now();
    p->signal(sig);
    const auto status = p->wait_for(5s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 1s) << "200 ms, with slack for process exit on a loaded machine";
    EXPECT_TRUE(p->out().ends_with(STOPPED));
    EXPECT_NE(p->out().find("  设备: Bus 1 Addr 2\n"), std::string::npos);
    std::printf("stop after signal %d took %lld ms\n", sig,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

TEST_F(ConsoleProgram, CtrlCDuringTheStartBannerIsNotLost) {
#if defined(__SANITIZE_THREAD__)
  // GCC 12's ThreadSanitizer holds a signal back until a blocked write returns, so the
  // program under it sees the stop only after the banner, which this case exists to rule out.
  GTEST_SKIP() << "ThreadSanitizer delays signals that arrive during a blocked write";
#endif
  // Standard output is a 4096-byte pipe, pre-filled so that the program blocks writing the
  // banner's third line, after the stop is installed and before the engine runs. The adapter
  // has no cable: an engine that started would wait 30 s for the link.
  const std::string config_lines =
      "配置:\n  角色: initiator\n  设备: Bus 1 Addr 2\n  本地 UDP 监听: 127.0.0.1:7800\n"
      "  转发到本地应用: 127.0.0.1:7801\n";
  const std::string before_block = BANNER + config_lines + "\n" + RULE;
  ProcessOptions o;
  o.program = gateway_program();
  o.args = {"a"};
  o.env = simulator_env("adapter x chip=rtl8153 bus=1 address=2");
  o.cwd = dir.path();
  o.stdout_pipe = true;
  o.stdout_prefill = std::string(4096 - before_block.size() - 1, '#');
  Process p(std::move(o));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (p.stdout_pipe_waiting() < 4095 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.stdout_pipe_waiting(), 4095) << "the program did not reach the banner";
  p.signal(SIGINT);
  std::this_thread::sleep_for(300ms);  // the watcher's interval, with room
  const std::string out = p.read_stdout_pipe(5s);
  const auto status = p.wait_for(5s);
  ASSERT_TRUE(status.has_value()) << "the engine did not see the stop at its first look";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(out.ends_with("  按 Ctrl+C 停止服务\n" + RULE + "\n" + STOPPED)) << out;
  EXPECT_EQ(p.err().find("Initializing USB device..."), std::string::npos) << p.err();
}

}  // namespace
