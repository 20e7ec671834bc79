/*
 * Checks that one adapter added directly, with no config text, is the only device libusb lists.
 */
#include <gtest/gtest.h>
#include <libusb.h>
#include "usbsim/sim.hpp"
TEST(Smoke, Lists) {
  auto& sim = usbsim::Sim::instance();
  sim.reset();
  ASSERT_TRUE(sim.add_adapter({.name = "a", .chip = "echo", .vid = 0x0bda, .pid = 0x8152}));
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}
