#pragma once
// The system's only contact with USB: the supported adapters, listing them, and one opened
// adapter (UsbDevice) with synchronous bulk and vendor control transfers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb_transport/error.hpp"

struct libusb_context;
struct libusb_device_handle;

namespace usb_transport {

enum class ChipKind : std::uint8_t { Rtl8152b = 0, Ax88772c = 1 };

struct SupportedAdapter {
  std::uint16_t vid;
  std::uint16_t pid;
  ChipKind chip;
};

// The only devices that are listed or opened.
inline constexpr std::array<SupportedAdapter, 7> SUPPORTED_ADAPTERS{{
    {0x0BDA, 0x8152, ChipKind::Rtl8152b},
    {0x0BDA, 0x8153, ChipKind::Rtl8152b},
    {0x0BDA, 0x8050, ChipKind::Rtl8152b},
    {0x0B95, 0x7720, ChipKind::Ax88772c},
    {0x0B95, 0x772A, ChipKind::Ax88772c},
    {0x0B95, 0x772B, ChipKind::Ax88772c},
    {0x0B95, 0x772C, ChipKind::Ax88772c},
}};

// The chip family of a supported id pair; none for every other pair.
std::optional<ChipKind> supported_chip(std::uint16_t vid, std::uint16_t pid);

struct AdapterInfo {
  std::string manufacturer;
  std::string product;
  std::uint16_t vid;
  std::uint16_t pid;
  ChipKind chip;
  std::uint8_t bus;
  std::uint8_t address;

  bool operator==(const AdapterInfo&) const = default;
};

inline constexpr std::chrono::milliseconds TRANSFER_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds DEFAULT_POLL_TIMEOUT{2};
// The longest time-out libusb can take (its time-out is 32-bit milliseconds, 0 = forever).
inline constexpr std::chrono::milliseconds MAX_LIBUSB_TIMEOUT{0xFFFFFFFFLL};

// The attached supported adapters in libusb's enumeration order.
std::expected<std::vector<AdapterInfo>, DeviceError> list_adapters();

// The bulk IN time-out: QUORVEL_POLL_TIMEOUT_MS, read once per process, else 2 ms.
std::chrono::milliseconds poll_timeout();
// The rule poll_timeout applies to the variable's value (null when it is absent).
std::chrono::milliseconds parse_poll_timeout(const char* value);
// A duration as libusb's time-out: whole milliseconds, never 0 (which would wait forever)
// for a positive duration, and at most MAX_LIBUSB_TIMEOUT.
unsigned int libusb_timeout_ms(std::chrono::nanoseconds timeout);

class UsbDevice {
 public:
  // The first supported adapter that the filters select. With both filters given, that one
  // adapter's failure is returned; otherwise adapters that libusb cannot open are passed over,
  // and NoOpenableAdapter comes when none is left.
  static std::expected<UsbDevice, DeviceError> open(std::optional<std::uint8_t> bus,
                                                    std::optional<std::uint8_t> address);

  UsbDevice(UsbDevice&& other) noexcept;
  UsbDevice& operator=(UsbDevice&& other) noexcept;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;
  ~UsbDevice();

  // Bytes moved; fewer than given is still a success (the drivers check).
  std::expected<std::size_t, DeviceError> write_bulk(std::span<const std::uint8_t> data);
  // Bytes received at the start of `buffer`, waiting at most poll_timeout().
  std::expected<std::size_t, DeviceError> read_bulk(std::span<std::uint8_t> buffer);
  std::expected<void, DeviceError> control_out(std::uint8_t request_type, std::uint8_t request,
                                               std::uint16_t value, std::uint16_t index,
                                               std::span<const std::uint8_t> data);
  std::expected<void, DeviceError> control_in(std::uint8_t request_type, std::uint8_t request,
                                              std::uint16_t value, std::uint16_t index,
                                              std::span<std::uint8_t> buffer);

  std::chrono::milliseconds transfer_timeout() const { return transfer_timeout_; }
  // The chip family of the adapter that was opened, which decides its driver.
  ChipKind chip() const { return chip_; }
  std::uint8_t endpoint_in() const { return endpoint_in_; }
  std::uint8_t endpoint_out() const { return endpoint_out_; }
  std::uint8_t interface_number() const { return interface_; }

 private:
  UsbDevice(libusb_context* context, libusb_device_handle* handle, ChipKind chip,
            std::uint8_t endpoint_in, std::uint8_t endpoint_out, std::uint8_t interface_number);
  void release() noexcept;

  std::chrono::milliseconds transfer_timeout_ = TRANSFER_TIMEOUT;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  ChipKind chip_ = ChipKind::Rtl8152b;
  std::uint8_t endpoint_in_ = 0;
  std::uint8_t endpoint_out_ = 0;
  std::uint8_t interface_ = 0;
  bool claimed_ = false;
};

}  // namespace usb_transport
