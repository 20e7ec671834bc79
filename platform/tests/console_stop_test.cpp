#include "quorvel_platform/console_stop.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvel_platform/stop_deadline.hpp"

namespace {

using namespace std::chrono;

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

struct Case {
  int signal;
  std::uint32_t control_type;
};

// Raises each signal and checks that the handler saw it as its console event.
bool each_reaches_the_handler(std::initializer_list<Case> cases) {
  bool all = true;
  for (const auto& c : cases) {
    const int before = g_calls.load();
    std::raise(c.signal);  // the handler runs before raise returns
    all = all && g_calls.load() == before + 1 && g_last_type.load() == c.control_type;
  }
  return all;
}

TEST(ConsoleStop, CtrlCAndCtrlBreakReachTheHandlerAndTheProcessLivesOn) {
  ASSERT_TRUE(quorvel_platform::add_console_stop_handler(record_event));
  EXPECT_TRUE(each_reaches_the_handler({{SIGINT, quorvel_platform::CONSOLE_CTRL_C},
                                        {SIGQUIT, quorvel_platform::CONSOLE_CTRL_BREAK},
                                        {SIGINT, quorvel_platform::CONSOLE_CTRL_C}}));
  EXPECT_FALSE(quorvel_platform::stop_deadline().has_value()) << "the system ends nothing";
}

// A window close or shut-down reaches the handler too, and sets the stop deadline at the end of
// the grace. The system then waits for the program's own end within the grace (here the child
// ends by itself after a second), and ends the process by the signal once the grace is over.
TEST(ConsoleStopDeathTest, EndingEventsGiveTheProgramItsGraceAndThenEndIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quorvel_platform::add_console_stop_handler(record_event);
        const auto before = steady_clock::now();
        if (!each_reaches_the_handler({{SIGHUP, quorvel_platform::CONSOLE_CLOSE},
                                       {SIGTERM, quorvel_platform::CONSOLE_SHUTDOWN}}))
          _exit(2);
        const auto deadline = quorvel_platform::stop_deadline();
        if (!deadline || *deadline < before + quorvel_platform::ENDING_EVENT_GRACE ||
            *deadline > steady_clock::now() + quorvel_platform::ENDING_EVENT_GRACE)
          _exit(3);
        std::this_thread::sleep_for(seconds(1));  // the program's stop
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        quorvel_platform::add_console_stop_handler(record_event);
        std::raise(SIGHUP);
        for (;;) pause();  // a stop that never ends
      },
      testing::KilledBySignal(SIGHUP), "");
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
