/*
 * Tests that log::target hands out one logger per name whose lines reach the capture's sinks, and
 * that log::set_level changes the level of loggers made both before and after the call.
 */
#include "quorvel_platform/log.hpp"

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"

namespace {

TEST(Log, TargetsShareOneLoggerAndTheSinks) {
  quorvel_testing::LogCapture capture(spdlog::level::info);
  auto a = quorvel_platform::log::target("quorvel_transport::session");
  // Asking twice for one name yields an equal pointer, so both calls share one logger.
  EXPECT_EQ(a, quorvel_platform::log::target("quorvel_transport::session"));
  a->info("hello {}", 1);
  quorvel_platform::log::target("usb_transport::device")->warn("second");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "quorvel_transport::session");
  EXPECT_EQ(records[0].text, "hello 1");
  EXPECT_EQ(records[1].level, spdlog::level::warn);
}

TEST(Log, LevelAppliesToExistingAndLaterTargets) {
  quorvel_testing::LogCapture capture(spdlog::level::info);
  auto early = quorvel_platform::log::target("rtl8152b");
  // The capture starts at info, so this debug line is filtered out and must not appear later.
  early->debug("hidden");
  quorvel_platform::log::set_level(spdlog::level::debug);
  early->debug("shown");
  quorvel_platform::log::target("rtl8152b::late")->debug("late shown");
  EXPECT_FALSE(capture.contains("hidden"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "shown"));
  EXPECT_TRUE(capture.contains("late shown"));
}

}  // namespace
