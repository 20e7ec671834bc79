#pragma once
// A libusb handle on one simulated adapter, opened and claimed the plain libusb way, for tests
// of the simulator itself.
#include <libusb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace usbsim_test {

class RawHandle {
 public:
  // Opens the adapter at bus/address and claims interface 0 (alternate setting 0).
  RawHandle(std::uint8_t bus, std::uint8_t address);
  ~RawHandle();
  RawHandle(const RawHandle&) = delete;
  RawHandle& operator=(const RawHandle&) = delete;

  bool ok() const { return handle_ != nullptr; }
  libusb_device_handle* get() const { return handle_; }

  // libusb's result; `moved` gets the byte count.
  int send(const std::vector<std::uint8_t>& frame, unsigned timeout_ms = 1000);
  int receive(std::vector<std::uint8_t>& buf, unsigned timeout_ms, int& moved);
  // The next frame within the time-out, or none.
  std::optional<std::vector<std::uint8_t>> next_frame(unsigned timeout_ms = 1000);

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

}  // namespace usbsim_test
