#pragma once
// The errors of the USB device layer: what kind of libusb failure happened (UsbErrorKind) and
// what went wrong with an adapter (DeviceError), with the texts users see.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace usb_transport {

enum class UsbErrorKind : std::uint8_t {
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMem,
  NotSupported,
  BadDescriptor,
  Other,
};

// The kind of a negative libusb result; anything unknown is Other.
UsbErrorKind kind_from_libusb(int code);
// Display text ("Access denied (insufficient permissions)").
std::string_view to_string(UsbErrorKind kind);
// Variant name ("Access").
std::string_view to_debug(UsbErrorKind kind);

struct DeviceNotFound {
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
};
struct DriverNotInstalled {
  std::uint16_t vid;
  std::uint16_t pid;
  std::uint8_t bus;
  std::uint8_t address;
};
struct OpenFailed {
  UsbErrorKind kind;
};
struct NoInterface {};
struct TransferFailed {
  UsbErrorKind kind;
};
struct PartialWrite {
  std::size_t written;
  std::size_t expected;
};
struct ShortTransfer {
  std::size_t transferred;
  std::size_t expected;
};
struct Disconnected {};
struct Timeout {};
// The automatic choice found supported adapters but could open none of them.
struct NoOpenableAdapter {};

using DeviceError =
    std::variant<DeviceNotFound, DriverNotInstalled, OpenFailed, NoInterface, TransferFailed,
                 PartialWrite, ShortTransfer, Disconnected, Timeout, NoOpenableAdapter>;

// The text of NoOpenableAdapter, which the console program's own choice shows as well.
inline constexpr std::string_view NO_OPENABLE_ADAPTER_TEXT =
    "检测到网卡但均未安装 WinUSB 驱动 — 请用 Zadig 为网卡安装 WinUSB 驱动后重试";

std::string to_string(const DeviceError& e);
// "DeviceNotFound { bus: Some(2), address: None }", "OpenFailed(Access)", "Timeout".
std::string to_debug(const DeviceError& e);
// The cause a wrapping error reports: only OpenFailed names one, its kind.
std::optional<UsbErrorKind> source(const DeviceError& e);

}  // namespace usb_transport

template <>
struct fmt::formatter<usb_transport::UsbErrorKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(usb_transport::UsbErrorKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(usb_transport::to_string(k), ctx);
  }
};

template <>
struct fmt::formatter<usb_transport::DeviceError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const usb_transport::DeviceError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(usb_transport::to_string(e), ctx);
  }
};
