/*
 * Opens a libusb context, finds the adapter at the given bus and address, opens it and claims
 * interface 0 at alternate setting 0. Any failure on the way leaves handle_ null, which ok()
 * reports. send and receive are blocking bulk transfers on endpoints 0x02 and 0x81, and next_frame
 * trims receive's buffer to the bytes moved. The destructor closes the handle before it exits the
 * context the handle came from.
 */
#include "raw_handle.hpp"

namespace usbsim_test {

RawHandle::RawHandle(std::uint8_t bus, std::uint8_t address) {
  // Every early return leaves handle_ null; a context that did open is still exited by the
  // destructor.
  if (libusb_init(&context_) != 0) return;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  // The loop stops at the first device that matches and opens.
  for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
    if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
      continue;
    if (libusb_open(list[i], &handle_) != 0) handle_ = nullptr;
  }
  // A negative count is an error code with no list to free; the 1 drops the list's references,
  // while an opened handle keeps its device.
  if (n >= 0) libusb_free_device_list(list, 1);
  if (handle_ != nullptr && (libusb_claim_interface(handle_, 0) != 0 ||
                             libusb_set_interface_alt_setting(handle_, 0, 0))) {
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

RawHandle::~RawHandle() {
  if (handle_ != nullptr) libusb_close(handle_);
  if (context_ != nullptr) libusb_exit(context_);
}

int RawHandle::send(const std::vector<std::uint8_t>& frame, unsigned timeout_ms) {
  int moved = 0;
  // libusb takes a non-const buffer, so the const frame is copied first.
  auto copy = frame;
  return libusb_bulk_transfer(handle_, 0x02, copy.data(), static_cast<int>(copy.size()), &moved,
                              timeout_ms);
}

int RawHandle::receive(std::vector<std::uint8_t>& buf, unsigned timeout_ms, int& moved) {
  // Blocks up to timeout_ms; the tests pass 0 to wait with no limit.
  return libusb_bulk_transfer(handle_, 0x81, buf.data(), static_cast<int>(buf.size()), &moved,
                              timeout_ms);
}

std::optional<std::vector<std::uint8_t>> RawHandle::next_frame(unsigned timeout_ms) {
  std::vector<std::uint8_t> buf(16384);
  int moved = 0;
  // Any error, a time-out included, yields none, and the byte count is dropped.
  if (receive(buf, timeout_ms, moved) != 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(moved));
  return buf;
}

}  // namespace usbsim_test
