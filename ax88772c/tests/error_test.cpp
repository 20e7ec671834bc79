/*
 * Checks, for six AxError alternatives, that to_string and fmt formatting give the same display
 * text and that to_debug gives the alternative's name followed by its payload.
 */
#include "ax88772c/error.hpp"

#include <gtest/gtest.h>

namespace ax88772c {
namespace {

TEST(AxError, DisplayAndDiagnosticForms) {
  struct Case {
    AxError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {Usb{usb_transport::Timeout{}}, "USB error: timeout", "Usb(Timeout)"},
      {NotResponding{}, "chip not responding", "NotResponding"},
      {PhyInitFailed{"PHY reset did not self-clear within timeout"},
       "PHY initialization failed: PHY reset did not self-clear within timeout",
       "PhyInitFailed(\"PHY reset did not self-clear within timeout\")"},
      {NoLink{}, "link not established", "NoLink"},
      {RegisterError{}, "register access failed", "RegisterError"},
      {FrameTooLarge{1514, 1000}, "received frame (1514 bytes) does not fit in buffer (1000 bytes)",
       "FrameTooLarge { frame_len: 1514, buffer_len: 1000 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // This compiles only if a formatter for AxError exists, and that formatter has to produce
    // exactly the to_string text.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(to_debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace ax88772c
