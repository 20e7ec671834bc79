#include "quorvel_service/ctrl_c.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "quorvel_platform/console_stop.hpp"

namespace {

using quorvel_service::CTRL_C_FLAG;

// Polls until `done` holds; the deadline only guards against hanging.
template <typename Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The watcher lives until the process ends and owns the flag's consumer role, so one test
// installs it and walks through the events in order.
TEST(CtrlC, EventsStopTheEngineAndLaterOnesAreAbsorbed) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  CTRL_C_FLAG.store(0);

  // An event before the watcher starts (while configuration is read) is not lost.
  EXPECT_EQ(quorvel_service::console_ctrl_handler(quorvel_platform::CONSOLE_CTRL_BREAK), 1);
  EXPECT_EQ(CTRL_C_FLAG.load(), 1);
  quorvel_service::install_ctrl_c_handler(running, std::chrono::milliseconds(1));
  EXPECT_EQ(running.use_count(), 2) << "the watcher keeps its own reference";
  ASSERT_TRUE(eventually([&] { return !running->load(); }));
  EXPECT_TRUE(eventually([] { return CTRL_C_FLAG.load() == 0; }));

  // Later events, raised through the OS hook where we can, are answered as handled (an
  // unhandled one would end this process) and taken again; `running` stays false. A window
  // close or shut-down through the hook would have the system end this process.
  for (std::uint32_t type : {quorvel_platform::CONSOLE_CTRL_C, quorvel_platform::CONSOLE_CTRL_BREAK,
                             quorvel_platform::CONSOLE_CLOSE, quorvel_platform::CONSOLE_SHUTDOWN}) {
#ifndef _WIN32
    if (type == quorvel_platform::CONSOLE_CTRL_C || type == quorvel_platform::CONSOLE_CTRL_BREAK) {
      std::raise(type == quorvel_platform::CONSOLE_CTRL_C ? SIGINT : SIGQUIT);
    } else
#endif
      EXPECT_EQ(quorvel_service::console_ctrl_handler(type), 1);
    EXPECT_TRUE(eventually([] { return CTRL_C_FLAG.load() == 0; })) << type;
    EXPECT_FALSE(running->load());
  }
}

}  // namespace
