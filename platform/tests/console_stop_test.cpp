#include "quorvel_platform/console_stop.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>

#include <atomic>

namespace {

std::atomic<std::uint32_t> g_last_type{~0u};
std::atomic<int> g_calls{0};

int record_event(std::uint32_t control_type) {
  g_last_type.store(control_type);
  g_calls.fetch_add(1);
  return 1;
}

int decline_event(std::uint32_t) {
  return 0;
}

TEST(ConsoleStop, EachStopSignalReachesTheHandlerAsItsConsoleEvent) {
  ASSERT_TRUE(quorvel_platform::add_console_stop_handler(record_event));
  const struct {
    int signal;
    std::uint32_t control_type;
  } cases[] = {
      {SIGINT, quorvel_platform::CONSOLE_CTRL_C}, {SIGQUIT, quorvel_platform::CONSOLE_CTRL_BREAK},
      {SIGHUP, quorvel_platform::CONSOLE_CLOSE},  {SIGTERM, quorvel_platform::CONSOLE_SHUTDOWN},
      {SIGINT, quorvel_platform::CONSOLE_CTRL_C},  // handled again: the process lives on
  };
  for (const auto& c : cases) {
    const int before = g_calls.load();
    std::raise(c.signal);  // the handler runs before raise returns
    EXPECT_EQ(g_calls.load(), before + 1) << c.signal;
    EXPECT_EQ(g_last_type.load(), c.control_type) << c.signal;
  }
}

TEST(ConsoleStopDeathTest, DeclinedEventEndsTheProcessAsTheDefaultWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quorvel_platform::add_console_stop_handler(decline_event);
        std::raise(SIGINT);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
#endif
