#include "allocation_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> probing{false};
std::atomic<std::size_t> largest_seen{0};

}  // namespace

// Replaces the global allocation functions of this test program; the other forms of new and
// delete forward to these two.
void* operator new(std::size_t size) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_seen.load(std::memory_order_relaxed);
    while (size > seen && !largest_seen.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorvel_api_test {

AllocationProbe::AllocationProbe() {
  largest_seen = 0;
  probing = true;
}

AllocationProbe::~AllocationProbe() {
  probing = false;
}

std::size_t AllocationProbe::largest() const {
  return largest_seen;
}

}  // namespace quorvel_api_test
