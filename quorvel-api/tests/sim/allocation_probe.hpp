#pragma once
// The largest single allocation made through operator new while a probe lives, for tests that
// show that a length announced by the peer reserves nothing ahead of the data.
#include <cstddef>

namespace quorvel_api_test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  std::size_t largest() const;
};

}  // namespace quorvel_api_test
