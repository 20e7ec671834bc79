/*
 * Checks `reconnect_delay` against a table of policies and attempt numbers: the delay starts at
 * the policy's base, doubles with each attempt up to the tenth, and stops at the policy's cap.
 * Huge settings must clamp to the longest `steady_clock` duration instead of wrapping.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quorvel_api/reconnect.hpp"

namespace quorvel_api {
namespace {

using Ms = std::chrono::milliseconds;

TEST(ReconnectDelay, DoublesFromTheBaseUpToTheCapAndTheMaximum) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The rows for the default-constructed policy show a 500 ms base and a 30000 ms cap.
  const ReconnectPolicy open_policy{};
  // With a cap of MAX, only the doubling limit applies: 100 ms doubled nine times at attempt 10
  // gives 51200, and later attempts stay there.
  const ReconnectPolicy wide{100, MAX, 3, true};
  struct Case {
    ReconnectPolicy policy;
    std::uint32_t attempt;
    Ms delay;
  };
  const Case cases[] = {
      {open_policy, 1, Ms{500}},
      {open_policy, 2, Ms{1000}},
      {open_policy, 3, Ms{2000}},
      {open_policy, 4, Ms{4000}},
      {open_policy, 5, Ms{8000}},
      {open_policy, 6, Ms{16000}},
      {open_policy, 7, Ms{30000}},
      {open_policy, 10, Ms{30000}},
      {open_policy, 11, Ms{30000}},
      // The doubling stops at the tenth attempt, whatever the cycle length.
      {wide, 9, Ms{25600}},
      {wide, 10, Ms{51200}},
      {wide, 11, Ms{51200}},
      {wide, 4000000000u, Ms{51200}},
      // An attempt numbered 0 waits as the first.
      {wide, 0, Ms{100}},
      {{0, 30000, 10, true}, 5, Ms{0}},
  };
  for (const Case& c : cases) {
    // The trace names the base and the attempt, so a failing row can be told apart.
    SCOPED_TRACE(testing::Message() << c.policy.base_delay_ms << " " << c.attempt);
    EXPECT_EQ(reconnect_delay(c.policy, c.attempt), c.delay);
  }
}

TEST(ReconnectDelay, HugeSettingsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The saturated result is `steady_clock`'s longest duration, truncated to whole milliseconds.
  const auto longest = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::duration::max());
  EXPECT_EQ(reconnect_delay({MAX, MAX, 10, true}, 1), longest);
  // MAX/4 doubled nine times overflows 64 bits, so only saturation gives the expected value.
  EXPECT_EQ(reconnect_delay({MAX / 4, MAX, 10, true}, 10), longest);
  // The cap still wins over a saturated product.
  EXPECT_EQ(reconnect_delay({MAX, 60000, 10, true}, 10), Ms{60000});
}

}  // namespace
}  // namespace quorvel_api
