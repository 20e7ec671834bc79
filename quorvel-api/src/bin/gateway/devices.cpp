/*
 * Backs the device services: listing goes straight to the device layer, while the open probe walks
 * libusb's device list in a private context and tries to open the one at the given bus and
 * address.
 */
#include "devices.hpp"

#include <libusb.h>

namespace quorvel_gateway {

std::expected<std::vector<usb_transport::AdapterInfo>, usb_transport::DeviceError> list_devices() {
  return usb_transport::list_adapters();
}

bool can_open_device(std::uint8_t bus, std::uint8_t address) {
  // A context of its own, so that no state of the probe outlives it.
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return false;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    libusb_exit(context);
    return false;
  }
  bool opened = false;
  // Stops after the first successful open; a device that fails to open leaves the search running.
  for (ssize_t i = 0; i < count && !opened; ++i) {
    libusb_device* device = libusb_ref_device(list[i]);
    if (libusb_get_bus_number(device) == bus && libusb_get_device_address(device) == address) {
      libusb_device_handle* handle = nullptr;
      if (libusb_open(device, &handle) == 0 && handle != nullptr) {
        libusb_close(handle);
        opened = true;
      }
    }
    libusb_unref_device(device);
  }
  // Passing 1 drops the list's own device references; each device's extra reference is already
  // released inside the loop.
  libusb_free_device_list(list, 1);
  libusb_exit(context);
  return opened;
}

}  // namespace quorvel_gateway
