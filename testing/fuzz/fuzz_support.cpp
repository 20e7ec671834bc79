// The part of the target interface that every target links, with either driver.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.hpp"

namespace quorvel_testing::fuzz {

void fail(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "== fuzz check failed at %s:%d: %.*s\n", file, line,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quorvel_testing::fuzz
