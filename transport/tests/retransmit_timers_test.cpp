/*
 * Checks the retransmit timer list. expired(now) returns, in list order, the sequence numbers of
 * timers whose deadline is at or before now and whose retries are below max_retries, and counts
 * one retry on each. remove_exhausted drops the timers that reached the limit and returns their
 * numbers.
 */
#include "quorvel_transport/retransmit_timers.hpp"

#include <gtest/gtest.h>

namespace quorvel_transport {
namespace {

using std::chrono::milliseconds;
const Instant T0 = Instant{} + std::chrono::hours(1);

TEST(RetransmitTimerSet, ExpiredCountsDueTimersBelowTheLimit) {
  RetransmitTimerSet set;
  EXPECT_EQ(set.max_retries, 20u);
  set.timers = {{T0 + milliseconds(5), 1, 0},
                {T0, 2, 19},
                {T0 - milliseconds(1), 3, 20},
                {T0 - milliseconds(9), 4, 3}};
  // Timer 1 is not yet due and timer 3 already has 20 retries, so only 2 (deadline equal to now)
  // and 4 are reported.
  EXPECT_EQ(set.expired(T0), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(set.timers[1].retries, 20u);
  EXPECT_EQ(set.timers[3].retries, 4u);
  EXPECT_EQ(set.timers[3].deadline, T0 - milliseconds(9));  // deadlines stay
  // Timer 2 reached 20 on the previous call, so it drops out while 4, now at 4 retries, is
  // reported again.
  EXPECT_EQ(set.expired(T0), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(set.expired(T0 + milliseconds(5)), (std::vector<std::uint32_t>{1, 4}));
}

TEST(RetransmitTimerSet, RemoveExhaustedKeepsTheOrderOfTheRest) {
  RetransmitTimerSet set;
  set.timers = {{T0, 5, 20}, {T0, 6, 2}, {T0, 7, 21}, {T0, 8, 19}};
  EXPECT_EQ(set.remove_exhausted(), (std::vector<std::uint32_t>{5, 7}));
  ASSERT_EQ(set.timers.size(), 2u);
  EXPECT_EQ(set.timers[0].seq, 6u);
  EXPECT_EQ(set.timers[1].seq, 8u);
  EXPECT_TRUE(set.remove_exhausted().empty());
  EXPECT_TRUE(set.contains(8));
  EXPECT_FALSE(set.contains(5));
  ASSERT_NE(set.find(6), nullptr);
  EXPECT_EQ(set.find(6)->retries, 2u);
}

TEST(RetransmitTimerSet, TheTwentiethExpiryIsTheLast) {
  RetransmitTimerSet set;
  set.timers = {{T0, 9, 0}};
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(set.expired(T0), std::vector<std::uint32_t>{9}) << i;
    if (i < 20) {
      EXPECT_TRUE(set.remove_exhausted().empty());
    }
  }
  // Twenty expiries raised the retries from 0 to 20: the timer is no longer reported but stays in
  // the list until remove_exhausted takes it.
  EXPECT_TRUE(set.expired(T0).empty());
  EXPECT_EQ(set.remove_exhausted(), std::vector<std::uint32_t>{9});
  EXPECT_TRUE(set.timers.empty());
}

}  // namespace
}  // namespace quorvel_transport
