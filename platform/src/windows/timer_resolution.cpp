#include <windows.h>

#include <timeapi.h>

#include "quorvel_platform/timer_resolution.hpp"

namespace quorvel_platform {

std::uint32_t raise_timer_resolution() {
  // winmm.dll is no KnownDLL: imported statically it would be looked for in the program's
  // folder first, before main. Taken from System32 alone, at the one call that needs it.
  using BeginPeriod = MMRESULT(WINAPI*)(UINT);
  static const BeginPeriod begin_period = [] {
    const HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (winmm == nullptr) return BeginPeriod{nullptr};
    return reinterpret_cast<BeginPeriod>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
  }();
  if (begin_period == nullptr) return TIMERR_NOCANDO;
  return static_cast<std::uint32_t>(begin_period(1));
}

}  // namespace quorvel_platform
