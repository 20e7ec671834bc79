/*
 * Maps libusb's negative result codes to UsbErrorKind and renders UsbErrorKind and DeviceError as
 * display and debug text. kind_from_libusb picks the kind, and KIND_TEXTS supplies both texts of
 * each kind, indexed by its enumerator value. The two std::visit functions build one string per
 * variant, nesting the kind's texts for OpenFailed and TransferFailed. source exposes the kind of
 * an OpenFailed only.
 */
#include <libusb.h>

#include <array>
#include <type_traits>

#include "usb_transport/error.hpp"

namespace usb_transport {
namespace {

// KIND_TEXTS holds one entry per UsbErrorKind in enumerator order, 14 in all, so adding or
// reordering a kind needs the same change there; name feeds debug text, text feeds display text.
struct KindText {
  std::string_view name;
  std::string_view text;
};

// Indexed by UsbErrorKind.
constexpr std::array<KindText, 14> KIND_TEXTS{{
    {"Io", "Input/Output Error"},
    {"InvalidParam", "Invalid parameter"},
    {"Access", "Access denied (insufficient permissions)"},
    {"NoDevice", "No such device (it may have been disconnected)"},
    {"NotFound", "Entity not found"},
    {"Busy", "Resource busy"},
    {"Timeout", "Operation timed out"},
    {"Overflow", "Overflow"},
    {"Pipe", "Pipe error"},
    {"Interrupted", "System call interrupted (perhaps due to signal)"},
    {"NoMem", "Insufficient memory"},
    {"NotSupported", "Operation not supported or unimplemented on this platform"},
    {"BadDescriptor", "Malformed descriptor"},
    {"Other", "Other error"},
}};

// Renders an optional in debug style, as Some(2) or None; fmt prints a uint8_t as a number, not a
// character.
std::string optional_text(const std::optional<std::uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Lets std::visit take one lambda per variant by merging their call operators into a single
// overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// No libusb code maps to BadDescriptor here; any code not listed, including non-error values,
// becomes Other.
UsbErrorKind kind_from_libusb(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return UsbErrorKind::Io;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbErrorKind::InvalidParam;
    case LIBUSB_ERROR_ACCESS:
      return UsbErrorKind::Access;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbErrorKind::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbErrorKind::NotFound;
    case LIBUSB_ERROR_BUSY:
      return UsbErrorKind::Busy;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbErrorKind::Timeout;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbErrorKind::Overflow;
    case LIBUSB_ERROR_PIPE:
      return UsbErrorKind::Pipe;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbErrorKind::Interrupted;
    case LIBUSB_ERROR_NO_MEM:
      return UsbErrorKind::NoMem;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbErrorKind::NotSupported;
    default:
      return UsbErrorKind::Other;
  }
}

std::string_view to_string(UsbErrorKind kind) {
  // The enum value is the array index: Access is 2, which selects its entry.
  return KIND_TEXTS[static_cast<std::size_t>(kind)].text;
}

std::string_view to_debug(UsbErrorKind kind) {
  return KIND_TEXTS[static_cast<std::size_t>(kind)].name;
}

// Display text for users; the two adapter-finding variants carry the localized driver-setup hints,
// and NoOpenableAdapter reuses NO_OPENABLE_ADAPTER_TEXT.
std::string to_string(const DeviceError& e) {
  return std::visit(
      Overloaded{
          [](const DeviceNotFound& v) {
            return fmt::format(
                "未找到支持的 USB 网卡 (Bus={}, Addr={}) — 请确认网卡已插好，且已用 Zadig 安装 "
                "WinUSB 驱动",
                optional_text(v.bus), optional_text(v.address));
          },
          [](const DriverNotInstalled& v) {
            // Vendor and product ids print as four lowercase hex digits, for example 0bda:8152.
            return fmt::format(
                "网卡 {:04x}:{:04x} (Bus {} Addr {}) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备"
                "安装 WinUSB 驱动后重试",
                v.vid, v.pid, v.bus, v.address);
          },
          [](const OpenFailed& v) { return fmt::format("failed to open device: {}", v.kind); },
          [](const NoInterface&) { return std::string("no suitable interface found"); },
          [](const TransferFailed& v) { return fmt::format("bulk transfer failed: {}", v.kind); },
          [](const PartialWrite& v) {
            return fmt::format("partial write: {} of {} bytes", v.written, v.expected);
          },
          [](const ShortTransfer& v) {
            return fmt::format("short USB transfer: {} of {} bytes", v.transferred, v.expected);
          },
          [](const Disconnected&) { return std::string("device disconnected"); },
          [](const Timeout&) { return std::string("timeout"); },
          [](const NoOpenableAdapter&) { return std::string(NO_OPENABLE_ADAPTER_TEXT); },
      },
      e);
}

// Debug text mimics variant syntax; DriverNotInstalled prints its ids in decimal here, so 0x0BDA
// shows as 3034.
std::string to_debug(const DeviceError& e) {
  return std::visit(
      Overloaded{
          [](const DeviceNotFound& v) {
            return fmt::format("DeviceNotFound {{ bus: {}, address: {} }}", optional_text(v.bus),
                               optional_text(v.address));
          },
          [](const DriverNotInstalled& v) {
            return fmt::format("DriverNotInstalled {{ vid: {}, pid: {}, bus: {}, address: {} }}",
                               v.vid, v.pid, v.bus, v.address);
          },
          [](const OpenFailed& v) { return fmt::format("OpenFailed({})", to_debug(v.kind)); },
          [](const NoInterface&) { return std::string("NoInterface"); },
          [](const TransferFailed& v) {
            return fmt::format("TransferFailed({})", to_debug(v.kind));
          },
          [](const PartialWrite& v) {
            return fmt::format("PartialWrite {{ written: {}, expected: {} }}", v.written,
                               v.expected);
          },
          [](const ShortTransfer& v) {
            return fmt::format("ShortTransfer {{ transferred: {}, expected: {} }}", v.transferred,
                               v.expected);
          },
          [](const Disconnected&) { return std::string("Disconnected"); },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const NoOpenableAdapter&) { return std::string("NoOpenableAdapter"); },
      },
      e);
}

// Only OpenFailed reports a cause; TransferFailed also holds a kind but gives none.
std::optional<UsbErrorKind> source(const DeviceError& e) {
  if (const auto* open = std::get_if<OpenFailed>(&e)) return open->kind;
  return std::nullopt;
}

}  // namespace usb_transport
