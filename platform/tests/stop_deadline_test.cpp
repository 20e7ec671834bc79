/*
 * Checks that limit_stop_deadline sets a process-wide deadline at now plus the given span, and
 * afterwards only ever moves it earlier.
 */
#include "quorvel_platform/stop_deadline.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using quorvel_platform::limit_stop_deadline;
using quorvel_platform::stop_deadline;

// The deadline is the process's own, so one test walks through its life.
TEST(StopDeadline, NoneUntilSetThenOnlyEverEarlier) {
  EXPECT_FALSE(stop_deadline().has_value());

  const auto before = steady_clock::now();
  limit_stop_deadline(seconds(60));
  const auto first = stop_deadline();
  ASSERT_TRUE(first.has_value());
  // The deadline lies between 60 s after the reading taken before the call and 60 s after a
  // reading taken after it.
  EXPECT_GE(*first, before + seconds(60));
  EXPECT_LE(*first, steady_clock::now() + seconds(60));

  // Now plus 600 s lies past the current deadline, so the deadline stays put.
  limit_stop_deadline(seconds(600));
  EXPECT_EQ(stop_deadline(), first) << "a later deadline does not move it back";

  limit_stop_deadline(seconds(5));
  ASSERT_TRUE(stop_deadline().has_value());
  EXPECT_LT(*stop_deadline(), *first);
}

}  // namespace
