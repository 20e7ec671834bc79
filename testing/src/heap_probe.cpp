/*
 * On glibc, replaces the global new and delete so that every allocation is counted by its usable
 * size into a live total, with the peak total and the largest single request kept beside it.
 * HeapProbe takes the live total when it is built and resets the peak and the largest request to
 * match, so a newer probe restarts both for every probe.
 */
#include "quorvel_testing/heap_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<std::int64_t> live_heap{0};
std::atomic<std::int64_t> peak_heap{0};
std::atomic<std::size_t> largest_request{0};

// Lifts an atomic maximum to value; a failed compare_exchange_weak reloads seen, and the loop ends
// once value is no longer above seen or the store succeeds.
void raise_to(auto& maximum, auto value) {
  auto seen = maximum.load(std::memory_order_relaxed);
  while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

#if defined(__GLIBC__)
// The other forms of new and delete forward to these.
void* operator new(std::size_t size) {
  // A zero-byte request asks for 1 byte, so null from malloc can only mean failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  raise_to(largest_request, size);
  // The usable size, not the request, is added, because delete knows only the pointer and
  // subtracts the same malloc_usable_size.
  raise_to(peak_heap, live_heap += static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_heap -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  // The size given to sized delete is ignored, so both delete forms subtract the same usable size.
  operator delete(p);
}
#endif

namespace quorvel_testing {

bool heap_counted() {
#if defined(__GLIBC__)
  return true;
#else
  return false;
#endif
}

HeapProbe::HeapProbe() : live_at_start_(live_heap.load()) {
  peak_heap = live_at_start_;
  largest_request = 0;
}

std::int64_t HeapProbe::peak_bytes() const {
  return peak_heap.load() - live_at_start_;
}

std::size_t HeapProbe::largest_allocation() const {
  return largest_request;
}

}  // namespace quorvel_testing
