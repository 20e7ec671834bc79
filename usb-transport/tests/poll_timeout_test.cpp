/*
 * Unit checks for how the polling time-out is read from QUORVEL_POLL_TIMEOUT_MS and turned into
 * the millisecond count handed to libusb. set_env wraps the Windows and POSIX calls for setting a
 * variable.
 */
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "usb_transport/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace usb_transport;

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(PollTimeout, ParsesOnlyPlainPositiveMilliseconds) {
  struct Row {
    const char* value;
    std::chrono::milliseconds expected;
  };
  // A value is taken only if it is an optional plus sign followed by decimal digits with a value
  // above zero. Anything else, including an absent variable, gives 2 ms. Values past 4294967295
  // clamp to it, but one that overflows 64 bits, such as 18446744073709551616, falls back to 2 ms.
  const Row rows[] = {
      {"25", 25ms},
      {"+25", 25ms},
      {"1500", 1500ms},
      {"1", 1ms},
      {"0", 2ms},
      {"+0", 2ms},
      {"", 2ms},
      {"+", 2ms},
      {"-5", 2ms},
      {" 25", 2ms},
      {"25 ", 2ms},
      {"25ms", 2ms},
      {"++25", 2ms},
      {"0x19", 2ms},
      {"18446744073709551616", 2ms},
      {nullptr, 2ms},
      // Beyond libusb's 32-bit millisecond time-out the value is clamped, never wrapped.
      {"4294967295", 4294967295ms},
      {"4294967296", 4294967295ms},
      {"18446744073709551615", 4294967295ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(absent)");
    EXPECT_EQ(parse_poll_timeout(row.value), row.expected);
  }
}

// The first call fixes the value for the whole process, so the later change to 40 is not seen.
// This relies on no earlier call to poll_timeout in the same binary.
TEST(PollTimeout, ReadOncePerProcess) {
  set_env("QUORVEL_POLL_TIMEOUT_MS", "25");
  EXPECT_EQ(poll_timeout(), 25ms);
  set_env("QUORVEL_POLL_TIMEOUT_MS", "40");
  EXPECT_EQ(poll_timeout(), 25ms);
}

TEST(LibusbTimeout, WholeMillisecondsNeverZeroNeverWrapped) {
  struct Row {
    std::chrono::nanoseconds timeout;
    unsigned int expected;
  };
  // Conversion truncates to whole milliseconds (2500 us gives 2) but never returns 0, since libusb
  // treats 0 as no time-out, so 500 us and 0 ns give 1. Anything past the 32-bit range clamps to
  // 4294967295.
  const Row rows[] = {
      {1s, 1000},
      {2ms, 2},
      {1500ms, 1500},
      {2500us, 2},
      {500us, 1},
      {0ns, 1},
      {4294967295ms, 4294967295u},
      {4294967296ms, 4294967295u},
      {std::chrono::hours(24 * 365 * 100), 4294967295u},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    EXPECT_EQ(libusb_timeout_ms(row.timeout), row.expected);
  }
}

}  // namespace
