#include <libusb.h>

#include <gtest/gtest.h>

namespace {

// No adapter is attached where the suite runs, so a working libusb sees no device.
TEST(LibusbDll, InitialisesAndListsNoDevices) {
  const libusb_version* version = libusb_get_version();
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 0);
  EXPECT_EQ(version->micro, 27);

  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  EXPECT_EQ(count, 0);
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

}  // namespace
