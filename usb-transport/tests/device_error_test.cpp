/*
 * Table-driven checks of the error vocabulary in the usb_transport device header. They cover how
 * libusb result codes map to UsbErrorKind values, names and texts, and how each DeviceError
 * alternative renders as plain text, through fmt and as a debug form. They also cover which
 * vid:pid pairs yield a ChipKind. Each test walks a row array under SCOPED_TRACE, so a failing row
 * is named by its code, debug form or pair.
 */
#include <libusb.h>

#include <gtest/gtest.h>

#include "usb_transport/device.hpp"

namespace {

using namespace usb_transport;

// Each row ties one libusb code to the kind kind_from_libusb returns, its to_debug name and its
// to_string text. Any code libusb does not define, such as -42, collapses to Other like
// LIBUSB_ERROR_OTHER.
TEST(UsbErrorKind, EveryLibusbResultHasItsKindAndText) {
  struct Row {
    int code;
    UsbErrorKind kind;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {LIBUSB_ERROR_IO, UsbErrorKind::Io, "Io", "Input/Output Error"},
      {LIBUSB_ERROR_INVALID_PARAM, UsbErrorKind::InvalidParam, "InvalidParam", "Invalid parameter"},
      {LIBUSB_ERROR_ACCESS, UsbErrorKind::Access, "Access",
       "Access denied (insufficient permissions)"},
      {LIBUSB_ERROR_NO_DEVICE, UsbErrorKind::NoDevice, "NoDevice",
       "No such device (it may have been disconnected)"},
      {LIBUSB_ERROR_NOT_FOUND, UsbErrorKind::NotFound, "NotFound", "Entity not found"},
      {LIBUSB_ERROR_BUSY, UsbErrorKind::Busy, "Busy", "Resource busy"},
      {LIBUSB_ERROR_TIMEOUT, UsbErrorKind::Timeout, "Timeout", "Operation timed out"},
      {LIBUSB_ERROR_OVERFLOW, UsbErrorKind::Overflow, "Overflow", "Overflow"},
      {LIBUSB_ERROR_PIPE, UsbErrorKind::Pipe, "Pipe", "Pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, UsbErrorKind::Interrupted, "Interrupted",
       "System call interrupted (perhaps due to signal)"},
      {LIBUSB_ERROR_NO_MEM, UsbErrorKind::NoMem, "NoMem", "Insufficient memory"},
      {LIBUSB_ERROR_NOT_SUPPORTED, UsbErrorKind::NotSupported, "NotSupported",
       "Operation not supported or unimplemented on this platform"},
      {LIBUSB_ERROR_OTHER, UsbErrorKind::Other, "Other", "Other error"},
      {-42, UsbErrorKind::Other, "Other", "Other error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(kind_from_libusb(row.code), row.kind);
    EXPECT_EQ(to_debug(row.kind), row.name);
    EXPECT_EQ(to_string(row.kind), row.text);
    // The enum is numbered so that libusb's errors -1 to -12 land on 0 to 11; for example
    // LIBUSB_ERROR_TIMEOUT (-7) gives -(-7)-1 = 6. Other, reached by LIBUSB_ERROR_OTHER and by
    // unknown codes, holds 13.
    EXPECT_EQ(static_cast<int>(row.kind),
              row.code == -42 || row.code == LIBUSB_ERROR_OTHER ? 13 : -row.code - 1);
  }
  // BadDescriptor has no libusb code, so it is checked apart from the table; it sits at 12,
  // between NotSupported (11) and Other (13).
  EXPECT_EQ(to_string(UsbErrorKind::BadDescriptor), "Malformed descriptor");
  EXPECT_EQ(static_cast<int>(UsbErrorKind::BadDescriptor), 12);
}

// Every DeviceError alternative renders three ways. The debug form takes either a Name { field:
// value } shape or a Name(Kind) shape.
TEST(DeviceError, TextsDiagnosticFormsAndCause) {
  struct Row {
    DeviceError error;
    const char* text;
    const char* debug;
  };
  // Absent filters print as None and present ones as Some(n). The ids show as four lowercase hex
  // digits in the text but as decimal in the debug form, so 0x0BDA appears as 3034 and 0x8153 as
  // 33107.
  const Row rows[] = {
      {DeviceNotFound{std::nullopt, std::nullopt},
       "未找到支持的 USB 网卡 (Bus=None, Addr=None) — 请确认网卡已插好，且已用 Zadig 安装 WinUSB "
       "驱动",
       "DeviceNotFound { bus: None, address: None }"},
      {DeviceNotFound{2, std::nullopt},
       "未找到支持的 USB 网卡 (Bus=Some(2), Addr=None) — 请确认网卡已插好，且已用 Zadig 安装 "
       "WinUSB 驱动",
       "DeviceNotFound { bus: Some(2), address: None }"},
      {DriverNotInstalled{0x0BDA, 0x8153, 1, 4},
       "网卡 0bda:8153 (Bus 1 Addr 4) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试",
       "DriverNotInstalled { vid: 3034, pid: 33107, bus: 1, address: 4 }"},
      {DriverNotInstalled{0x0001, 0x002a, 255, 0},
       "网卡 0001:002a (Bus 255 Addr 0) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试",
       "DriverNotInstalled { vid: 1, pid: 42, bus: 255, address: 0 }"},
      {OpenFailed{UsbErrorKind::NotSupported},
       "failed to open device: Operation not supported or unimplemented on this platform",
       "OpenFailed(NotSupported)"},
      {NoInterface{}, "no suitable interface found", "NoInterface"},
      {TransferFailed{UsbErrorKind::InvalidParam}, "bulk transfer failed: Invalid parameter",
       "TransferFailed(InvalidParam)"},
      {PartialWrite{10, 68}, "partial write: 10 of 68 bytes",
       "PartialWrite { written: 10, expected: 68 }"},
      {ShortTransfer{2, 4}, "short USB transfer: 2 of 4 bytes",
       "ShortTransfer { transferred: 2, expected: 4 }"},
      {Disconnected{}, "device disconnected", "Disconnected"},
      {Timeout{}, "timeout", "Timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(to_string(row.error), row.text);
    // Formatting with {} must give the same text as to_string, so a fmt formatter for DeviceError
    // is required.
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    EXPECT_EQ(to_debug(row.error), row.debug);
    // Only OpenFailed exposes its UsbErrorKind as the cause. TransferFailed also carries a kind,
    // yet its source is empty, as the InvalidParam row shows.
    if (std::holds_alternative<OpenFailed>(row.error))
      EXPECT_EQ(source(row.error), UsbErrorKind::NotSupported);
    else
      EXPECT_EQ(source(row.error), std::nullopt);
  }
}

// Seven vid:pid pairs map to a chip: three to Rtl8152b and four to Ax88772c.
TEST(SupportedAdapters, OnlyTheSevenPairsAreSupported) {
  struct Row {
    std::uint16_t vid, pid;
    std::optional<ChipKind> chip;
  };
  // Matching is on the whole pair. The swapped pair 0x8152:0x0BDA gives no chip, nor does a pid of
  // one vendor id paired with the other (0x0B95:0x8152), nor do neighbouring pids such as 0x8151,
  // 0x7721 and 0x7729.
  const Row rows[] = {
      {0x0BDA, 0x8152, ChipKind::Rtl8152b}, {0x0BDA, 0x8153, ChipKind::Rtl8152b},
      {0x0BDA, 0x8050, ChipKind::Rtl8152b}, {0x0B95, 0x7720, ChipKind::Ax88772c},
      {0x0B95, 0x772A, ChipKind::Ax88772c}, {0x0B95, 0x772B, ChipKind::Ax88772c},
      {0x0B95, 0x772C, ChipKind::Ax88772c}, {0x0BDA, 0x8151, std::nullopt},
      {0x0B95, 0x7721, std::nullopt},       {0x0B95, 0x7729, std::nullopt},
      {0x8152, 0x0BDA, std::nullopt},       {0x0B95, 0x8152, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{:04x}:{:04x}", row.vid, row.pid));
    EXPECT_EQ(supported_chip(row.vid, row.pid), row.chip);
  }
}

}  // namespace
