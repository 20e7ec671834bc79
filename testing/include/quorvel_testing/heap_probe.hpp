#pragma once
// The heap of a whole test program, counted by a replacement of the global operator new and
// delete (link quorvel_heap_probe), for tests that bound what an operation allocates.
#include <cstddef>
#include <cstdint>

namespace quorvel_testing {

// False where the C library cannot tell a block's size (all but glibc): nothing is counted
// there, and tests that need the figures skip.
bool heap_counted();

// What the program allocated while the probe lived; one probe at a time.
class HeapProbe {
 public:
  HeapProbe();
  HeapProbe(const HeapProbe&) = delete;
  HeapProbe& operator=(const HeapProbe&) = delete;

  // The highest live heap since the start, above what was live at the start.
  std::int64_t peak_bytes() const;
  // The largest single request through operator new since the start.
  std::size_t largest_allocation() const;

 private:
  std::int64_t live_at_start_;
};

}  // namespace quorvel_testing
