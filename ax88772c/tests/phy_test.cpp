/*
 * Checks that is_forced_link_mode accepts only the exact strings "force" and "force100fd",
 * rejecting null, empty, other case, surrounding spaces and "force100".
 */
#include "ax88772c/phy.hpp"

#include <gtest/gtest.h>

namespace ax88772c {
namespace {

TEST(LinkMode, OnlyTheExactForcedWordsForce) {
  struct Case {
    const char* value;
    bool forced;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"auto", false},
                        Case{"FORCE", false}, Case{"force ", false}, Case{" force", false},
                        Case{"force100", false}, Case{"force", true}, Case{"force100fd", true}}) {
    EXPECT_EQ(is_forced_link_mode(c.value), c.forced) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ax88772c
